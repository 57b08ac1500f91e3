#!/usr/bin/env bash
# Makes assets/pop.mp3, the bubble pop: a quick upward sine blip that dies
# away, 44.1 kHz stereo, 128 kbit/s. Needs sox and lame; run it only to change
# the sound (the mp3 is committed).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sox -n -r 44100 -c 2 -b 16 "$tmp/pop.wav" \
    synth 0.09 sine 380:1500 fade h 0.002 0.09 0.075 gain -4
lame --quiet -b 128 -m j --id3v2-only --tt "pop" "$tmp/pop.wav" "$here/../assets/pop.mp3"
