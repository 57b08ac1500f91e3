#!/usr/bin/env bash
# Fails when a source folder includes a folder it may not use: one built after
# it (order of src/CMakeLists.txt), or one outside the libraries it links
# (ui: core and platform only). tests/<folder> may use what <folder> may use.
# It also fails on an include loop between the files of any folder: a file
# (its .h and .cpp taken as one) that reaches itself again through what it
# includes.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
exec python3 - <<'PY'
import pathlib, re, sys

cmake = pathlib.Path('src/CMakeLists.txt').read_text()
order, deps = [], {}
for m in re.finditer(r'olvane_(library|group)\(([\w/]+)([^)]*)\)', cmake):
    kind, name, args = m.groups()
    order.append(name)
    if kind == 'group':
        deps[name] = args.split()
    else:
        d = re.search(r'DEPS((?:\s+olvane_\w+)+)', args)
        deps[name] = [x[len('olvane_'):] for x in d.group(1).split()] if d else []
# a library's name (core_base) back to its folder (core/base)
by_lib = {n.replace('/', '_'): n for n in order}
deps = {k: [by_lib.get(d, d) for d in v] for k, v in deps.items()}

def closure(f, seen=None):
    seen = set() if seen is None else seen
    for d in deps.get(f, []):
        if d not in seen:
            seen.add(d)
            closure(d, seen)
    return seen

def folder_of(path):
    # the longest folder in the build that the include path starts with
    best = None
    for n in order:
        if path.startswith(n + '/') and (best is None or len(n) > len(best)):
            best = n
    return best

def sources(top, folder):
    # a folder's own files: its sub-folders that are folders of their own are theirs
    own = [n for n in order if n.startswith(folder + '/')]
    for f in sorted(pathlib.Path(top, folder).glob('**/*')):
        if f.suffix not in ('.h', '.cpp', '.hpp'):
            continue
        rel = str(f.relative_to(top))
        if any(rel.startswith(o + '/') for o in own):
            continue
        yield f

include = re.compile(r'^\s*#\s*include\s*"([\w/]+\.h(?:pp)?)"', re.M)
faults = []
for top in ('src', 'tests'):
    for folder in order:
        allowed = closure(folder) | {folder}
        for f in sources(top, folder):
            for path in include.findall(f.read_text(errors='replace')):
                used = folder_of(path)
                if used is None or used in allowed:
                    continue
                later = order.index(used) > order.index(folder)
                faults.append(f'{f}: includes {used}/, ' + ('built after ' + folder if later else 'not linked by ' + folder))

# Include loops known and being taken apart: each entry the loop's files, as
# reported. Nothing else may loop.
allowed_loops = set()

# include loops between the files of every folder
units = {}
for f in pathlib.Path('src').glob('**/*'):
    if f.suffix not in ('.h', '.cpp'):
        continue
    unit = str(f.relative_to('src').with_suffix(''))
    edges = units.setdefault(unit, set())
    for path in include.findall(f.read_text(errors='replace')):
        target = path.rsplit('.', 1)[0]
        if target != unit:
            edges.add(target)
sys.setrecursionlimit(10000)
index, low, stack, on, loops, counter = {}, {}, [], set(), [], [0]
def visit(v):
    index[v] = low[v] = counter[0]
    counter[0] += 1
    stack.append(v)
    on.add(v)
    for w in units.get(v, ()):
        if w not in units:
            continue
        if w not in index:
            visit(w)
            low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        part = []
        while True:
            w = stack.pop()
            on.discard(w)
            part.append(w)
            if w == v:
                break
        if len(part) > 1:
            loops.append(sorted(part))
for v in sorted(units):
    if v not in index:
        visit(v)
for part in loops:
    if tuple(part) not in allowed_loops:
        faults.append('include loop: ' + ' <-> '.join(part))
for part in sorted(allowed_loops - {tuple(p) for p in loops}):
    print('layers: note: no longer a loop, drop it from allowed_loops:', ' <-> '.join(part), file=sys.stderr)

for line in faults:
    print('layers:', line, file=sys.stderr)
sys.exit(1 if faults else 0)
PY
