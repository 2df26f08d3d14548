#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it does not link.

Reads the layer table CMake writes (one line per layer: name, the layers it
links, its files; tab-separated, lists blank-separated) and checks every
quoted include of runtime/ or interface/ in every file of every layer.
Touches the stamp file when all is well.
"""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:runtime|interface)/[^"]+)"')


def main(table_path, src_dir, stamp):
    links = {}
    owner = {}
    for line in Path(table_path).read_text().splitlines():
        name, deps, files = line.split('\t')
        links[name] = deps.split()
        for f in files.split():
            owner[f] = name

    reach = {}

    def reachable(name):
        if name not in reach:
            reach[name] = {name}
            for d in links[name]:
                reach[name] |= reachable(d)
        return reach[name]

    src = Path(src_dir)
    unowned = sorted(str(p.relative_to(src)) for p in src.rglob('*')
                     if p.suffix in ('.cpp', '.hpp') and str(p.relative_to(src)) not in owner)
    faults = [f"{f}: belongs to no layer (add its directory to the layer table in CMakeLists.txt)"
              for f in unowned]
    for rel, layer in sorted(owner.items()):
        allowed = reachable(layer)
        for number, text in enumerate((src / rel).read_text().splitlines(), 1):
            m = INCLUDE.match(text)
            if not m:
                continue
            target = owner.get(m.group(1))
            if target is None:
                faults.append(f"{rel}:{number}: {m.group(1)} belongs to no layer")
            elif target not in allowed:
                faults.append(f"{rel}:{number}: layer {layer} includes {m.group(1)} "
                              f"of layer {target}, which it does not link")
    if faults:
        print("\n".join(faults), file=sys.stderr)
        return 1
    Path(stamp).touch()
    return 0


if __name__ == '__main__':
    sys.exit(main(*sys.argv[1:]))
