#!/usr/bin/env bash
# Soak check, outside CI: ten minutes of the mixed load at 32 connections
# against the Release binary, with RSS, descriptors and threads sampled.
#   tests/load/soak.sh path/to/quorvo        (SOAK_SECONDS=600 by default)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export PYTHONDONTWRITEBYTECODE=1
if [ $# -ne 1 ] || [ ! -x "$1" ]; then
    echo "usage: $0 path/to/quorvo (the Release binary)" >&2
    exit 2
fi
"$here/ensure-wrk.sh"
exec python3 "$here/soak.py" "$1"
