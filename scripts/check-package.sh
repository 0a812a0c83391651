#!/usr/bin/env bash
# Checks a built .deb: lintian (no errors), the unpacked binary's --version and --check,
# `systemd-analyze verify` on the unit where systemd is installed, and two load tiers (writes
# under both journal modes, crashes and restarts) with the unpacked binary confined by the
# unit's own system-call filter and address families (packaging/sandboxed.py).
#   scripts/check-package.sh path/to/quorvo_VERSION_ARCH.deb
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: $0 path/to/quorvo.deb" >&2
    exit 2
fi
deb=$1

echo "--- lintian"
lintian --fail-on error --display-info "$deb"

work=$(mktemp -d)
chmod 755 "$work"  # the sandbox user runs the unpacked binary
trap 'rm -rf "$work"' EXIT
root=$work/root
dpkg-deb -x "$deb" "$root"
binary=$root/usr/bin/quorvo

echo "--- the unpacked binary"
env -i "$binary" --version
# The packaged settings with a throwaway database: only warnings (no GitHub application, no
# cookie key before postinst), so --check exits 0.
mkdir "$work/run"
cp "$root/etc/quorvo/quorvo.env" "$work/run/.env"
(cd "$work/run" && env -i PATH=/usr/bin:/bin DB_PATH="$work/run/quorvo.db" "$binary" --check)

echo "--- systemd-analyze verify"
if ! command -v systemd-analyze >/dev/null; then
    echo "(systemd-analyze is not installed: not run)"
    exit 0
fi
# The unpacked tree beside the system's own units, so that the unit's targets and its
# ExecStart resolve; verify only warns about unknown or bad lines, so any output fails.
[ -d /usr/lib/systemd/system ] && cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
out=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" quorvo.service 2>&1) || {
    echo "$out"
    exit 1
}
if [ -n "$out" ]; then
    echo "$out"
    exit 1
fi
echo "quorvo.service: verified"
systemd-analyze security --offline=yes --root="$root" quorvo.service 2>/dev/null | tail -1 || true

echo "--- the unpacked binary under the unit's system-call filter"
if ! /usr/bin/python3 -c "import seccomp" 2>/dev/null || [ "$(id -u)" -ne 0 ]; then
    echo "(needs root and python3-seccomp: not run)"
    exit 0
fi
sandboxed=$work/sandboxed-quorvo
printf '#!/bin/sh\nexec %s %s %s "$@"\n' "$repo/packaging/sandboxed.py" \
    "$root/usr/lib/systemd/system/quorvo.service" "$binary" > "$sandboxed"
chmod 755 "$sandboxed"
export PYTHONDONTWRITEBYTECODE=1
BACKUP_ROUNDS=2 python3 "$repo/tests/load/backup.py" "$sandboxed"
CRASH_ROUNDS=3 python3 "$repo/tests/load/crash.py" "$sandboxed"
