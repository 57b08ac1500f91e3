#!/usr/bin/env bash
# Stops every short road that writes the data folder (settings, profiles,
# stats, server list, instance create and clone, world import, .mrpack and
# CurseForge import, pack install, store install, mod update, world backup,
# Java install from both sources) dead at each of its file-system steps, one
# run per step, and checks what the next start's sweep leaves
# (tests/mods/crash_points_test.cpp with the crash shim preloaded into the
# road runner). Then the power-cut table (tests/mods/power_cut_test.cpp):
# each road's recorded file-system calls show every done step after its
# flush, and at each step the states a power cut can leave (unflushed data
# lost; unflushed renames lost too) are built and the next start run on them.
# A road's steps run side by side, each in a data folder and processes of its
# own, one per core (OLVANE_CRASH_JOBS=<n> for another number).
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
    "$build/tests/tests_mods" --gtest_filter='Roads/CrashPoints.*:Roads/PowerCut.*' --gtest_color=no
