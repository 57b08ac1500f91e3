#!/usr/bin/env bash
# Installs what is missing (the test toolchain too: scripts/packages-test.txt),
# builds with AddressSanitizer and UBSan, runs every test.
#   ./test.sh [ctest options]   the ASan/UBSan build (build/test) and all tests
#   ./test.sh --tsan            a ThreadSanitizer build (build/tsan) of the threaded tests
#                               (labels in OLVANE_TSAN_LABELS, default below)
# Each step's time is printed when it ends, and all of them at the end.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

mode=asan
if [ "${1:-}" = "--tsan" ]; then
    mode=tsan
    shift
fi

times=()
current=
step() {
    local t0=$SECONDS
    current=$1
    shift
    "$@"
    times+=("$current $((SECONDS - t0)) s")
    echo "test.sh ($mode): $current took $((SECONDS - t0)) s"
    current=
}
quiet() { "$@" >/dev/null; }
summary() {
    local all=
    [ ${#times[@]} -eq 0 ] || printf -v all '%s, ' "${times[@]}"
    echo "test.sh ($mode): ${all}total $SECONDS s${current:+ ($current failed)}"
}
trap summary EXIT

# The crash tables' roads are tests of their own, run side by side already,
# so each runs its steps two at a time.
export OLVANE_CRASH_JOBS=${OLVANE_CRASH_JOBS:-2}
parallel=(-j"$(nproc)")
# Timings of the longest tests, so that a fresh build folder starts them
# first; ctest keeps its own from then on.
seed_costs() {
    local costs=$1/Testing/Temporary/CTestCostData.txt
    [ -f "$costs" ] || { mkdir -p "$(dirname "$costs")" && cp "tests/ctest-costs-$mode.txt" "$costs"; }
}

step setup scripts/setup.sh --test
step "layer check" scripts/check-layers.sh

# Labels whose tests run threads against each other; a missing folder is skipped.
read -r -a tsan_labels <<<"${OLVANE_TSAN_LABELS:-platform core instances accounts online launch mods ui multiplayer app pages}"

if [ $mode = tsan ]; then
    step configure quiet cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOLVANE_TSAN=ON
    targets=()
    labels=()
    for label in "${tsan_labels[@]}"; do
        if ls tests/"$label"/*.cpp >/dev/null 2>&1; then
            targets+=("tests_$label")
            labels+=("$label")
        fi
    done
    step build cmake --build build/tsan --target "${targets[@]}"
    # Here the crash tables look for races in the roads' code, which each
    # table's whole first run already goes through: they stop at every third
    # step; the ASan run stops at every one.
    export OLVANE_CRASH_STRIDE=${OLVANE_CRASH_STRIDE:-3}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
    regex=$(IFS='|'; echo "^(${labels[*]})\$")
    seed_costs build/tsan
    step tests ctest --test-dir build/tsan --output-on-failure "${parallel[@]}" -L "$regex" "$@"
    exit 0
fi

step configure quiet cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOLVANE_SANITIZE=ON
step build cmake --build build/test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
seed_costs build/test
step tests ctest --test-dir build/test --output-on-failure "${parallel[@]}" "$@"
