#!/usr/bin/env bash
# Installs what the build needs, builds the service (Release) and starts it on
# a local SQLite file. Settings come from .env, written here if there is none.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVO_BUILD_TESTS=OFF >/dev/null
ninja -C build/release quorvo

if [ ! -e .env ]; then
    printf 'DB_PATH=quorvo.db\nPORT=8080\n' > .env
    echo "wrote .env: DB_PATH=quorvo.db, PORT=8080"
fi
exec build/release/quorvo
