#!/usr/bin/env bash
# The 64-bit client reaching the 32-bit provider through the bridge, under
# Wine: j2534.exe of the win64 build loads QVJ25332.dll of the win32 build,
# which it cannot load itself, so it starts the x86 bridge host beside it and
# does the whole UDS and ISO 15765 path through it. Where 32-bit programs run
# under user-mode emulation each start of the host takes about a minute and
# the rest is slow: this checks correctness, not speed.
#   emulated_x86_check.sh
# Needs build/win64/bin (j2534.exe, QVAPI.dll) and build/win32/bin
# (QVJ25332.dll, QVJ25332BridgeHost.exe, QVAPI.dll). Uses WINEPREFIX when set;
# otherwise prepares build/win64/wineprefix and stops its server afterwards.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN64=$ROOT/build/win64/bin
BIN32=$ROOT/build/win32/bin
WINE=/usr/lib/wine/wine64
WINE32=/usr/lib/wine/wine
WINESERVER=/usr/lib/wine/wineserver
. "$ROOT/tests/support/wine_display.sh"

fail() { echo "emulated_x86_check: FAIL: $*" >&2; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }

for f in "$BIN64/j2534.exe" "$BIN64/QVAPI.dll" "$BIN32/QVJ25332.dll" "$BIN32/QVJ25332BridgeHost.exe" "$BIN32/QVAPI.dll"; do
    [ -f "$f" ] || fail "$f is not built"
done
if ! why=$("$WINE32" --version 2>&1 >/dev/null); then
    echo "== WARNING: 32-bit Wine does not run here (${why##*: }): the x64 -> x86 bridge is NOT checked" >&2
    exit 0
fi

WORK=$(mktemp -d)
OWN_SERVER=""
cleanup() {
    local status=$?
    if [ -n "$OWN_SERVER" ]; then "$WINESERVER" -k >/dev/null 2>&1 || true; fi
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
use_wine_prefix "$ROOT/build/win64/wineprefix"

# A bench of this run's own (the host's simulated adapter reads it too), and
# a log folder of its own.
cp "$ROOT/sim/benches/duo.json" "$WORK/bench.json"
mkdir -p "$WORK/logs"
QVAPI_SIM_CONFIG=$("$WINE" winepath -w "$WORK/bench.json" 2>/dev/null | tr -d '\r')
LOCALAPPDATA=$("$WINE" winepath -w "$WORK/logs" 2>/dev/null | tr -d '\r')
export QVAPI_SIM_CONFIG LOCALAPPDATA
PROVIDER=$("$WINE" winepath -w "$BIN32/QVJ25332.dll" 2>/dev/null | tr -d '\r')

j2534() { (cd "$BIN64" && "$WINE" ./j2534.exe "$@" 2>&1 | tr -d '\r'; exit "${PIPESTATUS[0]}"); }

step "the x86 library refused without the bridge, with the reason"
code=0
out=$(j2534 --bridge never --provider "$PROVIDER" --device 0 version) || code=$?
[ "$code" = 1 ] || fail "--bridge never ended with $code: $out"
grep -qF "a 32-bit x86 library in a 64-bit x86-64 program: the bridge can reach it" <<<"$out" || fail "--bridge never said: $out"

step "uds 22 F1 90 through the x86 host (its start takes about a minute under emulation)"
out=$(j2534 --provider "$PROVIDER" --device 0 uds 22 F1 90) || { echo "$out"; fail "uds 22 F1 90 failed"; }
echo "$out"
grep -q "^7E8 <- 62 F1 90 " <<<"$out" || fail "no VIN through the bridge"

step "ISO 15765, 4095 bytes to and from the ECU, through the x86 host"
out=$(j2534 --provider "$PROVIDER" --device 0 --count 2 isotp-bench 4095) || { echo "$out"; fail "isotp-bench failed"; }
echo "$out"
grep -q "to the ECU" <<<"$out" && grep -q "from the ECU" <<<"$out" || fail "isotp-bench did not go both ways"
echo "== emulated x64 -> x86 bridge check passed in ${SECONDS} s"
