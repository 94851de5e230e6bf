# Shell helpers for the Windows programs' tests, sourced by the scripts that
# drive them under Wine: an X server of their own, and the test prefix.
# The caller sets WINE and WINESERVER and cleans up with stop_xvfb and, when
# OWN_SERVER is set, "$WINESERVER" -k.

# Starts Xvfb on a free display; sets XVFB_PID and exports DISPLAY. Its log
# goes to $1/xvfb.log. Fails when no server could be started.
start_xvfb() {
    local work=$1 n
    XVFB_PID=""
    for n in $(seq 90 189); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
        XVFB_PID=$!
        for _ in $(seq 1 100); do
            if xdpyinfo -display ":$n" >/dev/null 2>&1; then
                export DISPLAY=":$n"
                return 0
            fi
            kill -0 "$XVFB_PID" 2>/dev/null || break
            sleep 0.1
        done
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
        XVFB_PID=""
    done
    return 1
}

stop_xvfb() {
    if [ -n "${XVFB_PID:-}" ]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
    fi
}

# Uses the prefix in WINEPREFIX when set (a running server is left as it is);
# otherwise prepares $1 and starts its server, setting OWN_SERVER.
use_wine_prefix() {
    export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
    [ -n "${WINEPREFIX:-}" ] && return 0
    export WINEPREFIX=$1
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        "$WINE" wineboot --init >/dev/null 2>&1
        "$WINESERVER" -k >/dev/null 2>&1 || true
    fi
    if "$WINESERVER" -p >/dev/null 2>&1; then OWN_SERVER=1; fi
    "$WINE" wineboot >/dev/null 2>&1
}
