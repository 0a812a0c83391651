#!/usr/bin/env bash
# Builds the Debian package: a Release build with Debian's hardening flags in build/package,
# then `cpack -G DEB`. Prints the path of the .deb.
#   scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --package >&2

dir=build/package
# Debian's own compiler and linker flags: fortified calls, stack protector, read-only
# relocations bound at start-up.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVO_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
ninja -C "$dir" -j "${QUORVO_JOBS:-$(nproc)}" >&2
rm -f "$dir"/quorvo_*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$PWD/$dir"/quorvo_*.deb
