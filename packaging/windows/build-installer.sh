#!/bin/sh
# Builds the Windows installer rawspool-VERSION-win64-setup.exe with NSIS.
#   packaging/windows/build-installer.sh RAWSPOOL_EXE VERSION OUTPUT_FOLDER
# The settings file it installs comes from packaging/packaged-config.sh windows; the notices
# of the libraries linked into the static rawspool.exe come from their Debian copyright files
# and libyaml's own licence.
set -eu

if [ $# -ne 3 ]; then
    echo "usage: $0 RAWSPOOL_EXE VERSION OUTPUT_FOLDER" >&2
    exit 2
fi
exe=$(realpath "$1")
version=$2
mkdir -p "$3"
out=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$repo/packaging/packaged-config.sh" windows >"$work/config.yaml"

libyaml_licence=$(ls "$repo"/build/windows-deps-src/source/libyaml/License 2>/dev/null | head -n 1)
if [ -z "$libyaml_licence" ]; then
    echo "$0: libyaml's licence not found; run scripts/build-libyaml-windows.sh first" >&2
    exit 1
fi
notice() {
    printf '\r\n==== %s ====\r\n\r\n' "$1"
    sed 's/$/\r/' "$2"
}
{
    printf 'rawspool.exe is one program with these libraries linked into it.\r\n'
    notice "libyaml (MIT licence)" "$libyaml_licence"
    notice "Boost: Asio, Beast, JSON (Boost Software License 1.0)" /usr/share/doc/libboost1.81-dev/copyright
    notice "MinGW-w64 runtime and winpthreads" /usr/share/doc/mingw-w64-x86-64-dev/copyright
    notice "GCC runtime libraries (libstdc++, libgcc)" /usr/share/doc/gcc-mingw-w64-base/copyright
} >"$work/notices.txt"

setup="$out/rawspool-$version-win64-setup.exe"
rm -f "$setup"
makensis -V2 -NOCD \
    "-DVERSION=$version" "-DEXE=$exe" "-DCONFIG=$work/config.yaml" "-DNOTICES=$work/notices.txt" \
    "-DOUTFILE=$setup" "$here/rawspool.nsi"
test -f "$setup"
echo "Built $setup"
