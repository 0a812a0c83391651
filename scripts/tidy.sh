#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file in src/, using the
# compile commands of the Release build (build/test, configured by its preset when missing).
# Exits non-zero when any check reports.
#   scripts/tidy.sh [FILE...]      all of src/, or only the files named
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/test/compile_commands.json ] || cmake --preset release >/dev/null
if [ $# -gt 0 ]; then
    files=("$@")
else
    files=("$PWD/src/")
fi
run-clang-tidy -p build/test -quiet -j "${TIDY_JOBS:-$(nproc)}" "${files[@]}"
