#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the Koralin: a virtual Koralin on
# the simulated USB bus with KoralinDRV loaded, streaming through an ASIO-style
# client for a few seconds. Extra arguments go to koralin-demo (--help).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup-machine.sh
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DKORALIN_PANEL=OFF -DKORALIN_BENCHMARKS=OFF >/dev/null
cmake --build build-run -j"$(nproc)" --target koralin-demo
build-run/tools/koralin-demo "$@"
