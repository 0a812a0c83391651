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

# The configurations are CMake presets (CMakePresets.json), each with its own build tree:
# build/test, build/asan, build/tsan and build/clang. The sanitizer presets keep line tables only
# (-g1): their reports name every frame with its file and line, inlined ones too, and the
# compiler writes no variable descriptions that a report never reads. The ASan + UBSan build is
# at -O1, the level AddressSanitizer's guide names for a usable speed: the checks are the same at
# every level, and -O1 compiles in about two thirds of the time of -O2.
case "$mode" in
    release)    preset=release ;;
    --sanitize) preset=asan ;;
    --tsan)     preset=tsan ;;  # its test preset runs the concurrency tests only
    --clang)    preset=clang ;;
    *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Most tests spend their time waiting on a child process, a socket or a timer, not on a CPU:
# three at a time per CPU (a 2-core machine runs the suite in half the time of -j 2), and at
# least as many as there are CPUs, but no more than 16 beyond that, which keeps the PostgreSQL
# handler tests within the throwaway server's connection limit.
cpus=$(nproc)
jobs=$((cpus * 3))
[ "$jobs" -le 16 ] || jobs=$((cpus > 16 ? cpus : 16))
ctest --preset "$preset" -j "$jobs"

# The pages in a real browser, on the Release build; screenshots land in the build tree.
if [ "$mode" = release ]; then
    SCREENSHOT_DIR="$PWD/build/test/screenshots" tests/browser/run.sh build/test/quorvo
fi
