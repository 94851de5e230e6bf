#!/usr/bin/env bash
# Shows the configuration dialog as a user sees it: starts its own X server,
# runs the dialog tests (tool_dialog_tests.exe) inside a Wine virtual desktop
# and takes a PNG of the screen whenever a test asks for one.
#   dialog_screenshots.sh [BIN_DIR [OUT_DIR]]
# BIN_DIR holds tool_dialog_tests.exe and the tool fixtures (default
# build/win64/bin); the pictures go to OUT_DIR (default BIN_DIR/../screenshots).
# Uses WINEPREFIX when set (a running persistent wineserver is kept);
# otherwise prepares BIN_DIR/../wineprefix and stops its server afterwards.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:-$HERE/../../build/win64/bin}" && pwd)
OUT=${2:-$BIN/../screenshots}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
. "$(dirname "${BASH_SOURCE[0]}")/../support/wine_display.sh"
DESKTOP=720x400
TIMEOUT=${QVJ_SCREENSHOT_TIMEOUT:-600}

for tool in Xvfb xdpyinfo import "$WINE" "$WINESERVER"; do
    command -v "$tool" >/dev/null || { echo "dialog_screenshots: $tool is missing" >&2; exit 1; }
done
[ -f "$BIN/tool_dialog_tests.exe" ] || { echo "dialog_screenshots: $BIN/tool_dialog_tests.exe not built" >&2; exit 1; }

XVFB_PID=""
RUN_PID=""
OWN_SERVER=""
WORK=$(mktemp -d)

cleanup() {
    local status=$?
    if [ -n "$RUN_PID" ] && kill -0 "$RUN_PID" 2>/dev/null; then
        kill -TERM -- "-$RUN_PID" 2>/dev/null || kill -TERM "$RUN_PID" 2>/dev/null || true
        sleep 1
        kill -KILL -- "-$RUN_PID" 2>/dev/null || true
    fi
    if [ -n "$OWN_SERVER" ]; then "$WINESERVER" -k >/dev/null 2>&1 || true; fi
    stop_xvfb
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# ---- an X server of our own on a free display
start_xvfb "$WORK" || { echo "dialog_screenshots: no X server could be started" >&2; exit 1; }

# ---- Wine
use_wine_prefix "$BIN/../wineprefix"

# Chinese glyphs: link the dialog fonts to WenQuanYi (once per prefix is
# enough; adding again changes nothing).
for face in Tahoma "Segoe UI" "Microsoft YaHei UI"; do
    "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
        /v "$face" /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null 2>&1
done
"$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
    /v "Microsoft YaHei UI" /t REG_SZ /d 'WenQuanYi Micro Hei' /f >/dev/null 2>&1

# ---- the tests, in a virtual desktop, answering their screenshot requests
rm -f "$OUT"/*.png "$OUT"/*.ready "$OUT"/*.done
RESULT="$WORK/result.xml"
WIN_OUT=$("$WINE" winepath -w "$OUT" 2>/dev/null)
WIN_RESULT=$("$WINE" winepath -w "$RESULT" 2>/dev/null)
(
    cd "$BIN"
    QVJ_SCREENSHOT_DIR="$WIN_OUT" exec setsid "$WINE" explorer "/desktop=shot,$DESKTOP" tool_dialog_tests.exe \
        "--gtest_output=xml:$WIN_RESULT" >"$WORK/tests.log" 2>&1
) &
RUN_PID=$!

take() {  # take NAME
    local name=$1
    sleep 0.5  # let the dialog finish painting
    import -display "$DISPLAY" -window root -crop "$DESKTOP+0+0" +repage "$WORK/shot.png"
    mv "$WORK/shot.png" "$OUT/$name.png"
    rm -f "$OUT/$name.ready"
    : >"$OUT/$name.done"
    echo "screenshot: $OUT/$name.png"
}

deadline=$((SECONDS + TIMEOUT))
while :; do
    for ready in "$OUT"/*.ready; do
        [ -e "$ready" ] && take "$(basename "$ready" .ready)"
    done
    if [ -s "$RESULT" ] && ! kill -0 "$RUN_PID" 2>/dev/null; then break; fi
    if ! kill -0 "$RUN_PID" 2>/dev/null && [ ! -s "$RESULT" ]; then
        sleep 2
        [ -s "$RESULT" ] || { echo "dialog_screenshots: the tests ended without a result" >&2; cat "$WORK/tests.log" >&2; exit 1; }
    fi
    if [ $SECONDS -ge $deadline ]; then
        echo "dialog_screenshots: timed out after ${TIMEOUT}s" >&2
        cat "$WORK/tests.log" >&2
        exit 1
    fi
    sleep 0.2
done
rm -f "$OUT"/*.done

cat "$WORK/tests.log"
tests=$(grep -o '<testsuites tests="[0-9]*"' "$RESULT" | grep -o '[0-9]*' || echo 0)
failures=$(grep -o '<testsuites tests="[0-9]*" failures="[0-9]*"' "$RESULT" | grep -o 'failures="[0-9]*"' | grep -o '[0-9]*' || echo 1)
errors=$(grep -o '<testsuites [^>]*errors="[0-9]*"' "$RESULT" | grep -o 'errors="[0-9]*"' | grep -o '[0-9]*' || echo 1)
shots=$(find "$OUT" -name '*.png' | wc -l)
echo "dialog tests: $tests run, $failures failed, $errors errors; $shots screenshots in $OUT"
[ "$tests" -gt 0 ] && [ "$failures" -eq 0 ] && [ "$errors" -eq 0 ] || { grep -B2 -A8 '<failure' "$RESULT" >&2 || true; exit 1; }
for state in auto-one-port auto-two-ports manual-two-ports manual-unplugged custom-sampling-classic-port invalid-selection; do
    for lang in en zh; do
        [ -s "$OUT/$lang-$state.png" ] || { echo "dialog_screenshots: $lang-$state.png missing" >&2; exit 1; }
    done
done
