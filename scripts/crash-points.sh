#!/usr/bin/env bash
# Stops every short road that writes the data folder (settings, profiles,
# stats, server list, instance create, world import, store install, mod
# update) dead at each of its file-system steps, one run per step, and checks
# what the next start's sweep leaves (tests/mods/crash_points_test.cpp with
# the crash shim preloaded into the road runner).
#
#   scripts/crash-points.sh [build folder] [road,road...]
#
# The build folder defaults to build/test (configured as the README says);
# every step of every road runs unless roads are named. Exit code 0 when
# every stop left the old or the new and the road ran again.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build/test}"
roads="${2:-}"
cmake --build "$build" -j4 --target tests_mods road-runner crash-shim
OLVANE_CRASH_STRIDE=1 OLVANE_CRASH_ROADS="$roads" \
    "$build/tests/tests_mods" --gtest_filter='CrashPoints.*' --gtest_color=no
