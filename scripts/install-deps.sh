#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking Quorvo need.
# Safe to run again: packages already present are left as they are.
# Usage: scripts/install-deps.sh [--browser] [--fuzz] [--load] [--package]
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git ca-certificates
    libboost1.81-dev libboost-json1.81-dev
    libsqlite3-dev sqlite3 libssl-dev libcurl4-openssl-dev libpq-dev postgresql pgbouncer
    libqrencode-dev zbar-tools librsvg2-bin
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev clang-format curl
)
for arg in "$@"; do
    case "$arg" in
        --browser)
            packages+=(chromium fonts-noto-color-emoji)
            # Node.js may come from elsewhere (with its own npm): only fill what is missing.
            command -v node >/dev/null || packages+=(nodejs)
            command -v npm >/dev/null || packages+=(npm)
            ;;
        --fuzz) packages+=(clang libclang-rt-14-dev) ;;
        --load) packages+=(wrk nginx python3 procps util-linux linux-perf) ;;
        --package) packages+=(dpkg-dev file lintian man-db python3-seccomp) ;;
        *) echo "unknown option: $arg" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
