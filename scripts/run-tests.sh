#!/usr/bin/env bash
# Installs what is missing; checks the formatting of every C++ file; builds with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs every test; runs the core, session, tool and concurrency
# tests again under ThreadSanitizer (a data race fails them); then runs the widget and desktop
# tests again in an optimised build without sanitizers, where a use-after-free inside Qt (which
# the sanitizers do not see) crashes. Every stage runs; the status is that of the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
build=${BUILD_DIR:-build-test}
tsan=${TSAN_BUILD_DIR:-build-tsan}
opt=${OPT_BUILD_DIR:-build-opt}
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
status=0

bash scripts/check-format.sh || status=$?

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVELCO_SANITIZE=ON -DNORVELCO_BENCH=OFF
cmake --build "$build" -j "$jobs"
(
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300
) || { rc=$?; [ "$status" -ne 0 ] || status=$rc; }

# Only the test programs that run under ThreadSanitizer, and the programs they start, are built.
tsan_folders=(platform app model concurrency modbus session tools cli)
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVELCO_TSAN=ON -DNORVELCO_BENCH=OFF \
  -DNORVELCO_TEST_FOLDERS="$(IFS=';'; echo "${tsan_folders[*]}")"
cmake --build "$tsan" -j "$jobs" --target "${tsan_folders[@]/#/test_}" norvelco-devsim norvelco-cli \
  norvelco_lang
(
  export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan-suppressions.txt:second_deadlock_stack=1}
  cd "$tsan" && ctest --output-on-failure -j "$jobs" --timeout 300
) || { rc=$?; [ "$status" -ne 0 ] || status=$rc; }

# Only what the widget and desktop tests need is built here.
cmake -S . -B "$opt" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELCO_SANITIZE=OFF \
  -DNORVELCO_BENCH=OFF -DNORVELCO_TEST_FOLDERS="ui;desktop"
cmake --build "$opt" -j "$jobs" --target test_ui test_desktop norvelco_lang
(cd "$opt" && ctest --output-on-failure -j "$jobs" --timeout 300) || { rc=$?; [ "$status" -ne 0 ] || status=$rc; }
exit "$status"
