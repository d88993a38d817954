#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the Koralin: koralind (the machine:
# the kernel platform in real time, the virtual Koralin with a 1 kHz tone on
# input 1 and 440 Hz on input 2, KoralinDRV loaded) and koralin-stream, a
# client in a process of its own that streams through KoralinDRV's ASIO rings
# and plays what it captures back out, while koralinctl plays a tone into
# WaveSpeaker1 and records WaveMic1 through KoralinWdmRt. Then it reports what
# the device played, and runs an ASIO session: asiohost with KoralinAsio.so
# plays a tone through the device's loopback, records it and measures the
# round trip.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: tools/run-koralin.sh [--seconds N] [--out DIR] [--drift PPM] [--capture FILE.pcap] [--keep-running] [--no-panel]

Builds koralind, koralinctl, koralin-stream, asiohost and KoralinAsio (into
build-run/), starts the machine with tones on inputs 1 and 2, streams through
the Koralin from a client process for N seconds (default 10) with live meters,
and reports what the device played, what went wrong while streaming and where
the outputs were recorded. Then an ASIO session: asiohost loads KoralinAsio.so,
plays a tone on outputs 1-2 with the device in loopback, records inputs 1-2
(asio-loopback.wav) and measures the round trip.
With a display ($DISPLAY), it also builds and opens the control panel,
KoralinPan, on the running machine.

  --seconds N          how long the client streams (default 10)
  --out DIR            where the recording and the machine's log go (default out/)
  --drift PPM          the device crystal's drift (default 35)
  --capture FILE.pcap  a USBPcap capture of the bus from before the plug (Wireshark, tshark -r)
  --keep-running       leave the machine (and the panel) running afterwards, for koralinctl
  --no-panel           do not build or open the control panel, even with a display
  -h, --help           this text

Exit status: 0 when the tone on input 1 came back out of output 1 and the
ASIO session worked, 1 when something did not work, 2 for a command line it does not understand.
EOF
}

here="$PWD"
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }
seconds=10 out="$here/out" drift=35 capture="" keep=0 panel=1
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --seconds|--out|--drift|--capture)
      [ $# -ge 2 ] || { echo "run-koralin.sh: $1 needs a value (see --help)" >&2; exit 2; }
      case "$1" in
        --seconds) seconds="$2" ;;
        --out) out="$(absolute "$2")" ;;
        --drift) drift="$2" ;;
        --capture) capture="$(absolute "$2")" ;;
      esac
      shift 2 ;;
    --keep-running) keep=1; shift ;;
    --no-panel) panel=0; shift ;;
    *) echo "run-koralin.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done

number() { [[ "$2" =~ ^-?[0-9]+([.][0-9]+)?$ ]] || { echo "run-koralin.sh: $1 takes a number, not '$2' (see --help)" >&2; exit 2; }; }
number --seconds "$seconds"
number --drift "$drift"
awk -v s="$seconds" 'BEGIN { exit !(s >= 0.1 && s <= 3600) }' ||
  { echo "run-koralin.sh: --seconds is from 0.1 to 3600" >&2; exit 2; }
# Before the build: an output folder that cannot be written is a bad option.
mkdir -p "$out" 2>/dev/null && [ -w "$out" ] ||
  { echo "run-koralin.sh: cannot write to the output folder $out (--out)" >&2; exit 2; }

cd "$(dirname "$0")/.."
start=$SECONDS
echo "== setting up and building (build-run/)"
tools/setup-machine.sh
# The panel is a desktop program: built and opened only where there is a display.
[ -n "${DISPLAY:-}" ] || panel=0
targets=(koralind koralinctl koralin-stream asiohost KoralinAsio)
if [ "$panel" = 1 ]; then
  cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DKORALIN_PANEL=ON -DKORALIN_BENCHMARKS=OFF >/dev/null
  targets+=(KoralinPan)
else
  cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DKORALIN_PANEL=OFF -DKORALIN_BENCHMARKS=OFF >/dev/null
fi
cmake --build build-run -j"$(nproc)" --target "${targets[@]}"
echo "== built in $((SECONDS - start)) s"

bin=build-run/tools
# The machine runs on the default runtime directory, so that koralinctl finds
# it without options; the settings are a fresh store, as after an install.
state="$out/state"
rm -rf "$state"
machine_args=(--state-dir "$state" --drift "$drift" --input 1=tone:1000:-6 --input 2=tone:440:-12
              --record-outputs "$out/koralin-outputs.wav" --log "$out/koralind.log" --windows-audio)
[ -n "$capture" ] && machine_args+=(--capture "$capture")
: >"$out/koralind.log"
"$bin/koralind" "${machine_args[@]}" &
machine=$!
stop_machine() {
  [ "$panel" = 1 ] && build-run/tools/KoralinPan /shutdown >/dev/null 2>&1
  kill -INT "$machine" 2>/dev/null || true
  wait "$machine" 2>/dev/null || true
}
trap 'stop_machine' EXIT
for _ in $(seq 100); do
  "$bin/koralinctl" status >/dev/null 2>&1 && break
  kill -0 "$machine" 2>/dev/null || { echo "koralind did not start:" >&2; cat "$out/koralind.log" >&2; exit 1; }
  sleep 0.1
done

echo "== the machine (pid $machine): a virtual Koralin with KoralinDRV, 1 kHz on input 1, 440 Hz on input 2"
if [ "$panel" = 1 ]; then
  # The panel starts hidden (it lives in the tray); launching it again shows its window.
  "$bin/KoralinPan" >"$out/panel.log" 2>&1 &
  sleep 1
  "$bin/KoralinPan"
  echo "== the control panel is open: $bin/KoralinPan (run it again to show its window, with /shutdown to end it)"
else
  echo "== no display (or --no-panel): the control panel is not opened. On a desktop, build it with"
  echo "   cmake -S . -B build-run -DKORALIN_PANEL=ON && cmake --build build-run --target KoralinPan"
  echo "   and open it with build-run/tools/KoralinPan while the machine runs (--keep-running)"
fi
"$bin/koralinctl" loopback off
"$bin/koralinctl" set volume out -6 --channel 2
# The client's buffer size before any stream: set while Windows audio plays,
# it would restart the transfers, and the device would run dry once.
buffer=128
"$bin/koralinctl" set buffer "$buffer"
"$bin/koralinctl" status
echo "== streaming through the ASIO rings from a client process, next to Windows audio"
echo "   (koralinctl plays 1 kHz into WaveSpeaker1 and records WaveMic1, through KoralinWdmRt)"
"$bin/koralinctl" play WaveSpeaker1 --tone 1000 --seconds "$seconds" > "$out/wavespeaker1.txt" 2>&1 &
player=$!
"$bin/koralinctl" record WaveMic1 --out "$out/wavemic1.wav" --seconds 3 > "$out/wavemic1.txt" 2>&1 &
recorder=$!
# The outputs are analysed near the end of the streaming (the analysis
# covers the last second, and once the client stops the outputs are silent).
( sleep "$(awk -v s="$seconds" 'BEGIN { print (s > 2 ? s - 1 : s / 2) }')"
  "$bin/koralinctl" machine analyse >"$out/analysis.txt" 2>&1 ) &
analyser=$!
"$bin/koralin-stream" --seconds "$seconds" --buffer "$buffer"
wait "$analyser" || true
wait "$player" || echo "koralinctl play: $(tail -1 "$out/wavespeaker1.txt")"
wait "$recorder" || echo "koralinctl record: $(tail -1 "$out/wavemic1.txt")"
tail -1 "$out/wavespeaker1.txt"
tail -1 "$out/wavemic1.txt"
echo "== what the Koralin played"
analysis="$(cat "$out/analysis.txt")"
echo "$analysis"
echo "recording: $out/koralin-outputs.wav (written until the machine stops)"
[ -n "$capture" ] && echo "bus capture: $capture (complete when the machine stops)"

ok=0
hz="$(echo "$analysis" | awk '$1 == "output" && $2 == 1 && $NF == "Hz" { print $(NF-1) }')"
awk -v hz="${hz:-0}" 'BEGIN { exit !(hz > 900 && hz < 1100) }' && ok=1

echo "== an ASIO session: asiohost loads KoralinAsio.so, plays a tone with the device in loopback and records it"
asio_start=$SECONDS
host=("$bin/asiohost/asiohost" --driver build-run/AsioDrv/KoralinAsio.so)
"$bin/koralinctl" loopback on
asio_ok=1
"${host[@]}" list || asio_ok=0
"${host[@]}" play --tone 997:-6 --outputs 1,2 --record "$out/asio-loopback.wav" --inputs 1,2 --seconds 3 || asio_ok=0
"${host[@]}" latency --buffer 64 --seconds 2 || asio_ok=0
"$bin/koralinctl" loopback off
echo "== ASIO session done in $((SECONDS - asio_start)) s; the loopback recording: $out/asio-loopback.wav"
[ "$asio_ok" = 1 ] || ok=0

if [ "$keep" = 1 ]; then
  trap - EXIT
  cat <<EOF

koralind keeps running (pid $machine, log $out/koralind.log). Talk to it with
  $bin/koralinctl status        (see $bin/koralinctl --help)
open the control panel (on a desktop; built when this ran with a display) with
  $bin/KoralinPan
and stop it with
  kill -INT $machine
EOF
else
  stop_machine
  trap - EXIT
  echo "machine: $(tail -1 "$out/koralind.log" | sed -E 's/^[0-9:.]+ koralind: //')"
fi
if [ "$ok" = 1 ]; then
  echo; echo "The Koralin streamed: the tone on input 1 came back out of output 1."
else
  echo; echo "Something did not work: see above and $out/koralind.log."
  exit 1
fi
