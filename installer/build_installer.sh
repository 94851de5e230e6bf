#!/usr/bin/env bash
# Builds the Windows setup program from the win64 and win32 build outputs.
#   build_installer.sh [--qvapi DIR] [--win64 DIR] [--win32 DIR] [--out DIR]
#     --qvapi DIR  the adapter maker's QVAPI.dll files: DIR/x64/QVAPI.dll and
#                  DIR/x86/QVAPI.dll. Without it the simulated adapter library
#                  of the two builds goes in, and the registered name says so.
#     --win64 DIR  bin folder of the win64 build (default build/win64/bin)
#     --win32 DIR  bin folder of the win32 build (default build/win32/bin)
#     --out DIR    where QVJ2534-Setup-<version>.exe goes (default build/installer)
# Prints the path of the setup program on its last line.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
WIN64=$ROOT/build/win64/bin
WIN32=$ROOT/build/win32/bin
OUT=$ROOT/build/installer
QVAPI=""

fail() { echo "build_installer: $*" >&2; exit 1; }

while [ $# -gt 0 ]; do
    case "$1" in
        --qvapi|--win64|--win32|--out)
            [ $# -ge 2 ] || fail "$1 needs a folder"
            case "$1" in
                --qvapi) QVAPI=$2 ;; --win64) WIN64=$2 ;; --win32) WIN32=$2 ;; --out) OUT=$2 ;;
            esac
            shift 2 ;;
        -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) fail "unknown argument $1 (see --help)" ;;
    esac
done

for tool in makensis x86_64-w64-mingw32-objdump; do
    command -v "$tool" >/dev/null || fail "$tool is missing (Debian packages nsis, binutils-mingw-w64)"
done

# The version text the provider reports, from its one definition.
VERSION_HEADER=$ROOT/core/version/version.h
VERSION=$(sed -n 's/.*kLibraryVersion = "\([^"]*\)".*/\1/p' "$VERSION_HEADER")
[[ "$VERSION" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
    fail "$VERSION_HEADER: kLibraryVersion \"$VERSION\" is not four numbers joined by dots"

NAME="QUARVIS CAN/CAN FD"
if [ -z "$QVAPI" ]; then
    QVAPI64=$WIN64/QVAPI.dll
    QVAPI32=$WIN32/QVAPI.dll
    NAME="$NAME (simulated adapter)"
else
    QVAPI64=$QVAPI/x64/QVAPI.dll
    QVAPI32=$QVAPI/x86/QVAPI.dll
fi

# machine <file> <pei-x86-64|pei-i386>: the file is a PE image for that machine.
machine() {
    [ -f "$1" ] || fail "$1 is missing"
    local format
    format=$(x86_64-w64-mingw32-objdump -f "$1" 2>/dev/null | sed -n 's/.*file format \(.*\)$/\1/p')
    [ "$format" = "$2" ] || fail "$1 is ${format:-not a PE image}, expected $2"
}

STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
mkdir -p "$STAGE/x64" "$STAGE/x86"
for f in QVJ2534.dll QVJ2534Endpoint.dll QVJ2534Config.exe j2534.exe QVJ2534Bridge.dll QVJ2534BridgeHost.exe; do
    machine "$WIN64/$f" pei-x86-64
    cp "$WIN64/$f" "$STAGE/x64/"
done
# Uninstall.exe (installer/uninstall_launcher.cpp) goes beside the folders.
machine "$WIN64/Uninstall.exe" pei-x86-64
cp "$WIN64/Uninstall.exe" "$STAGE/"
machine "$QVAPI64" pei-x86-64
cp "$QVAPI64" "$STAGE/x64/QVAPI.dll"
for f in QVJ25332.dll QVJ25332Bridge.dll QVJ25332BridgeHost.exe; do
    machine "$WIN32/$f" pei-i386
    cp "$WIN32/$f" "$STAGE/x86/"
done
machine "$QVAPI32" pei-i386
cp "$QVAPI32" "$STAGE/x86/QVAPI.dll"

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
SETUP=$OUT/QVJ2534-Setup-$VERSION.exe
# makensis reads these into quoted script text; keep characters out that
# would end the quote or name a variable there.
for path in "$STAGE" "$SETUP"; do
    case "$path" in *'"'* | *'$'* | *'`'*) fail "the path $path holds \", \$ or \`" ;; esac
done
makensis -V2 \
    "-DVERSION=$VERSION" "-DPAYLOAD=$STAGE" "-DREG_NAME=$NAME" "-DOUTFILE=$SETUP" \
    "$HERE/qvj2534.nsi" >&2
echo "$SETUP"
