#!/usr/bin/env bash
# Drives the pages of a built Quorvo in a real Chromium.
#   tests/browser/run.sh path/to/quorvo
# Starts the service on a free loopback port with a fresh database and a known cookie secret,
# and a second one with the API with keys on (QUORVO_API=1), runs the browser tests against them,
# and stops them. Needs node, npm, chromium and
# fonts-noto-color-emoji (scripts/install-deps.sh --browser) and the sqlite3 shell.
# SCREENSHOT_DIR names where the screenshots go (default: a fresh temporary directory); with
# QUORVO_DOCS_DIR set, the stats page's screenshot is also copied there as stats.png.
# Any further arguments go to the test runner (e.g. --test-name-pattern=dashboard).
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 path/to/quorvo [node test options]" >&2
    exit 2
fi
binary=$(realpath "$1")
shift
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$binary" ] || { echo "not an executable: $binary" >&2; exit 2; }

cd "$here"
[ -d node_modules ] || npm ci --no-audit --no-fund

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvo-browser.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

secret=browser-test-cookie-secret

# Starts the service in the empty directory $1 (so no .env is read) on a free port with a fresh
# database, these settings and any further ones given (NAME=VALUE), and waits until it serves;
# sets $port.
start_service() {
    local dir=$1
    shift
    mkdir -p "$dir"
    port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
        console.log(s.address().port); s.close(); })')
    (cd "$dir" && exec env -i PATH="$PATH" DB_PATH="$dir/links.db" PORT="$port" \
        COOKIE_SECRET="$secret" GITHUB_CLIENT_ID=browser-test GITHUB_CLIENT_SECRET=browser-test \
        GITHUB_REDIRECT_URL="http://127.0.0.1:$port/callback" "$@" \
        "$binary" >"$dir/stdout.log" 2>"$dir/stderr.log") &
    local pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do
        if curl -fsS -o /dev/null "http://127.0.0.1:$port/static/img/logo.svg" 2>/dev/null; then
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "quorvo ended before serving:" >&2
            cat "$dir/stderr.log" >&2
            exit 1
        fi
        sleep 0.1
    done
}

start_service "$work/plain" QUORVO_CLICKS=1 QUORVO_EXPORT=1
plain_port=$port
# The same service with the API with keys on, for the key page, open to the pages of the plain
# service by the name localhost (another origin, for keys.test.js).
start_service "$work/api" QUORVO_API=1 QUORVO_API_CORS_ORIGINS="http://localhost:$plain_port"
api_port=$port

status=0
QUORVO_URL="http://127.0.0.1:$plain_port" COOKIE_SECRET="$secret" QUORVO_DB="$work/plain/links.db" \
    QUORVO_API_URL="http://127.0.0.1:$api_port" \
    node --test --test-concurrency=2 "$@" home.test.js dashboard.test.js keys.test.js stats.test.js \
    || status=$?

if [ "$status" -ne 0 ]; then
    for dir in plain api; do
        echo "--- quorvo standard error ($dir) ---" >&2
        cat "$work/$dir/stderr.log" >&2
    done
fi
exit "$status"
