#!/bin/sh
# Builds build/windows/rawspool.exe from a fresh clone on a Debian machine: installs the
# cross compiler and the other packages when missing, builds libyaml for Windows once,
# then configures and builds the "windows" preset. The result is one static .exe that
# needs no DLL beside it.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/install-deps.sh windows

scripts/build-libyaml-windows.sh
cmake --preset windows
cmake --build --preset windows

exe=build/windows/rawspool.exe
test -f "$exe"

# Only DLLs that every Windows has may be imported; anything else (libstdc++-6.dll,
# libwinpthread-1.dll, libyaml.dll) would have to be shipped beside the .exe.
system_dlls="kernel32.dll ws2_32.dll mswsock.dll advapi32.dll msvcrt.dll user32.dll shell32.dll winspool.drv winhttp.dll crypt32.dll"
bad=""
for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z'); do
    case "$dll" in
        api-ms-win-*) continue ;;
    esac
    case " $system_dlls " in
        *" $dll "*) ;;
        *) bad="$bad $dll" ;;
    esac
done
if [ -n "$bad" ]; then
    echo "$exe imports DLLs that are not part of Windows:$bad" >&2
    exit 1
fi
echo "Built $exe"
