#!/usr/bin/env bash
# Builds both packages of this version into build/packages (or the folder given):
#   rawspool_VERSION_amd64.deb           a Release build with Debian's build flags, for Debian 12
#   rawspool-VERSION-win64-setup.exe     the NSIS installer of build/windows/rawspool.exe
# then checks the .deb with lintian and its systemd unit with systemd-analyze, and fails on
# any error or warning of either.
#   scripts/build-packages.sh [OUTPUT_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

out=${1:-build/packages}
mkdir -p "$out"
out=$(realpath "$out")

scripts/install-deps.sh packages

version=$(sed -n 's/^project(rawspool VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "$0: no version in CMakeLists.txt's project()" >&2; exit 1; }

# The native program: Release, hardened as Debian builds its packages.
native=build/package-linux
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAWSPOOL_TESTS=OFF \
  -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$native" --target rawspool
said=$("$native/rawspool" --version)
[ "$said" = "rawspool $version" ] || { echo "$0: the program says '$said', not 'rawspool $version'" >&2; exit 1; }

scripts/build-windows.sh

packaging/debian/build-deb.sh "$native/rawspool" "$version" "$out"
packaging/windows/build-installer.sh build/windows/rawspool.exe "$version" "$out"

deb="$out/rawspool_${version}_$(dpkg --print-architecture).deb"
# lintian's remaining tags (information only) are explained in the README (Install).
lintian --fail-on error,warning "$deb"

# The unit, checked in a root folder holding the package's files and the system's own units
# (systemd-analyze looks for ExecStart's program under the root).
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
dpkg-deb -x "$deb" "$check"
cp -n /lib/systemd/system/*.target "$check/lib/systemd/system/"
systemd-analyze verify --man=no --root="$check" /lib/systemd/system/rawspool.service

echo "Packages of rawspool $version in $out:"
ls -l "$out"
