#!/usr/bin/env bash
# Installs what the build needs, builds the service and its tests, and runs the
# whole test suite.
#   scripts/test.sh                 Release build, every test, and the browser tests
#   scripts/test.sh --sanitize      AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   scripts/test.sh --tsan          ThreadSanitizer, the concurrency tests
#   scripts/test.sh --clang         clang 14, every test
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-release}
if [ "$mode" = release ]; then
    scripts/install-deps.sh --browser
else
    scripts/install-deps.sh
fi

flags=(-G Ninja -DQUORVO_BUILD_TESTS=ON)
filter=()
case "$mode" in
    release)    dir=build/test;  flags+=(-DCMAKE_BUILD_TYPE=Release) ;;
    --sanitize) dir=build/asan;  flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVO_SANITIZE=ON) ;;
    --tsan)     dir=build/tsan;  flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVO_TSAN=ON)
                filter=(-R Concurrency) ;;
    --clang)    dir=build/clang; flags+=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++) ;;
    *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" "${flags[@]}" >/dev/null
ninja -C "$dir"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "${filter[@]}"

# The pages in a real browser, on the Release build; screenshots land in the build tree.
if [ "$mode" = release ]; then
    SCREENSHOT_DIR="$PWD/$dir/screenshots" tests/browser/run.sh "$dir/quorvo"
fi
