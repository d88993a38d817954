#!/usr/bin/env bash
# Builds an optimised tree and runs the streaming-path benchmarks (conversion,
# routing, mixing, the whole period) and the extended-state save/restore
# benchmark, each with repetitions in random interleaving: read the median;
# min and max show how far the machine's speed moved during the run.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=9
min_time=0.1
usage() {
  cat <<EOF
usage: tools/run-benchmarks.sh [--repetitions N] [--min-time SECONDS] [-- BENCHMARK_ARGS...]

  --repetitions N      runs of each benchmark, interleaved at random (default $repetitions)
  --min-time SECONDS   least time of each run (default $min_time)
  -h, --help           this help
  BENCHMARK_ARGS       passed to both programs, e.g. --benchmark_filter=WholePeriod
EOF
}
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --repetitions) repetitions=${2:?--repetitions needs a number}; shift 2 ;;
    --min-time) min_time=${2:?--min-time needs a number of seconds}; shift 2 ;;
    --) shift; break ;;
    *) echo "run-benchmarks: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done
case "$repetitions" in ''|*[!0-9]*|0) echo "run-benchmarks: --repetitions must be a positive whole number" >&2; exit 2 ;; esac

phase() { echo "== $1"; phase_start=$SECONDS; }
done_phase() { echo "   ($((SECONDS - phase_start)) s)"; }

phase "setting up the machine"
tools/setup-machine.sh
done_phase
phase "building build-bench (Release)"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORALIN_PANEL=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target engine_benchmarks extended_state_benchmarks
done_phase
common=(--benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true
        --benchmark_report_aggregates_only=true --benchmark_min_time="$min_time")
phase "streaming path: $(pwd)/build-bench/benchmarks/engine_benchmarks"
build-bench/benchmarks/engine_benchmarks "${common[@]}" "$@"
done_phase
phase "extended-state save and restore: $(pwd)/build-bench/benchmarks/extended_state_benchmarks"
build-bench/benchmarks/extended_state_benchmarks "${common[@]}" "$@"
done_phase
