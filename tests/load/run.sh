#!/usr/bin/env bash
# The load and fault tiers of CI, in sequence, against the Release binary:
#   read     1,000 links, wrk at 64 connections for 30 s on redirects
#   mixed    10 % POST / and 90 % redirects at 16 and at 64 connections
#   crash    30 rounds of kill -9 under 8 writing clients, restart on the same file
#   clicks   8 rounds of kill -9 under redirects with QUORVO_CLICKS=1: at most the unflushed counts lost
#   slow     1,100 partial headers, then 1,000 idle kept-alive connections, at 1024 files
#   bodies   a 2 GiB url-encoded POST /, a 100 MiB multipart file part, six 10 MiB "a&" bodies at once
#   hostile  256 MiB chunk lines, Transfer-Encoding framings, 20 trickling uploads
#   backup   sqlite3 .backup and VACUUM INTO under 8 writing clients, rollback journal and WAL
#   failover two instances on a PostgreSQL primary with a synchronous standby: kill -9 of the
#            primary under shortening load, promotion, no acknowledged link lost
# Each tier prints its figures and exits non-zero when a bound fails; this
# script runs them all and exits non-zero when any failed. The malformed-HTTP
# table and the security regressions are in the test suite (tests/e2e/).
#   tests/load/run.sh path/to/quorvo
# Durations and sizes scale with the variables each tier names in its header
# (LOAD_SECONDS, MIXED_SECONDS, CRASH_ROUNDS, ...); LOAD_TIERS picks tiers.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export PYTHONDONTWRITEBYTECODE=1
if [ $# -ne 1 ] || [ ! -x "$1" ]; then
    echo "usage: $0 path/to/quorvo (the Release binary)" >&2
    exit 2
fi
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
"$here/ensure-wrk.sh" || { echo "wrk is missing and could not be installed" >&2; exit 2; }

tiers=${LOAD_TIERS:-"read mixed crash clicks slow bodies hostile backup failover"}
failed=()
for tier in $tiers; do
    echo "=== $tier"
    start=$(date +%s)
    if ! python3 "$here/$tier.py" "$binary"; then failed+=("$tier"); fi
    echo "=== $tier: $(( $(date +%s) - start )) s"
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "load tiers failed: ${failed[*]}" >&2
    exit 1
fi
echo "load tiers: all passed"
