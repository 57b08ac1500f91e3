#!/usr/bin/env bash
# Fails when a source folder includes a folder it may not use: one built after
# it (order of src/CMakeLists.txt), or one outside the libraries it links
# (ui: core and platform only). tests/<folder> may use what <folder> may use.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
exec python3 - <<'PY'
import pathlib, re, sys

order, deps = [], {}
for m in re.finditer(r'olvane_library\((\w+)([^)]*)\)', pathlib.Path('src/CMakeLists.txt').read_text()):
    name, args = m.group(1), m.group(2)
    order.append(name)
    d = re.search(r'DEPS((?:\s+olvane_\w+)+)', args)
    deps[name] = [x[len('olvane_'):] for x in d.group(1).split()] if d else []

def closure(f, seen=None):
    seen = set() if seen is None else seen
    for d in deps.get(f, []):
        if d not in seen:
            seen.add(d)
            closure(d, seen)
    return seen

include = re.compile(r'^\s*#\s*include\s*"(\w+)/', re.M)
faults = []
for top in ('src', 'tests'):
    for folder in order:
        allowed = closure(folder) | {folder}
        for f in sorted(pathlib.Path(top, folder).glob('**/*')):
            if f.suffix not in ('.h', '.cpp', '.hpp'):
                continue
            for used in include.findall(f.read_text(errors='replace')):
                if used not in deps or used in allowed:
                    continue
                later = order.index(used) > order.index(folder)
                faults.append(f'{f}: includes {used}/, ' + ('built after ' + folder if later else 'not linked by ' + folder))
for line in faults:
    print('layers:', line, file=sys.stderr)
sys.exit(1 if faults else 0)
PY
