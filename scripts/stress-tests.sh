#!/usr/bin/env bash
# Runs the tests over and over while every CPU is kept busy by stress-ng, to
# find the tests that bet on timing. Stops at a test's first failure.
#   scripts/stress-tests.sh [-r N] [-j N] [--tsan] [label ...] [-- ctest options]
#     -r N     runs of each test, until one fails (default 3)
#     -j N     tests at once (default: the number of CPUs)
#     --tsan   the ThreadSanitizer build (build/tsan) instead of build/test
#     label    the CTest labels to run (default: every test)
#     -- ...   passed on to ctest, e.g. -- -R FramePacing
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

repeat=3
jobs=$(nproc)
tsan=0
labels=()
while [ $# -gt 0 ]; do
    case "$1" in
        -r) repeat=$2; shift 2 ;;
        -r*) repeat=${1#-r}; shift ;;
        -j) jobs=$2; shift 2 ;;
        -j*) jobs=${1#-j}; shift ;;
        --tsan) tsan=1; shift ;;
        -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
        --) shift; break ;;
        -*) echo "stress-tests: unknown option $1" >&2; exit 2 ;;
        *) labels+=("$1"); shift ;;
    esac
done

scripts/setup.sh --test
if [ $tsan = 1 ]; then
    build=build/tsan
    cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOLVANE_TSAN=ON >/dev/null
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
else
    build=build/test
    cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOLVANE_SANITIZE=ON >/dev/null
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi

# Build before the load starts; only the labels' test programs when labels are given.
targets=()
for label in "${labels[@]}"; do targets+=("tests_$label"); done
cmake --build $build ${targets[@]:+--target "${targets[@]}"}

filter=()
if [ ${#labels[@]} -gt 0 ]; then
    filter=(-L "^($(IFS='|'; echo "${labels[*]}"))\$")
fi

# One busy worker per CPU for as long as the tests run.
stress-ng --cpu "$(nproc)" --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null || true' EXIT

start=$SECONDS
status=0
ctest --test-dir $build --output-on-failure -j"$jobs" --repeat until-fail:"$repeat" ${filter[@]:+"${filter[@]}"} "$@" || status=$?
echo "stress-tests: $repeat runs of each test under load: $([ $status = 0 ] && echo passed || echo FAILED)" \
     "in $((SECONDS - start)) s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
exit $status
