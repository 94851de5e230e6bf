#!/usr/bin/env bash
# Set-up, build and run on a fresh Debian 12 machine.
#   ./setup.sh demo   builds what the demo runs (build/linux-release/bin), then the demo: a J2534
#                     client talking through the provider to the simulated adapter
#   ./setup.sh test   every suite: native (ASan/UBSan), the python-can interface, ThreadSanitizer,
#                     Windows x64 under Wine, the 32-bit Windows build with a check of its exports,
#                     and the Windows setup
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
          python3-pytest python3-venv python3-setuptools python3-wheel)

install_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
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

build() {  # build <preset>
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$JOBS"
}

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

stop_wine() {
    if [ -n "${WINEPREFIX:-}" ]; then "$WINESERVER" -k >/dev/null 2>&1 || true; fi
}

# A private Wine prefix in the build tree with a persistent server.
start_wine() {
    export WINEPREFIX="$ROOT/build/win64/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    trap stop_wine EXIT
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        "$WINE" wineboot --init >/dev/null 2>&1
        "$WINESERVER" -k >/dev/null 2>&1 || true
    fi
    "$WINESERVER" -p
    "$WINE" wineboot >/dev/null 2>&1
}

# The python-can interface (python/): installed offline into a fresh virtual
# environment exactly as README says, then tested against an unsanitized
# provider and simulated adapter (a sanitizer build cannot be loaded into the
# interpreter). The tests run from build/ so they import the installed package.
run_python_tests() {
    echo "== Python: the python-can interface j2534 with the Linux provider and the simulated adapter"
    cmake --preset linux-release >/dev/null
    cmake --build --preset linux-release -j "$JOBS" --target QVJ2534 QVAPI j2534 QVJ2534Config
    local venv=$ROOT/build/python-venv
    rm -rf "$venv"
    /usr/bin/python3 -m venv --system-site-packages "$venv"
    "$venv/bin/pip" install -q --no-index --no-build-isolation ./python
    rm -rf python/build python/*.egg-info
    # The tests' own instant two-port bench, not the built-in one every program of the user shares.
    (cd build && QVAPI_SIM_CONFIG="$ROOT/sim/benches/duo.json" QVJ2534_BIN="$ROOT/build/linux-release/bin" "$venv/bin/python" -m pytest -p no:cacheprovider "$ROOT/python/tests")
}

run_tests() {
    echo "== native suite (AddressSanitizer + UndefinedBehaviorSanitizer)"
    build linux
    ctest --test-dir build/linux --output-on-failure -j "$JOBS"

    run_python_tests

    echo "== ThreadSanitizer suite"
    build linux-tsan
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        ctest --test-dir build/linux-tsan --output-on-failure -j "$JOBS"

    echo "== fuzzing (clang, libFuzzer): each target for a bounded time"
    bash tests/fuzz/run_fuzzers.sh 30

    echo "== Windows x64 suite under Wine"
    build win64
    start_wine
    # Wine now and then fails to start a process at all (no output, within
    # milliseconds); what failed runs once more, and the first failure stays
    # in the log above.
    if ! ctest --test-dir build/win64 --output-on-failure -j 1; then
        echo "== Windows x64: running the failed tests once more"
        ctest --test-dir build/win64 --rerun-failed --output-on-failure -j 1
    fi
    stop_wine

    echo "== Windows x86 build and its exports"
    build win32
    bash tests/check_exports.sh build/win32/bin i686

    echo "== Windows setup under Wine: install, registrations, uninstall; its pages in both languages"
    start_wine
    bash tests/installer/installer_test.sh
    bash tests/installer/installer_screenshots.sh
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
    cmake --build --preset linux-release -j "$JOBS" --target j2534 QVJ2534 QVAPI QVJ2534Config
    ./build/linux-release/bin/j2534 demo
}

case "${1:-}" in
    demo) install_packages; run_demo ;;
    test) install_packages; run_tests ;;
    installer) shift; install_packages; build_installer "$@" ;;
    *) echo "usage: $0 demo|test|installer [--qvapi DIR]" >&2; exit 2 ;;
esac
