#!/bin/sh
# Builds libyaml for Windows (static, MinGW-w64) from Debian's own source package and
# installs it into build/windows-deps, where cmake/mingw-w64-x86_64.cmake looks for it.
# Runs once: a second call finds the installed library and does nothing.
#
# The source comes through apt with a private list and private state, so the machine's
# own apt lists and sources stay exactly as they are.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
prefix=${RAWSPOOL_WINDOWS_DEPS:-$repo/build/windows-deps}
work=$repo/build/windows-deps-src
toolchain=$repo/cmake/mingw-w64-x86_64.cmake

if [ -f "$prefix/lib/libyaml.a" ] && [ -f "$prefix/include/yaml.h" ]; then
    echo "libyaml for Windows is already in $prefix"
    exit 0
fi

"$repo/scripts/install-deps.sh" windows

# A private copy of the machine's deb822 sources with only source packages enabled.
apt_dir=$work/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
found_sources=0
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources/$(basename "$f")"
    found_sources=1
done
if [ "$found_sources" -eq 0 ] && [ -f /etc/apt/sources.list ]; then
    # Older machines: one-line sources; keep the deb lines and turn them into deb-src.
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/sources/system.list"
fi

apt_private() {
    apt-get \
        -o Dir::Etc::SourceParts="$apt_dir/sources" \
        -o Dir::Etc::SourceList=/dev/null \
        -o Dir::State::Lists="$apt_dir/lists" \
        -o Dir::Cache="$apt_dir/cache" \
        "$@"
}

# Start from nothing, so a run that stopped half-way leaves no stale build behind.
src=$work/source
rm -rf "$src" "$work/build"
mkdir -p "$src"
apt_private update
(cd "$src" && apt_private source --download-only libyaml)
dsc=$(ls "$src"/libyaml_*.dsc | head -n 1)
(cd "$src" && dpkg-source -x "$(basename "$dsc")" libyaml)

# libyaml's own CMake project: a static library, no tests, installed into the prefix.
cmake -S "$src/libyaml" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DRAWSPOOL_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTING=OFF \
    -DINSTALL_CMAKE_DIR=lib/cmake/yaml \
    -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build "$work/build"
cmake --install "$work/build"

test -f "$prefix/lib/libyaml.a" && test -f "$prefix/include/yaml.h"
echo "libyaml for Windows installed in $prefix"
