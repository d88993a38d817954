#!/usr/bin/env bash
# Builds the KoralinDRV fuzz targets (clang's libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each from its seed corpus for a
# bounded time. Exits non-zero when a target found a fault.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: tools/run-fuzz.sh [--seconds N] [--build-dir DIR] [--replay] [target...]

Builds the libFuzzer targets of KoralinDRV and fuzzes each from its seed
corpus (tests/fuzz/corpus/<target>); new inputs go to DIR/fuzz/<target>/corpus,
an input that breaks the driver to DIR/fuzz/<target>/crash-*.

  --seconds N      fuzzing time per target (default 30)
  --build-dir DIR  clang build tree (default build-fuzz)
  --replay         no fuzzing: run every seed, every input kept in DIR and
                   every reproducer in tests/fuzz/regressions/<target> once
  -h, --help       this text

Targets (default: all):
  sequence_fuzzer        client requests, time and hardware faults against a started driver
  hostile_device_fuzzer  descriptors, feedback values and packet results from the fuzzer
  machine_message_fuzzer client frames to koralind's decoding, hello to close

Reproduce a crash:  DIR/tests/fuzz/<target> <crash file>
EOF
}

die() { echo "run-fuzz.sh: $*" >&2; exit 2; }

seconds=30
build=build-fuzz
replay=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --seconds)
      [ $# -ge 2 ] || die "--seconds needs a number"
      [[ "$2" =~ ^[0-9]+$ && "$2" -gt 0 ]] || die "--seconds needs a positive whole number, not '$2'"
      seconds=$2; shift 2 ;;
    --build-dir)
      [ $# -ge 2 ] || die "--build-dir needs a directory"
      build=$2; shift 2 ;;
    --replay) replay=1; shift ;;
    sequence_fuzzer|hostile_device_fuzzer|machine_message_fuzzer) targets+=("$1"); shift ;;
    *) die "unknown option or target '$1' (see --help)" ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(sequence_fuzzer hostile_device_fuzzer machine_message_fuzzer)

# Paths the user gave are taken from where they stand.
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
cd "$(dirname "$0")/.."
root=$PWD

phase_start=$SECONDS
phase() { echo "== $1"; phase_start=$SECONDS; }
phase_done() { echo "   ($((SECONDS - phase_start)) s)"; }

phase "machine setup"
tools/setup-machine.sh
missing=()
for p in clang libclang-rt-14-dev; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
phase_done

phase "build (${build})"
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKORALIN_FUZZ=ON \
  -DKORALIN_PANEL=OFF -DKORALIN_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
phase_done

failed=()
for target in "${targets[@]}"; do
  binary="$build/tests/fuzz/$target"
  work="$build/fuzz/$target"
  seeds="$root/tests/fuzz/corpus/$target"
  mkdir -p "$work/corpus"
  log="$work/last-run.log"
  status=0
  if [ "$replay" -eq 1 ]; then
    phase "$target: replaying seeds, reproducers and kept inputs"
    # The named inputs one by one, so every failing one is listed.
    named=0
    for f in "$seeds"/* "$root/tests/fuzz/regressions/$target"/*; do
      [ -f "$f" ] || continue
      named=$((named + 1))
      if ! "$binary" "$f" >"$log" 2>&1; then
        echo "   FAILS: $f"
        grep -m1 -E "fuzz check failed|ERROR: AddressSanitizer|runtime error|ERROR: libFuzzer" "$log" | sed 's/^/   /' || true
        status=1
      fi
    done
    # What earlier runs kept, in one process: it stops at the first failure.
    kept=$(find "$work/corpus" -type f | wc -l)
    if [ "$kept" -gt 0 ] && ! "$binary" -runs=0 "$work/corpus" >"$log" 2>&1; then
      echo "   FAILS among the inputs kept in $work/corpus:"
      grep -m1 -E "fuzz check failed|ERROR: AddressSanitizer|runtime error|ERROR: libFuzzer" "$log" | sed 's/^/   /' || true
      echo "   log: $log"
      status=1
    fi
    echo "   $named seeds and reproducers, $kept kept inputs run"
  else
    phase "$target: fuzzing for ${seconds} s"
    "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$work/" \
      "$work/corpus" "$seeds" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
    cover=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
    echo "   ${runs:-?} inputs run (${speed:-?}/s), ${added:-?} new in the corpus, ${cover:-no coverage line}"
    if [ "$status" -ne 0 ]; then
      grep -m1 -E "fuzz check failed|ERROR: AddressSanitizer|runtime error|ERROR: libFuzzer" "$log" | sed 's/^/   /' || true
      sed -n 's/.*Test unit written to /   reproducer: /p' "$log"
      echo "   log: $log"
    fi
  fi
  [ "$status" -eq 0 ] || failed+=("$target")
  phase_done
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
if [ "$replay" -eq 1 ]; then
  echo "Every input ran clean."
else
  echo "No faults found in ${seconds} s per target."
fi
