#!/usr/bin/env python3
"""Builds variants of the shipped fisheye.effect for the benchmarks.

Each bench/variants/NAME.effect holds complete functions of the effect (a return type and name
at the start of a line, the body up to a line holding only "}"). The variant is the shipped
effect with each of its functions of the same name replaced, written to OUT/NAME/fisheye.effect,
so that a variant always differs from the effect being shipped in exactly those functions.
"""
import pathlib
import re
import sys

FUNCTION = re.compile(r'^(?:[A-Za-z_][A-Za-z0-9_]*)\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^)]*\)(?:\s*:\s*\w+)?\s*\n\{\n.*?^\}\n',
                      re.M | re.S)


def functions(text):
    return {m.group(1): m for m in FUNCTION.finditer(text)}


def splice(shipped, part, name):
    out = shipped
    for fname, m in functions(part).items():
        target = functions(out).get(fname)
        if target is None:
            sys.exit(f'make-variants: {name}: the shipped effect has no function {fname}')
        out = out[:target.start()] + m.group(0) + out[target.end():]
    return out


def main():
    shipped_path, variants_dir, out_dir = map(pathlib.Path, sys.argv[1:4])
    shipped = shipped_path.read_text()
    for part_path in sorted(variants_dir.glob('*.effect')):
        name = part_path.stem
        text = splice(shipped, part_path.read_text(), name)
        target = out_dir / name
        target.mkdir(parents=True, exist_ok=True)
        (target / 'fisheye.effect').write_text(text)
        print(name)


if __name__ == '__main__':
    main()
