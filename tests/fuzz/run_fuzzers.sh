#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer into build/fuzz and runs
# each for a bounded time from its seed corpus. Fails on any crash, leak or
# broken invariant; the input that found it is left in build/fuzz/findings/.
#   tests/fuzz/run_fuzzers.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
SECONDS_EACH=${1:-30}
case "$SECONDS_EACH" in ''|*[!0-9]*) echo "run_fuzzers.sh: seconds \"$SECONDS_EACH\" is not a whole number" >&2; exit 2 ;; esac
BUILD=$ROOT/build/fuzz
CLANG=${CLANG:-clang-14}
CLANGXX=${CLANGXX:-clang++-14}
TARGETS=(selection bench_config native_record config_list endpoint_lists)

for tool in "$CLANG" "$CLANGXX"; do
    command -v "$tool" >/dev/null || { echo "run_fuzzers.sh: $tool not found (install clang and libclang-rt-14-dev)" >&2; exit 2; }
done

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$CLANG" -DCMAKE_CXX_COMPILER="$CLANGXX" \
    -DQVJ_SANITIZE="address;undefined" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target isotp_fuzz_engine $(printf 'fuzz_%s ' "${TARGETS[@]}")

mkdir -p "$BUILD/findings"
failed=()
run() {  # run <name> <binary> <seed folder or "">
    local name=$1 binary=$2 seeds=$3 work=$BUILD/corpus/$1
    mkdir -p "$work"
    echo "== fuzzing $name for ${SECONDS_EACH} s"
    # The working corpus grows in build/; the seeds in the repository stay as they are.
    if ! "$binary" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$BUILD/findings/$name-" "$work" ${seeds:+"$seeds"} >"$BUILD/$name.log" 2>&1; then
        failed+=("$name")
        tail -n 60 "$BUILD/$name.log"
    fi
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$BUILD/$name.log" | sed "s/^/  $name /" || true
}
for t in "${TARGETS[@]}"; do run "$t" "$BUILD/bin/fuzz_$t" "$ROOT/tests/fuzz/corpus/$t"; done
run isotp_engine "$BUILD/bin/isotp_fuzz_engine" ""

if [ ${#failed[@]} -ne 0 ]; then
    echo "run_fuzzers.sh: failed: ${failed[*]} (inputs in $BUILD/findings/)" >&2
    exit 1
fi
echo "run_fuzzers.sh: all targets ran without a finding"
