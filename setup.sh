#!/usr/bin/env bash
# Set-up, build and run on a fresh Debian 12 machine.
#   ./setup.sh demo   builds what the demo runs (build/linux-release/bin), then the demo: a J2534
#                     client talking through the provider to the simulated adapter
#   ./setup.sh test   every suite: native (ASan/UBSan), the python-can interface, ThreadSanitizer,
#                     fuzzing, the Windows suite on x64 under Wine and on x86 under 32-bit Wine,
#                     and the Windows setup; each stage timed. Logs of stages that run in the
#                     background are kept in build/logs/ and printed when they end.
#   ./setup.sh installer [--qvapi DIR]
#                     both Windows builds, then build/installer/QVJ2534-Setup-<version>.exe
#                     (DIR: the adapter maker's x64/QVAPI.dll and x86/QVAPI.dll; default the simulated adapter)
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

PACKAGES=(cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev nlohmann-json3-dev libssl-dev
          g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 fonts-wine
          xvfb x11-utils fonts-wqy-microhei imagemagick clang-14 libclang-rt-14-dev nsis python3-can
          python3-pytest python3-venv python3-setuptools python3-wheel srecord)

install_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -ne 0 ]; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "Missing packages. Run as root:" >&2
            echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
            exit 1
        fi
        echo "== installing: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
    install_wine32
}

# 32-bit Wine runs the x86 build's tests. Where it cannot be had, or the
# kernel runs no 32-bit programs (IA-32 emulation off: "Exec format error"),
# the rest goes on with 64-bit Wine and the x86 suite is skipped, loudly.
install_wine32() {
    if ! wine32_installed && [ "$(id -u)" -eq 0 ]; then
        echo "== installing: wine32:i386"
        if ! dpkg --print-foreign-architectures | grep -qx i386; then dpkg --add-architecture i386; fi
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends wine32:i386 >/dev/null || true
    fi
    local why
    if ! wine32_installed; then
        why="wine32:i386 could not be installed$([ "$(id -u)" -ne 0 ] && echo " (not root)")"
    elif ! why=$("$WINE32" --version 2>&1 >/dev/null); then
        why="32-bit Wine is installed but does not run here (${why##*: }): this kernel runs no 32-bit programs"
    else
        return 0
    fi
    WINE32_MISSING=$why
    echo "== WARNING: $WINE32_MISSING; only 64-bit Wine: the Windows x86 suite will be SKIPPED" >&2
}

wine32_installed() {
    dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed" && [ -x "$WINE32" ]
}

build() {  # build <preset>
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$JOBS"
}

WINE=/usr/lib/wine/wine64
WINE32=/usr/lib/wine/wine
WINESERVER=/usr/lib/wine/wineserver
WINE32_MISSING=""
STARTED_PREFIXES=()
BACKGROUND=()  # "name:pid" of the jobs started by bg
LOGS=$ROOT/build/logs

stop_wine() {  # stop_wine [PREFIX...]: the servers of these prefixes, or of every prefix started here
    local p prefixes=("$@")
    [ $# -eq 0 ] && prefixes=("${STARTED_PREFIXES[@]}")
    for p in "${prefixes[@]}"; do
        [ -n "$p" ] && { WINEPREFIX=$p "$WINESERVER" -k >/dev/null 2>&1 || true; }
    done
    return 0
}

# A private Wine prefix in the build tree of a preset, with a persistent
# server: start_wine <preset> [loader]. Exports WINEPREFIX for what follows.
start_wine() {
    local prefix=$ROOT/build/$1/wineprefix loader=${2:-$WINE}
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    STARTED_PREFIXES+=("$prefix")
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        "$loader" wineboot --init >/dev/null 2>&1
        "$WINESERVER" -k >/dev/null 2>&1 || true
    fi
    "$WINESERVER" -p
    "$loader" wineboot >/dev/null 2>&1
}

# Every exit path: background jobs (each in its own process group) ended,
# every Wine server started here stopped.
cleanup() {
    local job
    for job in "${BACKGROUND[@]}"; do kill -- "-${job#*:}" 2>/dev/null || true; done
    for job in "${BACKGROUND[@]}"; do wait "${job#*:}" 2>/dev/null || true; done
    stop_wine
}
trap cleanup EXIT

# bg NAME COMMAND...: runs COMMAND in the background in a process group of
# its own, its output in build/logs/NAME.log.
bg() {
    local name=$1
    shift
    mkdir -p "$LOGS"
    setsid "$@" >"$LOGS/$name.log" 2>&1 </dev/null &
    BACKGROUND+=("$name:$!")
    echo "== [background] $name started; log: $LOGS/$name.log"
}

# wait_bg NAME: waits for the job, prints its log with each line marked, and
# fails the run when the job failed.
wait_bg() {
    local name=$1 job pid="" status=0 rest=()
    for job in "${BACKGROUND[@]}"; do
        if [ "${job%%:*}" = "$name" ]; then pid=${job#*:}; else rest+=("$job"); fi
    done
    wait "$pid" || status=$?
    BACKGROUND=("${rest[@]}")
    echo "== [background] $name ended with exit status $status; its log:"
    sed "s/^/[$name] /" "$LOGS/$name.log"
    if [ "$status" -ne 0 ]; then
        echo "== FAILED: $name (exit status $status; log in $LOGS/$name.log)" >&2
        exit 1
    fi
}

# The Windows suite of a build under Wine, in the prefix WINEPREFIX names.
# Wine now and then fails to start a process at all (no output, within
# milliseconds); what failed runs once more, and the first failure stays in
# the log above.
wine_suite() {  # wine_suite <preset>
    local started=$SECONDS
    if ! ctest --test-dir "build/$1" --output-on-failure -j 1; then
        echo "== $1: running the failed tests once more"
        ctest --test-dir "build/$1" --rerun-failed --output-on-failure -j 1
    fi
    echo "== $1 suite under Wine: $((SECONDS - started)) s"
}

# The python-can interface (python/): installed offline into a fresh virtual
# environment exactly as README says, then tested against an unsanitized
# provider and simulated adapter (a sanitizer build cannot be loaded into the
# interpreter). The tests run from build/ so they import the installed package.
run_python_tests() {
    cmake --preset linux-release >/dev/null
    cmake --build --preset linux-release -j "$JOBS" --target QVJ2534 QVAPI j2534 QVJ2534Config QVJ2534Bridge QVJ2534BridgeHost
    local venv=$ROOT/build/python-venv
    rm -rf "$venv"
    /usr/bin/python3 -m venv --system-site-packages "$venv"
    "$venv/bin/pip" install -q --no-index --no-build-isolation ./python
    rm -rf python/build python/*.egg-info
    # The tests' own instant two-port bench, not the built-in one every program of the user shares.
    (cd build && QVAPI_SIM_CONFIG="$ROOT/sim/benches/duo.json" QVJ2534_BIN="$ROOT/build/linux-release/bin" "$venv/bin/python" -m pytest -p no:cacheprovider "$ROOT/python/tests")
}

stage() {  # stage TITLE: says what comes and how the next `time` reports it
    echo "== $1"
    TIMEFORMAT="== took %0R s (user %0U s, system %0S s): $1"
}

# Two cores: stages that leave one idle share the machine with the next one.
# The fuzzers run one target at a time while win64 builds on the other core;
# the x64 Wine suite (one test at a time) runs beside the win32 build, then
# beside the x86 suite (one test at a time too, its own prefix and server),
# which goes on beside the setup's test. Each background job's log is printed
# whole when it ends, and its failure fails the run.
run_tests() {
    stage "native suite (AddressSanitizer + UndefinedBehaviorSanitizer)"
    time { build linux && ctest --test-dir build/linux --output-on-failure -j "$JOBS"; }

    stage "Python: the python-can interface j2534 with the Linux provider and the simulated adapter"
    time run_python_tests

    stage "ThreadSanitizer suite"
    time {
        build linux-tsan
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
            ctest --test-dir build/linux-tsan --output-on-failure -j "$JOBS"
    }

    stage "fuzzing (clang, libFuzzer): each target for a bounded time, beside the win64 build"
    time {
        bg build-win64 bash -c 'cmake --preset win64 >/dev/null && cmake --build --preset win64 -j 1'
        bash tests/fuzz/run_fuzzers.sh 30
        wait_bg build-win64
    }

    stage "Windows: the x64 suite under Wine, the x86 suite under 32-bit Wine, the setup's test"
    time {
        start_wine win64
        bg suite-win64 env WINEPREFIX="$ROOT/build/win64/wineprefix" bash "$ROOT/setup.sh" wine-suite win64
        stage "win32 build (with its tests) and the export checks, beside the x64 suite"
        time {
            cmake --preset win32 >/dev/null
            cmake --build --preset win32 -j 1
            bash tests/check_exports.sh build/win64/bin x86_64
            bash tests/check_exports.sh build/win32/bin i686
        }
        if [ -z "$WINE32_MISSING" ]; then
            start_wine win32 "$WINE32"
            bg suite-win32 env WINEPREFIX="$ROOT/build/win32/wineprefix" bash "$ROOT/setup.sh" wine-suite win32
        else
            echo "== WARNING: Windows x86 suite SKIPPED: $WINE32_MISSING" >&2
        fi
        wait_bg suite-win64
        stop_wine "$ROOT/build/win64/wineprefix"
        stage "Windows setup under Wine: install, registrations, uninstall; its pages in both languages"
        time {
            start_wine win64
            bash tests/installer/installer_test.sh
            bash tests/installer/installer_screenshots.sh
        }
        if [ -z "$WINE32_MISSING" ]; then wait_bg suite-win32; fi
        TIMEFORMAT="== took %0R s (user %0U s, system %0S s): the Windows stages together"
    }
    stop_wine
    echo "== all suites passed"
}

build_installer() {
    build win64
    build win32
    installer/build_installer.sh "$@"
}

# Only what the demo and README's first steps run: the client, the provider,
# the simulated adapter and the configuration program.
run_demo() {
    cmake --preset linux-release >/dev/null
    cmake --build --preset linux-release -j "$JOBS" --target j2534 QVJ2534 QVAPI QVJ2534Config QVJ2534BridgeHost
    ./build/linux-release/bin/j2534 demo
}

case "${1:-}" in
    demo) install_packages; run_demo ;;
    test) install_packages; run_tests ;;
    wine-suite) wine_suite "$2" ;;  # used by test: one Windows suite in the background
    installer) shift; install_packages; build_installer "$@" ;;
    *) echo "usage: $0 demo|test|installer [--qvapi DIR]" >&2; exit 2 ;;
esac
