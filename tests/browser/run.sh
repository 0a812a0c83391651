#!/usr/bin/env bash
# Drives the pages of a built Quorvo in a real Chromium.
#   tests/browser/run.sh path/to/quorvo
# Starts the service on a free loopback port with a fresh database and a known cookie secret,
# runs the browser tests against it, and stops it. Needs node, npm, chromium and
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
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); })')
secret=browser-test-cookie-secret

# The service runs in the empty work directory (so no .env is read) with only these settings.
(cd "$work" && exec env -i PATH="$PATH" DB_PATH="$work/links.db" PORT="$port" \
    COOKIE_SECRET="$secret" GITHUB_CLIENT_ID=browser-test GITHUB_CLIENT_SECRET=browser-test \
    GITHUB_REDIRECT_URL="http://127.0.0.1:$port/callback" QUORVO_CLICKS=1 QUORVO_EXPORT=1 \
    "$binary" >"$work/stdout.log" 2>"$work/stderr.log") &
pid=$!

for _ in $(seq 100); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$port/static/img/logo.svg" 2>/dev/null; then
        break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "quorvo ended before serving:" >&2
        cat "$work/stderr.log" >&2
        exit 1
    fi
    sleep 0.1
done

status=0
QUORVO_URL="http://127.0.0.1:$port" COOKIE_SECRET="$secret" QUORVO_DB="$work/links.db" \
    node --test --test-concurrency=2 "$@" home.test.js dashboard.test.js stats.test.js || status=$?

if [ "$status" -ne 0 ]; then
    echo "--- quorvo standard error ---" >&2
    cat "$work/stderr.log" >&2
fi
exit "$status"
