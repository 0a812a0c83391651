#!/usr/bin/env bash
# Installs what the build needs, builds the service (Release) and starts it on
# a local SQLite file. Settings come from .env, written here if there is none.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVO_BUILD_TESTS=OFF >/dev/null
ninja -C build/release quorvo

if [ ! -e .env ]; then
    # A key of its own for the sign-in cookie, so that a restart keeps everybody signed in.
    secret=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
    (umask 077 && printf 'DB_PATH=quorvo.db\nPORT=8080\nCOOKIE_SECRET=%s\n' "$secret" > .env)
    echo "wrote .env: DB_PATH=quorvo.db, PORT=8080, a random COOKIE_SECRET"
fi
exec build/release/quorvo
