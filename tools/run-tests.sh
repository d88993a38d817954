#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs every test twice:
# a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup-machine.sh
jobs=$(nproc)
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G "Unix Makefiles" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}
run_build build -DKORALIN_SANITIZE=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan -DKORALIN_SANITIZE=ON -DKORALIN_BENCHMARKS=OFF
# The streaming paths run on two DPC threads in real time: one real-time run of
# the system under ThreadSanitizer.
cmake -S . -B build-tsan -DKORALIN_PANEL=OFF -DKORALIN_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target koralin-demo
TSAN_OPTIONS=halt_on_error=1:report_signal_unsafe=0 build-tsan/tools/koralin-demo --real-time --seconds 2 --out build-tsan/out
# Coverage-guided fuzzing of KoralinDRV: each fuzz target for 30 s from its
# seed corpus, in its own clang build tree (build-fuzz).
tools/run-fuzz.sh --seconds 30
echo "All tests passed (normal and sanitizer builds, real-time streaming under ThreadSanitizer)."
