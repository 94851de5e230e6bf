#!/usr/bin/env bash
# Pictures of the setup's welcome and finish pages in English and Chinese, as
# a user sees them: its own X server, a Wine virtual desktop, and
# installer_pages.exe walking the pages (each run installs; a silent
# uninstall follows). English is asked for on the command line, Chinese comes
# from the ETAS language setting, as the configuration program chooses.
#   installer_screenshots.sh [SETUP [OUT_DIR]]
# SETUP defaults to build/installer/QVJ2534-Setup-<version>.exe; the pictures
# go to OUT_DIR (default build/win64/screenshots/installer). Uses WINEPREFIX
# when set; otherwise prepares build/win64/wineprefix and stops its server.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN=$ROOT/build/win64/bin
VERSION=$(sed -n 's/.*kLibraryVersion = "\([^"]*\)".*/\1/p' "$ROOT/core/version/version.h")
SETUP=${1:-$ROOT/build/installer/QVJ2534-Setup-$VERSION.exe}
OUT=${2:-$ROOT/build/win64/screenshots/installer}
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
. "$(dirname "${BASH_SOURCE[0]}")/../support/wine_display.sh"
DESKTOP=640x480
ETAS='HKCU\Software\ETAS\General'

fail() { echo "installer_screenshots: $*" >&2; exit 1; }
for tool in Xvfb xdpyinfo import "$WINE" "$WINESERVER"; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done
[ -f "$SETUP" ] || fail "no setup program at $SETUP"
[ -f "$BIN/installer_pages.exe" ] || fail "$BIN/installer_pages.exe not built"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

XVFB_PID=""
RUN_PID=""
OWN_SERVER=""
WORK=$(mktemp -d)
cleanup() {
    local status=$?
    if [ -n "$RUN_PID" ] && kill -0 "$RUN_PID" 2>/dev/null; then
        kill -TERM -- "-$RUN_PID" 2>/dev/null || kill -TERM "$RUN_PID" 2>/dev/null || true
    fi
    "$WINE" reg delete "$ETAS" /v Language /f >/dev/null 2>&1 || true
    if [ -n "$OWN_SERVER" ]; then "$WINESERVER" -k >/dev/null 2>&1 || true; fi
    stop_xvfb
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# ---- an X server of our own on a free display
start_xvfb "$WORK" || fail "no X server could be started"

# ---- Wine
use_wine_prefix "$ROOT/build/win64/wineprefix"
# Chinese glyphs: the dialog fonts linked to WenQuanYi.
for face in Tahoma "Segoe UI" "Microsoft YaHei UI" "MS Shell Dlg"; do
    "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
        /v "$face" /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null 2>&1
done
# The Chinese pages ask for SimSun (by its Chinese name), which Chinese Windows
# has and Wine has not. The name reaches Wine as UTF-8 only in a UTF-8 locale.
for face in 宋体 SimSun; do
    LC_ALL=C.UTF-8 "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
        /v "$face" /t REG_SZ /d 'WenQuanYi Micro Hei' /f >/dev/null 2>&1
done

DIR="$WINEPREFIX/drive_c/Program Files/QUARVIS/J2534"
uninstall() {
    [ -f "$DIR/Uninstall.exe" ] || return 0
    "$WINE" "$DIR/Uninstall.exe" /S >/dev/null 2>&1 || fail "silent uninstall did not start"
    for _ in $(seq 1 600); do [ -e "$DIR" ] || return 0; sleep 0.1; done
    fail "the uninstaller did not finish within a minute"
}

take() {  # take NAME
    sleep 0.5  # let the page finish painting
    import -display "$DISPLAY" -window root -crop "$DESKTOP+0+0" +repage "$WORK/shot.png"
    mv "$WORK/shot.png" "$OUT/$1.png"
    rm -f "$OUT/$1.ready"
    : >"$OUT/$1.done"
    echo "screenshot: $OUT/$1.png"
}

walk() {  # walk PREFIX [SETUP ARGUMENT...]: the pages of one interactive install
    local prefix=$1 log="$WORK/$1.log" deadline=$((SECONDS + 300))
    shift
    (
        cd "$BIN"
        QVJ_SCREENSHOT_DIR=$("$WINE" winepath -w "$OUT" 2>/dev/null) exec setsid "$WINE" explorer \
            "/desktop=$prefix,$DESKTOP" installer_pages.exe "$("$WINE" winepath -w "$SETUP" 2>/dev/null)" \
            "$prefix" "$@" >"$log" 2>&1
    ) &
    RUN_PID=$!
    until grep -q "ended with" "$log" 2>/dev/null; do
        for ready in "$OUT"/*.ready; do
            [ -e "$ready" ] && take "$(basename "$ready" .ready)"
        done
        kill -0 "$RUN_PID" 2>/dev/null || { sleep 1; grep -q "ended with" "$log" || break; }
        [ $SECONDS -lt $deadline ] || { cat "$log" >&2; fail "$prefix: timed out"; }
        sleep 0.2
    done
    cat "$log"
    grep -q "$prefix ended with 0" "$log" || fail "$prefix: the setup did not run through its pages"
    wait "$RUN_PID" 2>/dev/null || true
    RUN_PID=""
    uninstall
}

rm -f "$OUT"/*.png "$OUT"/*.ready "$OUT"/*.done
uninstall
"$WINE" reg delete "$ETAS" /v Language /f >/dev/null 2>&1 || true
walk installer-en --language=en
"$WINE" reg add "$ETAS" /v Language /t REG_SZ /d chinese /f >/dev/null 2>&1
walk installer-zh
"$WINE" reg delete "$ETAS" /v Language /f >/dev/null 2>&1
rm -f "$OUT"/*.done
for lang in en zh; do
    for page in welcome finish; do
        [ -s "$OUT/installer-$lang-$page.png" ] || fail "installer-$lang-$page.png missing"
    done
done
echo "setup pages: 4 screenshots in $OUT"
