#!/usr/bin/env bash
# Fetches the pinned icon font package with "npm pack" and unpacks it into the
# folder given (default: the user's cache). Does nothing when it is there.
# With --check it only says, by its exit code, whether it is there.
set -euo pipefail
version=0.460.0
check=0
if [ "${1:-}" = --check ]; then
    check=1
    shift
fi
dest=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/olvane/npm/lucide-static-$version}
[ -f "$dest/font/lucide.ttf" ] && [ -f "$dest/font/info.json" ] && exit 0
[ $check = 0 ] || exit 1
command -v npm >/dev/null || { echo "fetch-icons: npm is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && npm pack --silent "lucide-static@$version" >/dev/null); then
    echo "fetch-icons: npm pack lucide-static@$version failed (is the npm registry reachable?)" >&2
    exit 1
fi
mkdir -p "$dest"
tar -xzf "$work/lucide-static-$version.tgz" -C "$dest" --strip-components=1
[ -f "$dest/font/lucide.ttf" ]
