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

# What the demo builds: the client, the provider, the simulated adapter and the
# configuration program (srecord: README's flash example makes its HEX file with srec_cat).
DEMO_PACKAGES=(cmake ninja-build g++ nlohmann-json3-dev libssl-dev srecord)
# What the suites add: GoogleTest and Google Benchmark, both mingw-w64 compilers, Wine with
# its display and fonts, clang for the fuzzers, NSIS for the setup, Python for python-can.
TEST_PACKAGES=(ccache googletest libgtest-dev libbenchmark-dev g++-mingw-w64-x86-64-posix
               g++-mingw-w64-i686-posix wine64 fonts-wine xvfb x11-utils fonts-wqy-microhei imagemagick
               clang-14 libclang-rt-14-dev nsis python3-can python3-pytest python3-venv python3-setuptools
               python3-wheel)

install_packages() {  # install_packages PACKAGE...: those not installed yet
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Run as root:" >&2
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    echo "== installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# 32-bit Wine runs the x86 build's tests. Where the kernel starts no 32-bit
# programs (IA-32 emulation off: "Exec format error"), every i386 program,
# Wine's 32-bit loader included, runs under qemu's user-mode emulation, and
# the 64-bit wineserver serves both. Where neither works, the rest goes on
# with 64-bit Wine and the x86 suite is skipped, loudly.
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
    elif "$WINE32" --version >/dev/null 2>&1; then
        return 0
    elif [ "$(id -u)" -ne 0 ]; then
        why="this kernel runs no 32-bit programs, and setting up their emulation needs root"
    elif ! why=$(emulate_i386) || ! why=$("$WINE32" --version 2>&1 >/dev/null); then
        why="32-bit Wine does not run here (${why##*: }): this kernel runs no 32-bit programs"
    else
        return 0
    fi
    WINE32_MISSING=$why
    echo "== WARNING: $WINE32_MISSING; only 64-bit Wine: the Windows x86 suite will be SKIPPED" >&2
}

# Registers qemu for i386 programs with binfmt_misc (flag F: the interpreter
# is opened now, so it also serves programs in other mount namespaces). qemu
# comes from bookworm-backports where it can: with Debian 12's own 7.2, each
# 32-bit Wine process spends about a minute of CPU starting (its search for
# free address space runs page by page), with 10.x a third of a second.
# Prints its failure, or says what it did in one line.
emulate_i386() {
    local binfmt=/proc/sys/fs/binfmt_misc qemu did=()
    if ! qemu=$(command -v qemu-i386) || ! qemu_is_quick "$qemu"; then
        if grep -q '^VERSION_CODENAME=bookworm' /etc/os-release 2>/dev/null &&
            ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d; then
            printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
                > /etc/apt/sources.list.d/bookworm-backports.sources
            apt-get update -qq >/dev/null 2>&1 || true
            did+=("bookworm-backports added to apt's sources")
        fi
        if DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
                -t bookworm-backports qemu-user >/dev/null 2>&1; then
            did+=("qemu-user $(qemu_version /usr/bin/qemu-i386) installed")
        elif DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
                qemu-user-static >/dev/null 2>&1; then
            did+=("qemu-user-static $(qemu_version /usr/bin/qemu-i386-static) installed (each 32-bit program takes about a minute to start)")
        else
            echo "neither qemu-user nor qemu-user-static could be installed"
            return 1
        fi
        qemu=$(command -v qemu-i386 || command -v qemu-i386-static)
    fi
    if [ ! -e "$binfmt/register" ]; then
        mount -t binfmt_misc binfmt_misc "$binfmt" || { echo "binfmt_misc cannot be mounted at $binfmt"; return 1; }
        did+=("binfmt_misc mounted")
    fi
    if [ ! -e "$binfmt/qemu-i386" ]; then
        local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
        local mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
        printf ':qemu-i386:M::%s:%s:%s:F' "$magic" "$mask" "$qemu" > "$binfmt/register" ||
            { echo "qemu-i386 cannot be registered with binfmt_misc"; return 1; }
        did+=("$qemu registered for i386 programs")
    else
        did+=("the i386 entry already registered kept ($(sed -n 's/^interpreter //p' "$binfmt/qemu-i386"))")
    fi
    echo "== 32-bit programs run under user-mode emulation: $(IFS=';'; echo "${did[*]}" | sed 's/;/; /g')" >&2
}

qemu_version() { "$1" --version 2>/dev/null | sed -n '1s/.*version \([0-9.]*\).*/\1/p'; }
qemu_is_quick() {  # qemu 8.1 and later find free address space by intervals, not page by page
    local v major minor
    v=$(qemu_version "$1"); major=${v%%.*}; minor=${v#*.}; minor=${minor%%.*}
    [ -n "$major" ] && { [ "$major" -gt 8 ] || { [ "$major" -eq 8 ] && [ "${minor:-0}" -ge 1 ]; }; }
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
# server: start_wine <preset>. Exports WINEPREFIX for what follows. The 64-bit
# loader makes it; where 32-bit Wine is installed the prefix serves both
# bitnesses, and its own start-up runs natively, not under emulation.
start_wine() {
    local prefix=$ROOT/build/$1/wineprefix
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    STARTED_PREFIXES+=("$prefix")
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        "$WINE" wineboot --init >/dev/null 2>&1
        "$WINESERVER" -k >/dev/null 2>&1 || true
    fi
    "$WINESERVER" -p
    "$WINE" wineboot >/dev/null 2>&1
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

# What runs only where 32-bit programs do: the x86 suite, then the x64 client
# reaching the x86 provider through the bitness bridge (needs the win64 build).
x86_suite() {
    wine_suite win32
    if [ -f build/win64/bin/j2534.exe ]; then
        bash tests/bridge/emulated_x86_check.sh
    else
        echo "== the x64 -> x86 bridge check needs the win64 build: not run (./setup.sh test runs it)"
    fi
}

# The python-can interface (python/): installed offline into a fresh virtual
# environment exactly as docs/python.md says, then tested against an unsanitized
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

# Two cores, and suites that spend most of their time waiting for the wire or
# for another process: while the native suite runs, the other builds go on
# beside it at the lowest priority; the x64 and x86 suites under Wine (one test,
# or one test program, at a time, each in its own prefix with its own server)
# run beside the ThreadSanitizer suite and the fuzzers. Each background job's
# log is printed whole when it ends, and its failure fails the run.
run_tests() {
    # First, so that the demo build of README's test (in the native suite)
    # finds the release build's objects in the compiler cache.
    stage "Python: the python-can interface j2534 with the Linux provider and the simulated adapter"
    time run_python_tests

    stage "native build (AddressSanitizer + UndefinedBehaviorSanitizer)"
    time build linux

    stage "native suite, beside the ThreadSanitizer, win64 and win32 builds"
    time {
        bg builds nice -n 19 bash "$ROOT/setup.sh" build linux-tsan win64 win32
        ctest --test-dir build/linux --output-on-failure -j "$JOBS"
        wait_bg builds
        bash tests/check_exports.sh build/win64/bin x86_64
        bash tests/check_exports.sh build/win32/bin i686
    }

    stage "ThreadSanitizer suite, beside the x64 suite under Wine and the x86 suite under 32-bit Wine"
    time {
        start_wine win64
        bg suite-win64 env WINEPREFIX="$ROOT/build/win64/wineprefix" bash "$ROOT/setup.sh" wine-suite win64
        if [ -z "$WINE32_MISSING" ]; then
            start_wine win32
            bg suite-win32 env WINEPREFIX="$ROOT/build/win32/wineprefix" bash "$ROOT/setup.sh" x86-suite
        else
            echo "== WARNING: Windows x86 suite SKIPPED: $WINE32_MISSING" >&2
        fi
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
            ctest --test-dir build/linux-tsan --output-on-failure -j "$JOBS"
    }

    stage "fuzzing (clang, libFuzzer): each target for a bounded time"
    time bash tests/fuzz/run_fuzzers.sh 30

    stage "Windows setup under Wine: install, registrations, uninstall; its pages in both languages"
    time {
        wait_bg suite-win64
        stop_wine "$ROOT/build/win64/wineprefix"
        start_wine win64
        bash tests/installer/installer_test.sh
        bash tests/installer/installer_screenshots.sh
    }
    if [ -z "$WINE32_MISSING" ]; then
        stage "the x86 suite under 32-bit Wine, when it is still running"
        time wait_bg suite-win32
    fi
    stop_wine
    echo "== all suites passed"
}

# The whole x86 suite: every test program of the win32 preset under 32-bit
# Wine, each started once with all its cases (tests/CMakeLists.txt).
run_x86_tests() {
    if [ -n "$WINE32_MISSING" ]; then
        echo "== FAILED: the x86 suite cannot run here: $WINE32_MISSING" >&2
        exit 1
    fi
    stage "win32 build (with its tests)"
    time { cmake --preset win32 >/dev/null && cmake --build --preset win32 -j "$JOBS"; }
    stage "the x86 suite under 32-bit Wine"
    time { start_wine win32 && WINEPREFIX="$ROOT/build/win32/wineprefix" x86_suite; }
    stop_wine
}

build_installer() {
    build win64
    build win32
    installer/build_installer.sh "$@"
}

# Only what the demo and README's first steps run: the client, the provider,
# the simulated adapter and the configuration program; neither tests nor
# benchmarks, so neither GoogleTest nor Google Benchmark is needed.
run_demo() {
    cmake --preset linux-release -DQVJ_BUILD_TESTS=OFF -DQVJ_BUILD_BENCH=OFF >/dev/null
    cmake --build --preset linux-release -j "$JOBS" --target j2534 QVJ2534 QVAPI QVJ2534Config QVJ2534BridgeHost
    ./build/linux-release/bin/j2534 demo
}

# Builds go through ccache where it is installed (the suites install it): its
# cache lies outside the tree, so every clone on this machine shares it.
# Paths below the tree are taken relative to it, so a clone elsewhere hits.
if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
    export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
fi

case "${1:-}" in
    demo) install_packages "${DEMO_PACKAGES[@]}"; run_demo ;;
    test) install_packages "${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}"; install_wine32; run_tests ;;
    test-x86) install_packages "${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}"; install_wine32; run_x86_tests ;;
    wine-suite) wine_suite "$2" ;;  # used by test: one Windows suite in the background
    x86-suite) x86_suite ;;         # used by test: the x86 suite in the background
    build) shift; for preset in "$@"; do build "$preset"; done ;;  # used by test: builds in the background
    installer) shift; install_packages "${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}"; build_installer "$@" ;;
    *) echo "usage: $0 demo|test|test-x86|installer [--qvapi DIR]" >&2; exit 2 ;;
esac
