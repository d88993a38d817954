#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs every test twice: an optimised
# (Release) build of every target, the panel included, and an AddressSanitizer
# + UndefinedBehaviorSanitizer build; then a real-time run of the system under
# ThreadSanitizer. Each phase prints its name, then the seconds it took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

phase() {
  local name=$1; shift
  local start=$SECONDS
  echo "== $name"
  "$@"
  echo "== $name ($((SECONDS - start)) s)"
}

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G "Unix Makefiles" "$@" >/dev/null
}

phase "setup" tools/setup-machine.sh

phase "configure build (Release)" configure build -DCMAKE_BUILD_TYPE=Release -DKORALIN_SANITIZE=OFF
phase "build (Release)" cmake --build build -j"$jobs"
phase "tests (Release)" ctest --test-dir build --output-on-failure -j"$jobs"

# The user-mode platform as 32-bit clients link it (KoralinAsio is a 32-bit
# library in the real deployment): a user-mode-only -m32 build of the client
# program, run against the Release machine where the kernel runs 32-bit programs.
# KoralinAsio and asiohost too, with libsndfile for i386 (pkg-config looks there).
PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig \
  phase "configure build-m32 (user mode only, 32-bit)" configure build-m32 -DKORALIN_USER_MODE_ONLY=ON \
  -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32
phase "build 32-bit client, DeviceAccess, KoralinAsio and asiohost" cmake --build build-m32 -j"$jobs" \
  --target koralin-test-client koralin_deviceaccess KoralinAsio asiohost
client32=build-m32/tests/machine/client32/koralin-test-client
if "$client32" >/dev/null 2>&1 || [ $? -ne 126 ]; then
  KORALIN_CLIENT32="$PWD/$client32" phase "32-bit client against the machine" \
    build/tests/machine/machine_client_tests --gtest_filter='Koralind.ThirtyTwoBitClientRoundTrip'
  # The 32-bit host loading the 32-bit driver, against the 64-bit machine.
  KORALIN_ASIOHOST="$PWD/build-m32/tools/asiohost/asiohost" KORALIN_ASIO_DRIVER="$PWD/build-m32/AsioDrv/KoralinAsio.so" \
    phase "32-bit asiohost and KoralinAsio against the machine" build/tests/asio/asio_host_tests
else
  echo "== 32-bit client, KoralinAsio and asiohost: built, not run (this kernel cannot execute 32-bit programs)"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The sanitizer tree builds with clang, so every line also passes a second
# compiler's warnings; clang at -O1 (what AddressSanitizer advises) compiles it
# in about half of g++'s -O2 time. Line tables are all a sanitizer report needs
# (-g1). JUCE is third-party code: the tree links the Release tree's JUCE
# library (plain, NDEBUG in both) instead of compiling it a second time.
phase "configure build-asan" configure build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORALIN_SANITIZE=ON -DKORALIN_BENCHMARKS=OFF \
  -DKORALIN_JUCE_LIBRARY="$PWD/build/panel/libkoralin_juce.a" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
phase "build (AddressSanitizer + UBSan)" cmake --build build-asan -j"$jobs"
phase "tests (AddressSanitizer + UBSan)" ctest --test-dir build-asan --output-on-failure -j"$jobs"

# The streaming paths run on two DPC threads in real time: one real-time run of
# the system under ThreadSanitizer.
phase "configure build-tsan" configure build-tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKORALIN_PANEL=OFF -DKORALIN_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
phase "build koralin-demo (ThreadSanitizer)" cmake --build build-tsan -j"$jobs" --target koralin-demo
# A settings store of its own: what other runs left in the user's store (a
# stored transfer count, say) is not this run's business.
rm -rf build-tsan/state
KORALIN_STATE_DIR="$PWD/build-tsan/state" TSAN_OPTIONS=halt_on_error=1:report_signal_unsafe=0 \
  phase "real-time streaming (ThreadSanitizer)" build-tsan/tools/koralin-demo --real-time --seconds 2 --out build-tsan/out
# Coverage-guided fuzzing of KoralinDRV: each fuzz target for 20 s from its
# seed corpus, in its own clang build tree (build-fuzz).
phase "fuzzing (20 s per target)" tools/run-fuzz.sh --seconds 20
echo "All tests passed (Release and sanitizer builds, real-time streaming under ThreadSanitizer)."
