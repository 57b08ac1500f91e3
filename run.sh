#!/usr/bin/env bash
# Installs what building and running the launcher need (scripts/packages.txt),
# builds the launcher alone (Release, no tests) and starts it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVANE_TESTS=OFF >/dev/null
cmake --build build/release --target olvane
exec build/release/src/olvane "$@"
