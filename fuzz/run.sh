#!/usr/bin/env bash
# Builds the fuzz targets into BUILD_DIR and runs each of them: first its committed seed corpus
# (fuzz/corpus/<target>/) is replayed input by input, then it fuzzes for QUORVO_FUZZ_SECONDS
# seconds (default 25) starting from that corpus. Targets run in parallel, as many at once as
# there are CPUs. New inputs go to BUILD_DIR/fuzz-out/<target>/corpus, never into the committed
# corpus; a crashing input is kept as BUILD_DIR/fuzz-out/<target>/crash-*.
#
# Prints exec/s and coverage (cov:, ft:) per target at the end; exits non-zero when any target
# crashed, broke a property, leaked, timed out or failed to build.
#
# usage: fuzz/run.sh BUILD_DIR [TARGET...]
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 BUILD_DIR [TARGET...]" >&2
    exit 2
fi
build=$1
shift
fuzz_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$fuzz_dir")
seconds=${QUORVO_FUZZ_SECONDS:-25}
jobs=$(nproc)

if [[ $# -gt 0 ]]; then
    targets=("$@")
else
    targets=()
    for dir in "$fuzz_dir"/corpus/*/; do
        targets+=("$(basename "$dir")")
    done
fi

# Configure once with the fuzz preset (CMakePresets.json) in BUILD_DIR (a build dir of another
# kind is refused by CMake itself), then build.
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$source_dir" --preset fuzz -B "$build"
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" --target "${build_targets[@]}"
build=$(cd "$build" && pwd)

out="$build/fuzz-out"
mkdir -p "$out"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_target() {
    local t=$1
    local dir="$out/$t"
    local bin="$build/fuzz/fuzz_$t"
    rm -rf "$dir"
    mkdir -p "$dir/corpus"
    {
        echo "== $t: replaying $(ls "$fuzz_dir/corpus/$t" | wc -l) seeds"
        if ! "$bin" -artifact_prefix="$dir/" "$fuzz_dir/corpus/$t"/*; then
            echo "== $t: FAILED on its seed corpus"
            echo fail >"$dir/status"
            return
        fi
        echo "== $t: fuzzing for ${seconds}s"
        if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
            -print_final_stats=1 -artifact_prefix="$dir/" \
            "$dir/corpus" "$fuzz_dir/corpus/$t"; then
            echo ok >"$dir/status"
        else
            echo "== $t: FAILED while fuzzing"
            echo fail >"$dir/status"
        fi
    } >"$dir/log" 2>&1
}

running=0
for t in "${targets[@]}"; do
    if [[ ! -x "$build/fuzz/fuzz_$t" ]]; then
        echo "no fuzz target $t" >&2
        exit 2
    fi
    run_target "$t" &
    running=$((running + 1))
    if [[ $running -ge $jobs ]]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

failed=()
printf '\n%-16s %-6s %10s %8s %8s %8s\n' target result exec/s cov ft corpus
for t in "${targets[@]}"; do
    dir="$out/$t"
    status=$(cat "$dir/status" 2>/dev/null || echo fail)
    done_line=$(grep -a -E '[[:space:]]DONE[[:space:]]' "$dir/log" | tail -1 || true)
    field() { sed -n "s/.* $1: *\([0-9][0-9]*\).*/\1/p" <<<"$done_line"; }
    execs=$(grep -a '^stat::average_exec_per_sec:' "$dir/log" | tail -1 | awk '{print $2}' || true)
    printf '%-16s %-6s %10s %8s %8s %8s\n' "$t" "$status" "${execs:--}" "$(field cov)" \
        "$(field ft)" "$(field corp)"
    [[ $status == ok ]] || failed+=("$t")
done
for t in "${failed[@]}"; do
    echo
    echo "---- $t: $out/$t/log, last lines:"
    tail -40 "$out/$t/log"
done
[[ ${#failed[@]} -eq 0 ]]
