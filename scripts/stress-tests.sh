#!/usr/bin/env bash
# Runs the tests over and over beside stress-ng, which keeps at least 16 busy
# workers (a load of 16 or more, whatever the number of CPUs), to find the
# tests that bet on timing. Every run goes through every test; each failure is
# printed as it comes, and all of them, with the runs they failed in, at the end.
#   scripts/stress-tests.sh [-r N] [-j N] [-l N] [--tsan] [label ...] [-- ctest options]
#     -r N     runs of the whole selection (default 3)
#     -j N     tests at once (default: the number of CPUs)
#     -l N     stress-ng's busy workers (default: 16, or the number of CPUs if more)
#     --tsan   the ThreadSanitizer build (build/tsan) instead of build/test
#     label    the CTest labels to run (default: every test)
#     -- ...   passed on to ctest, e.g. -- -R FramePacing
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

repeat=3
jobs=$(nproc)
hogs=$(( $(nproc) > 16 ? $(nproc) : 16 ))
tsan=0
labels=()
while [ $# -gt 0 ]; do
    case "$1" in
        -r) repeat=$2; shift 2 ;;
        -r*) repeat=${1#-r}; shift ;;
        -j) jobs=$2; shift 2 ;;
        -j*) jobs=${1#-j}; shift ;;
        -l) hogs=$2; shift 2 ;;
        -l*) hogs=${1#-l}; shift ;;
        --tsan) tsan=1; shift ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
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

# The load for as long as the tests run.
stress-ng --cpu "$hogs" --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null || true' EXIT

start=$SECONDS
failures=()
for run in $(seq 1 "$repeat"); do
    status=0
    ctest --test-dir $build --output-on-failure -j"$jobs" ${filter[@]:+"${filter[@]}"} "$@" || status=$?
    failed=$build/Testing/Temporary/LastTestsFailed.log
    if [ $status != 0 ]; then
        if [ -s "$failed" ]; then
            while IFS= read -r line; do
                failures+=("run $run: ${line#*:}")
                echo "stress-tests: run $run of $repeat: FAILED ${line#*:}"
            done <"$failed"
        else
            failures+=("run $run: ctest failed ($status) without a failed test")
        fi
    fi
    echo "stress-tests: run $run of $repeat done at $((SECONDS - start)) s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
done
echo "stress-tests: $repeat runs beside $hogs busy workers took $((SECONDS - start)) s:" \
     "$([ ${#failures[@]} = 0 ] && echo "every test passed" || echo "${#failures[@]} failures")"
for f in ${failures[@]+"${failures[@]}"}; do echo "  $f"; done
[ ${#failures[@]} = 0 ]
