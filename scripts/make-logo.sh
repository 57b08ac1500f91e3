#!/usr/bin/env bash
# Makes assets/logo.png, the program's 256x256 logo with alpha (window icon,
# sidebar): a rounded green square with a white ring and a grass block. Needs
# vips (libvips-tools); run it only to change the logo (the PNG is committed).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/logo.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#4cc46f"/>
      <stop offset="1" stop-color="#1c7a4a"/>
    </linearGradient>
  </defs>
  <rect x="8" y="8" width="240" height="240" rx="56" fill="url(#bg)"/>
  <circle cx="128" cy="128" r="78" fill="none" stroke="#ffffff" stroke-width="26"/>
  <g transform="translate(128 128)">
    <polygon points="0,-34 30,-17 0,0 -30,-17" fill="#8fe3a5"/>
    <polygon points="-30,-17 0,0 0,34 -30,17" fill="#ffffff" fill-opacity="0.92"/>
    <polygon points="30,-17 0,0 0,34 30,17" fill="#d9f5e1"/>
  </g>
</svg>
SVG
vips copy "$tmp/logo.svg" "$tmp/logo.png"
vips pngsave "$tmp/logo.png" "$here/../assets/logo.png" --compression 9 --strip
