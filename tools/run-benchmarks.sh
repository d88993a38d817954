#!/usr/bin/env bash
# Builds an optimised tree and runs the streaming-path benchmarks, then the
# machine's: a client process's DeviceIoControl round trip next to a bare
# socket ping-pong, and notification latency (each with median and p99).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup-machine.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORALIN_PANEL=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target engine_benchmarks machine_benchmarks koralind
build-bench/benchmarks/engine_benchmarks --benchmark_min_time=0.2 "$@"
build-bench/benchmarks/machine_benchmarks
