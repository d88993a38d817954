#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the Koralin: a virtual Koralin on
# the simulated USB bus with KoralinDRV loaded, streaming through an ASIO-style
# client for a few seconds. Extra arguments go to koralin-demo (--help), among
# them --capture FILE.pcap for a USBPcap capture of the bus that Wireshark reads.
set -euo pipefail
here="$PWD"
# Paths the user gives are taken from where the user stands.
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out|--capture)
      [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
      case "$2" in /*) path="$2" ;; *) path="$here/$2" ;; esac
      args+=("$1" "$path"); shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
cd "$(dirname "$0")/.."
tools/setup-machine.sh
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DKORALIN_PANEL=OFF -DKORALIN_BENCHMARKS=OFF >/dev/null
cmake --build build-run -j"$(nproc)" --target koralin-demo
build-run/tools/koralin-demo ${args[@]+"${args[@]}"}
