#!/usr/bin/env bash
# The Windows setup as a user and a J2534 application meet it, under Wine:
# silent install, the registrations in both registry views, a 64-bit and a
# 32-bit client that each find the provider of their bitness through the
# registry and drive it, j2534.exe from the installed folder and from the
# 32-bit build, QVJ2534Config --bridge for providers of one bitness with the
# applications of the other driving them through the bridge, files in use,
# upgrade, and an uninstall that leaves nothing behind but the user's own
# settings and other vendors' registrations. Where 32-bit Wine (wine32:i386) is
# missing or cannot run (a kernel without IA-32 emulation) the 32-bit clients
# are skipped, and the script says so.
#   installer_test.sh [SETUP]
# SETUP defaults to a fresh build by installer/build_installer.sh from
# build/win64/bin and build/win32/bin. Uses WINEPREFIX when set (a running
# persistent wineserver is kept); otherwise prepares build/win64/wineprefix
# and stops its server afterwards.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN64=$ROOT/build/win64/bin
BIN32=$ROOT/build/win32/bin
WINE=/usr/lib/wine/wine64
WINE32=/usr/lib/wine/wine
WINESERVER=/usr/lib/wine/wineserver
. "$(dirname "${BASH_SOURCE[0]}")/../support/wine_display.sh"
NAME="QUARVIS CAN/CAN FD (simulated adapter)"
KEY='HKLM\SOFTWARE\PassThruSupport.04.04\QUARVIS - CAN and CAN FD'
UNINST='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QVJ2534'
SETTINGS='HKCU\Software\QUARVIS\J2534'
DEVICE="J2534-2:51560A1C000123456789ABCD:1"  # port 1 of the simulated adapter
VERSION=$(sed -n 's/.*kLibraryVersion = "\([^"]*\)".*/\1/p' "$ROOT/core/version/version.h")

fail() { echo "installer_test: FAIL: $*" >&2; exit 1; }
step() { echo "== [${SECONDS}s] $*"; }

[ -f "$BIN64/find_provider.exe" ] || fail "$BIN64/find_provider.exe not built"
if [ $# -ge 1 ]; then SETUP=$1; else SETUP=$("$ROOT/installer/build_installer.sh" | tail -n 1); fi
[ -f "$SETUP" ] || fail "no setup program at $SETUP"

WORK=$(mktemp -d)
OWN_SERVER=""
holder=""
cleanup() {
    local status=$?
    if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
    if [ -n "$OWN_SERVER" ]; then "$WINESERVER" -k >/dev/null 2>&1 || true; fi
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
use_wine_prefix "$ROOT/build/win64/wineprefix"

PF="$WINEPREFIX/drive_c/Program Files"
DIR="$PF/QUARVIS/J2534"
WINDIR='C:\Program Files\QUARVIS\J2534'
OTHER="$WINEPREFIX/drive_c/Tools/QVJ2534"
OTHER_WIN='C:\Tools\QVJ2534'
MENU="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/QUARVIS J2534"
FILES=(x64/QVJ2534.dll x64/QVJ2534Endpoint.dll x64/QVJ2534Config.exe x64/j2534.exe x64/QVAPI.dll
       x64/QVJ2534Bridge.dll x64/QVJ2534BridgeHost.exe
       x86/QVJ25332.dll x86/QVAPI.dll x86/QVJ25332Bridge.dll x86/QVJ25332BridgeHost.exe
       Uninstall.exe x64/QVJ2534Uninstall.exe)
# Other vendors' providers, each registered for one bitness only.
ACME32='HKLM\SOFTWARE\PassThruSupport.04.04\Acme J2534'
ACME64='HKLM\SOFTWARE\PassThruSupport.04.04\Acme64 J2534'
BRIDGED32="$ACME32 (via bridge)"  # for 64-bit applications
BRIDGED64="$ACME64 (via bridge)"  # for 32-bit applications

wine_run() { "$WINE" "$@" 2>/dev/null | tr -d '\r'; return "${PIPESTATUS[0]}"; }
wine_run32() { "$WINE32" "$@" 2>/dev/null | tr -d '\r'; return "${PIPESTATUS[0]}"; }
# key VIEW KEY: every value of a key as "NAME<TAB>DATA" lines; fails when the key is absent.
key() {
    local out
    out=$(wine_run reg query "$2" "/reg:$1") || return 1
    sed -n 's/^    \(.*[^ ]\) \{4\}REG_[A-Z_]* \{4\}\(.*\)$/\1\t\2/p' <<<"$out"
}
# value VIEW KEY NAME: the data of one value; fails when it is absent.
value() {
    local values
    values=$(key "$1" "$2") || return 1
    awk -F '\t' -v n="$3" '$1 == n { print $2; found = 1 } END { exit !found }' <<<"$values"
}
expect_values() {  # expect_values VIEW KEY NAME=EXPECTED...
    local view=$1 k=$2 values pair name want got
    shift 2
    values=$(key "$view" "$k") || fail "$k is missing in the ${view}-bit view"
    for pair in "$@"; do
        name=${pair%%=*} want=${pair#*=}
        got=$(awk -F '\t' -v n="$name" '$1 == n { print $2; found = 1 } END { exit !found }' <<<"$values") ||
            fail "$name is missing in $k (${view}-bit view)"
        [ "$got" = "$want" ] || fail "$k $name (${view}-bit view) is \"$got\", expected \"$want\""
    done
}
expect_no_key() {  # expect_no_key VIEW KEY
    if wine_run reg query "$2" "/reg:$1" >/dev/null; then fail "$2 is left in the ${1}-bit view"; fi
}
install() {  # install [/D=...]: silent, synchronous
    local code=0
    "$WINE" "$SETUP" /S "$@" >/dev/null 2>&1 || code=$?
    [ "$code" -eq 0 ] || fail "silent install $* ended with $code"
}
uninstall() {  # uninstall DIR: the registered quiet uninstall; it returns when it is done
    local quiet code=0
    quiet=$(value 64 "$UNINST" QuietUninstallString) || fail "no QuietUninstallString"
    [ "$quiet" = "\"$(wine_win "$1")\\Uninstall.exe\" /S" ] || fail "QuietUninstallString is $quiet"
    "$WINE" "$1/Uninstall.exe" /S >/dev/null 2>&1 || code=$?
    [ "$code" -eq 0 ] || fail "silent uninstall of $1 ended with $code"
    [ ! -e "$1" ] || fail "the uninstall returned 0 and left $1: $(ls -R "$1" | head)"
    key 64 "$UNINST" >/dev/null && fail "the uninstall returned 0 and left $UNINST"
    return 0
}
wine_win() { case "$1" in "$DIR") echo "$WINDIR" ;; "$OTHER") echo "$OTHER_WIN" ;; esac; }
# vendor VIEW KEY NAME LIBRARY: another vendor's registration for one bitness.
vendor() {
    wine_run reg add "$2" /v Name /d "$3" /f "/reg:$1" >/dev/null
    wine_run reg add "$2" /v Vendor /d Acme /f "/reg:$1" >/dev/null
    wine_run reg add "$2" /v FunctionLibrary /d "$4" /f "/reg:$1" >/dev/null
    wine_run reg add "$2" /v ProtocolsSupported /d "CAN, ISO15765" /f "/reg:$1" >/dev/null
    wine_run reg add "$2" /v CAN /t REG_DWORD /d 1 /f "/reg:$1" >/dev/null
}
# The other vendors' keys, and the root the uninstaller left for them when
# nothing else is in it.
remove_vendors() {
    wine_run reg delete "$ACME32" /f /reg:32 >/dev/null || true
    wine_run reg delete "$ACME64" /f /reg:64 >/dev/null || true
    local view
    for view in 64 32; do
        if ! wine_run reg query 'HKLM\SOFTWARE\PassThruSupport.04.04' "/reg:$view" | grep -q 'PassThruSupport.04.04\\'; then
            wine_run reg delete 'HKLM\SOFTWARE\PassThruSupport.04.04' /f "/reg:$view" >/dev/null || true
        fi
    done
}
config() {  # config ARGS...: QVJ2534Config.exe of the installation; its output
    (cd "$DIR/x64" && wine_run ./QVJ2534Config.exe "$@")
}
expect_clean() {
    for d in "$DIR" "$PF/QUARVIS" "$OTHER" "$MENU"; do [ ! -e "$d" ] || fail "$d is left: $(ls -R "$d" | head)"; done
    for view in 64 32; do
        expect_no_key "$view" 'HKLM\SOFTWARE\PassThruSupport.04.04'
    done
    expect_no_key 64 "$UNINST"
    [ "$(wine_run reg query "$SETTINGS")" = "$SETTINGS_BEFORE" ] || fail "the settings under $SETTINGS changed"
}
expect_registered() {  # expect_registered WINDOWS_DIR
    local view arch lib flags=()
    for p in CAN ISO15765 CAN_PS ISO15765_PS CAN_FD_PS ISO15765_FD_PS GM_CAN_FD GM_ISO15765_FD; do flags+=("$p=0x1"); done
    for view in 64 32; do
        if [ "$view" = 64 ]; then arch=x64 lib=QVJ2534.dll; else arch=x86 lib=QVJ25332.dll; fi
        expect_values "$view" "$KEY" "Name=$NAME" Vendor=QUARVIS "FunctionLibrary=$1\\$arch\\$lib" \
            "ConfigApplication=$1\\x64\\QVJ2534Config.exe" APIVersion=04.04 "ProductVersion=$VERSION" \
            "ProtocolsSupported=CAN, ISO15765, CAN_PS, ISO15765_PS, CAN_FD_PS, ISO15765_FD_PS, GM_CAN_FD, GM_ISO15765_FD" \
            "${flags[@]}"
    done
    expect_values 64 "$UNINST" "DisplayName=QUARVIS J2534" "DisplayVersion=$VERSION" Publisher=QUARVIS \
        "InstallLocation=$1" "UninstallString=\"$1\\Uninstall.exe\"" "QuietUninstallString=\"$1\\Uninstall.exe\" /S"
}
ctimes() { (cd "$1" && stat -c '%n %Z %s' "${FILES[@]}"); }

step "a clean prefix"
for d in "$DIR" "$OTHER"; do
    [ -f "$d/Uninstall.exe" ] && { echo "removing an installation left by an earlier run"; uninstall "$d"; }
done
remove_vendors  # left by an earlier run that failed
# The user's own settings, which the setup must never touch.
wine_run reg add "$SETTINGS" /v FileLogEnabled /t REG_DWORD /d 1 /f >/dev/null
wine_run reg add "$SETTINGS" /v TraceEnabled /t REG_DWORD /d 0 /f >/dev/null
SETTINGS_BEFORE=$(wine_run reg query "$SETTINGS")
expect_clean

step "silent install: $(basename "$SETUP")"
install
for f in "${FILES[@]}"; do [ -f "$DIR/$f" ] || fail "$DIR/$f was not installed"; done
for f in QVJ2534.dll QVJ2534Endpoint.dll QVJ2534Config.exe j2534.exe QVAPI.dll; do
    cmp -s "$DIR/x64/$f" "$BIN64/$f" || fail "$DIR/x64/$f is not the win64 build's"
done
[ -f "$MENU/QVJ2534 Configuration.lnk" ] || fail "no Start menu entry in $MENU"

step "the registrations in both views (reg query /reg:64 and /reg:32)"
expect_registered "$WINDIR"
wine_run reg query "$KEY" /reg:64
wine_run reg query "$KEY" /reg:32 | sed -n '/FunctionLibrary/p'

step "the 32-bit half, by content"
for f in x86/QVJ25332.dll x86/QVAPI.dll; do
    format=$(x86_64-w64-mingw32-objdump -f "$DIR/$f" | sed -n 's/.*file format //p')
    [ "$format" = pei-i386 ] || fail "$DIR/$f is $format, expected pei-i386 (i386)"
done
bash "$ROOT/tests/check_exports.sh" "$DIR/x86" i686
lib32=$(value 32 "$KEY" FunctionLibrary)
[ "$lib32" = "$WINDIR\\x86\\QVJ25332.dll" ] || fail "32-bit FunctionLibrary is $lib32"
cmp -s "$DIR/x86/QVJ25332.dll" "$ROOT/build/win32/bin/QVJ25332.dll" || fail "x86/QVJ25332.dll is not the win32 build's"

step "a 64-bit application finds the provider by its registered Name and talks to the ECU"
out=$(wine_run "$BIN64/find_provider.exe" "$NAME" "$DEVICE") || { echo "$out"; fail "find_provider failed"; }
echo "$out"
grep -qxF "loading $WINDIR\\x64\\QVJ2534.dll" <<<"$out" || fail "find_provider did not load the registered library"
grep -qxF "library version: $VERSION" <<<"$out" || fail "the provider reports another version than ProductVersion $VERSION"
grep -q "^uds <- 62 F1 90, VIN " <<<"$out" || fail "the 64-bit client got no UDS answer"

if wine32_why=$("$WINE32" --version 2>&1 >/dev/null); then
    [ -f "$BIN32/find_provider.exe" ] || fail "$BIN32/find_provider.exe not built"
    step "a 32-bit application finds the provider through the 32-bit view (WOW6432Node) and talks to the ECU"
    out=$(wine_run32 "$BIN32/find_provider.exe" "$NAME" "$DEVICE") || { echo "$out"; fail "32-bit find_provider failed"; }
    echo "$out"
    grep -qxF "loading $WINDIR\\x86\\QVJ25332.dll" <<<"$out" ||
        fail "the 32-bit client did not load the 32-bit registration's library"
    grep -qxF "library version: $VERSION" <<<"$out" || fail "QVJ25332.dll reports another version than $VERSION"
    grep -q "^uds <- 62 F1 90, VIN " <<<"$out" || fail "the 32-bit client got no UDS answer"

    step "j2534.exe providers and --provider \"$NAME\" uds, from the 32-bit build"
    out=$(cd "$BIN32" && wine_run32 ./j2534.exe providers) || fail "32-bit j2534 providers failed"
    echo "$out"
    grep -qxF "32-bit  $NAME" <<<"$out" || fail "32-bit j2534 providers does not list the 32-bit registration"
    grep -qxF "        library  $WINDIR\\x86\\QVJ25332.dll" <<<"$out" || fail "32-bit j2534 providers lacks the 32-bit library"
    grep -qxF "This j2534 is 32-bit: --provider \"NAME\" loads a registration by its name, a 64-bit one" <<<"$out" ||
        fail "32-bit j2534 providers does not say it is 32-bit"
    out=$(cd "$BIN32" && wine_run32 ./j2534.exe --provider "$NAME" --device "${DEVICE#J2534-2:}" uds 22 F1 90) ||
        { echo "$out"; fail "32-bit j2534 --provider \"$NAME\" uds 22 F1 90 failed"; }
    echo "$out"
    grep -q "62 F1 90" <<<"$out" || fail "32-bit j2534 uds through the registered name got no answer"
else
    echo "== WARNING: 32-bit Wine ($WINE32, package wine32:i386) does not run here (${wine32_why##*: }):" \
        "the 32-bit clients are NOT tested" >&2
fi

step "j2534.exe providers and --provider \"$NAME\" demo, from the installed folder"
out=$(cd "$DIR/x64" && wine_run ./j2534.exe providers) || fail "j2534 providers failed"
echo "$out"
grep -qxF "64-bit  $NAME" <<<"$out" || fail "j2534 providers does not list the 64-bit registration"
grep -qxF "32-bit  $NAME" <<<"$out" || fail "j2534 providers does not list the 32-bit registration"
grep -qxF "        library  $WINDIR\\x86\\QVJ25332.dll" <<<"$out" || fail "j2534 providers lacks the 32-bit library"
(cd "$DIR/x64" && wine_run ./j2534.exe --provider "$NAME" demo) >"$WORK/demo.log" ||
    { cat "$WORK/demo.log"; fail "j2534 --provider \"$NAME\" demo failed"; }
tail -n 3 "$WORK/demo.log"

step "QVJ2534Config --bridge: other vendors' providers of one bitness, for the other through the bridge"
vendor 32 "$ACME32" "Acme J2534" "$WINDIR\\x86\\QVJ25332.dll"
vendor 64 "$ACME64" "Acme64 J2534" "$WINDIR\\x64\\QVJ2534.dll"
vendor32_before=$(key 32 "$ACME32")
vendor64_before=$(key 64 "$ACME64")
out=$(config --bridge "Acme J2534") || { echo "$out"; fail "--bridge \"Acme J2534\" failed"; }
echo "$out"
grep -qF "registered \"Acme J2534 (via bridge)\" for 64-bit applications" <<<"$out" || fail "--bridge said: $out"
out=$(config --bridge "Acme64 J2534") || { echo "$out"; fail "--bridge \"Acme64 J2534\" failed"; }
echo "$out"
out=$(config --bridge "Acme J2534") || { echo "$out"; fail "--bridge \"Acme J2534\" again failed"; }
expect_values 64 "$BRIDGED32" "Name=Acme J2534 (via bridge)" Vendor=Acme \
    "FunctionLibrary=$WINDIR\\x64\\QVJ2534Bridge-Acme J2534.dll" "BridgedFunctionLibrary=$WINDIR\\x86\\QVJ25332.dll" \
    "ProtocolsSupported=CAN, ISO15765" CAN=0x1
expect_values 32 "$BRIDGED64" "Name=Acme64 J2534 (via bridge)" \
    "FunctionLibrary=$WINDIR\\x86\\QVJ25332Bridge-Acme64 J2534.dll" "BridgedFunctionLibrary=$WINDIR\\x64\\QVJ2534.dll"
cmp -s "$DIR/x64/QVJ2534Bridge-Acme J2534.dll" "$DIR/x64/QVJ2534Bridge.dll" || fail "the 64-bit copy is not the bridge DLL"
cmp -s "$DIR/x86/QVJ25332Bridge-Acme64 J2534.dll" "$DIR/x86/QVJ25332Bridge.dll" || fail "the 32-bit copy is not the bridge DLL"
expect_no_key 32 "$BRIDGED32"
expect_no_key 64 "$BRIDGED64"
expect_no_key 64 "$ACME32"
expect_no_key 32 "$ACME64"
[ "$(key 32 "$ACME32")" = "$vendor32_before" ] || fail "the vendor's own key $ACME32 changed"
[ "$(key 64 "$ACME64")" = "$vendor64_before" ] || fail "the vendor's own key $ACME64 changed"
for refusal in "1:--bridge:$NAME:registered for 32- and 64-bit applications already" \
               "1:--bridge:Nobody:no provider is registered as \"Nobody\"" \
               "1:--unbridge:Acme J2534 (via bridge) (via bridge):no provider is registered as" \
               "2:--bridge::needs the name of a registered provider"; do
    IFS=: read -r want option name text <<<"$refusal"
    code=0
    if [ -n "$name" ]; then out=$(config "$option" "$name") || code=$?; else out=$(config "$option") || code=$?; fi
    [ "$code" = "$want" ] || fail "$option \"$name\" ended with $code, expected $want: $out"
    grep -qF "$text" <<<"$out" || fail "$option \"$name\" said: $out"
done
out=$(cd "$DIR/x64" && wine_run ./j2534.exe providers) || fail "j2534 providers failed"
grep -qxF "64-bit  Acme J2534 (via bridge)" <<<"$out" || fail "j2534 providers does not list the bridged registration: $out"
grep -qxF "        bridges  $WINDIR\\x86\\QVJ25332.dll" <<<"$out" || fail "j2534 providers does not say what it bridges: $out"

if wine32_why=$("$WINE32" --version 2>&1 >/dev/null); then
    step "a 64-bit application through \"Acme J2534 (via bridge)\": the x86 host, under emulation here"
    out=$(wine_run "$BIN64/find_provider.exe" "Acme J2534 (via bridge)" "$DEVICE") ||
        { echo "$out"; fail "find_provider through the 64-bit bridge DLL failed"; }
    echo "$out"
    grep -qxF "loading $WINDIR\\x64\\QVJ2534Bridge-Acme J2534.dll" <<<"$out" || fail "find_provider did not load the copy"
    grep -q "^uds <- 62 F1 90, VIN " <<<"$out" || fail "no UDS answer through the 64-bit bridge DLL"
    step "a 32-bit application through \"Acme64 J2534 (via bridge)\": the x64 host"
    out=$(wine_run32 "$BIN32/find_provider.exe" "Acme64 J2534 (via bridge)" "$DEVICE") ||
        { echo "$out"; fail "32-bit find_provider through the 32-bit bridge DLL failed"; }
    echo "$out"
    grep -qxF "loading $WINDIR\\x86\\QVJ25332Bridge-Acme64 J2534.dll" <<<"$out" || fail "find_provider did not load the copy"
    grep -q "^uds <- 62 F1 90, VIN " <<<"$out" || fail "no UDS answer through the 32-bit bridge DLL"
else
    echo "== WARNING: 32-bit Wine does not run here: the bridged registrations are NOT driven" >&2
fi

step "QVJ2534Config --unbridge removes the registration and its copy, and nothing of the vendor's"
out=$(config --unbridge "Acme J2534") || { echo "$out"; fail "--unbridge failed"; }
echo "$out"
expect_no_key 64 "$BRIDGED32"
[ ! -e "$DIR/x64/QVJ2534Bridge-Acme J2534.dll" ] || fail "--unbridge left the copy of the DLL"
[ "$(key 32 "$ACME32")" = "$vendor32_before" ] || fail "--unbridge changed the vendor's own key"
config --bridge "Acme J2534" >/dev/null || fail "--bridge after --unbridge failed"

step "silent uninstall leaves no file and no key but the other vendors', and the user's settings"
uninstall "$DIR"
expect_no_key 64 "$BRIDGED32"
expect_no_key 32 "$BRIDGED64"
[ "$(key 32 "$ACME32")" = "$vendor32_before" ] || fail "the uninstall changed the vendor's own key $ACME32"
[ "$(key 64 "$ACME64")" = "$vendor64_before" ] || fail "the uninstall changed the vendor's own key $ACME64"
remove_vendors
expect_clean

step "upgrade: install twice (a bridged registration keeps a copy of the new DLL), then move to another folder"
install
vendor 32 "$ACME32" "Acme J2534" "$WINDIR\\x86\\QVJ25332.dll"
config --bridge "Acme J2534" >/dev/null || fail "--bridge before the upgrade failed"
printf 'an older bridge DLL' >"$DIR/x64/QVJ2534Bridge-Acme J2534.dll"
install
expect_registered "$WINDIR"
expect_values 64 "$BRIDGED32" "FunctionLibrary=$WINDIR\\x64\\QVJ2534Bridge-Acme J2534.dll"
cmp -s "$DIR/x64/QVJ2534Bridge-Acme J2534.dll" "$DIR/x64/QVJ2534Bridge.dll" || fail "the upgrade left the older copy"
install "/D=$OTHER_WIN"
[ ! -e "$DIR" ] || fail "the earlier folder $DIR is left after moving the installation"
expect_no_key 64 "$BRIDGED32"  # it named a file of the earlier folder
wine_run reg delete "$ACME32" /f /reg:32 >/dev/null
for f in "${FILES[@]}"; do [ -f "$OTHER/$f" ] || fail "$OTHER/$f was not installed"; done
expect_registered "$OTHER_WIN"

step "j2534.exe running from the installed folder: Uninstall.exe /S says 3 and removes nothing"
before=$(ctimes "$OTHER")
(cd "$OTHER/x64" && exec "$WINE" ./j2534.exe --device 0 dump --seconds 15) >"$WORK/dump.log" 2>&1 &
holder=$!
for _ in $(seq 1 300); do grep -q "dumping" "$WORK/dump.log" && break; sleep 0.1; done
grep -q "dumping" "$WORK/dump.log" || { cat "$WORK/dump.log"; fail "j2534.exe dump did not start"; }
code=0
"$WINE" "$OTHER/Uninstall.exe" /S >/dev/null 2>&1 || code=$?
[ "$code" -eq 3 ] || fail "Uninstall.exe /S with j2534.exe running ended with $code, expected 3"
wait "$holder" || { holder=""; cat "$WORK/dump.log"; fail "j2534.exe dump failed"; }
holder=""
[ "$(ctimes "$OTHER")" = "$before" ] || fail "files were changed although j2534.exe was running"
expect_registered "$OTHER_WIN"

step "a DLL held by a running application: setup and uninstall refuse and change nothing"
release="$WORK/release"
release_win=$(wine_run winepath -w "$release")
"$WINE" "$BIN64/find_provider.exe" "$NAME" "$DEVICE" --hold "$release_win" >"$WORK/hold.log" 2>&1 &
holder=$!
for _ in $(seq 1 300); do grep -q "^holding" "$WORK/hold.log" && break; sleep 0.1; done
grep -q "^holding" "$WORK/hold.log" || { kill "$holder" 2>/dev/null; cat "$WORK/hold.log"; fail "the holding client did not start"; }
code=0
"$WINE" "$SETUP" /S >/dev/null 2>&1 || code=$?
[ "$code" -eq 3 ] || fail "install over a DLL in use ended with $code, expected 3"
code=0
"$WINE" "$OTHER/Uninstall.exe" /S >/dev/null 2>&1 || code=$?
[ "$code" -eq 3 ] || fail "uninstall with a DLL in use ended with $code, expected 3"
: >"$release"
wait "$holder" || { holder=""; cat "$WORK/hold.log"; fail "the holding client failed"; }
holder=""
[ "$(ctimes "$OTHER")" = "$before" ] || fail "files were changed although one was in use"
expect_registered "$OTHER_WIN"

step "one silent uninstall after the upgrades: clean"
uninstall "$OTHER"
expect_clean
echo "== installer test passed"
