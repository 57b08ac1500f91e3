#!/usr/bin/env bash
# Installs the Debian packages that are missing, then fetches the icon font.
#   scripts/setup.sh          what building and running the launcher needs (packages.txt)
#   scripts/setup.sh --test   that and the test toolchain (packages-test.txt)
# Safe to run again: does nothing when everything is present. Services that a
# package starts on install (nginx) are neither started nor enabled: the tests
# and benchmarks start their own servers.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lists=("$here/packages.txt")
case "${1:-}" in
    "") ;;
    --test) lists+=("$here/packages-test.txt") ;;
    *) echo "setup: unknown option $1 (scripts/setup.sh [--test])" >&2; exit 2 ;;
esac

# the service each such package would start at once and at every boot
declare -A service_of=([nginx-light]=nginx)

missing=()
while read -r pkg; do
    pkg=${pkg%%#*}; pkg=${pkg//[[:space:]]/}
    [ -n "$pkg" ] || continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
    fi
done < <(cat "${lists[@]}")

# npm fetches the icon font once; a Node.js from elsewhere may already bring it
if ! "$here/fetch-icons.sh" --check && ! command -v npm >/dev/null; then
    missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
    install="apt-get install -y --no-install-recommends ${missing[*]}"
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "setup: missing packages; as root run: apt-get update && $install" >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    echo "setup: installing ${missing[*]}"
    # services this run brings; one the machine had already is left as it is
    new_services=()
    for pkg in "${missing[@]}"; do
        service=${service_of[$pkg]:-}
        [ -z "$service" ] || [ -e "/lib/systemd/system/$service.service" ] || [ -e "/etc/init.d/$service" ] ||
            new_services+=("$service")
    done
    # "not now" to every service start during this apt run; the machine's own
    # policy, if it has one, is put back afterwards
    policy=/usr/sbin/policy-rc.d
    work=$(mktemp -d)
    [ ! -e $policy ] || "${sudo[@]}" cp -a $policy "$work/policy-rc.d"
    trap '"${sudo[@]}" sh -c "rm -f $policy; [ ! -e $work/policy-rc.d ] || mv $work/policy-rc.d $policy"; rm -rf "$work"' EXIT
    printf '#!/bin/sh\nexit 101\n' >"$work/deny"
    if ! { "${sudo[@]}" install -m 0755 "$work/deny" $policy &&
           "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
           "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive $install -qq; }; then
        echo "setup: installing failed; as root run: apt-get update && $install" >&2
        exit 1
    fi
    for service in "${new_services[@]}"; do
        ! command -v deb-systemd-helper >/dev/null ||
            "${sudo[@]}" deb-systemd-helper disable "$service.service" >/dev/null 2>&1 || true
        ! command -v update-rc.d >/dev/null ||
            "${sudo[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
    done
fi

"$here/fetch-icons.sh"
