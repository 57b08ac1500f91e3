#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs every test.
#   ./test.sh [ctest options]   the ASan/UBSan build (build/test) and all tests
#   ./test.sh --tsan            a ThreadSanitizer build (build/tsan) of the threaded tests
#                               (labels in OLVANE_TSAN_LABELS, default "core multiplayer")
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/setup.sh
scripts/check-layers.sh

# Labels whose tests run threads against each other; a missing folder is skipped.
# app joins (OLVANE_TSAN_LABELS="core multiplayer app") once its
# ThreadSanitizer run is clean.
read -r -a tsan_labels <<<"${OLVANE_TSAN_LABELS:-core multiplayer}"

if [ "${1:-}" = "--tsan" ]; then
    shift
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOLVANE_TSAN=ON >/dev/null
    targets=()
    labels=()
    for label in "${tsan_labels[@]}"; do
        if ls tests/"$label"/*.cpp >/dev/null 2>&1; then
            targets+=("tests_$label")
            labels+=("$label")
        fi
    done
    cmake --build build/tsan --target "${targets[@]}"
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
    regex=$(IFS='|'; echo "^(${labels[*]})\$")
    ctest --test-dir build/tsan --output-on-failure -j"$(nproc)" -L "$regex" "$@"
    exit 0
fi

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOLVANE_SANITIZE=ON >/dev/null
cmake --build build/test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/test --output-on-failure -j"$(nproc)" "$@"
