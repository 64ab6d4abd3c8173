#!/usr/bin/python3
"""Makes ui/fonts/recursive-latin.woff2 from the upstream Latin web font with every axis.

  make-font.py SOURCE.woff2 OUT.woff2

The page uses weight, MONO and CASL only. Slant is pinned upright and the cursive axis at its
default (which at an upright slant means the roman letter forms), which drops their variation
data and roughly halves the file. The family name is set to plain "Recursive" so that the file
describes what it holds, not the default instance of the upstream build.
"""

import sys

from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

KEEP = {"wght": (300, 1000), "MONO": (0, 1), "CASL": (0, 1)}
PIN = {"slnt": 0, "CRSV": 0.5}


def main(source, out):
    font = TTFont(source)
    axes = {a.axisTag: (a.minValue, a.maxValue) for a in font["fvar"].axes}
    for tag, (lo, hi) in KEEP.items():
        if tag not in axes or axes[tag][0] > lo or axes[tag][1] < hi:
            raise SystemExit(f"{source}: axis {tag} {lo}..{hi} missing (has {axes})")
    for tag in PIN:
        if tag not in axes:
            raise SystemExit(f"{source}: no axis {tag} to pin (has {axes})")

    limits = {tag: (lo, hi) for tag, (lo, hi) in KEEP.items()}
    limits.update(PIN)
    font = instancer.instantiateVariableFont(font, limits, inplace=True, optimize=True)

    name = font["name"]
    for rec in list(name.names):
        if rec.nameID in (1, 4, 16):
            rec.string = "Recursive"
        elif rec.nameID == 2:
            rec.string = "Regular"
        elif rec.nameID == 3:
            rec.string = f"{font['head'].fontRevision:.3f};Recursive-Regular;Latin"
        elif rec.nameID == 6:
            rec.string = "Recursive-Regular"
    name.removeNames(nameID=17)

    font.flavor = "woff2"
    font.save(out)

    check = TTFont(out)
    got = {a.axisTag: (a.minValue, a.maxValue) for a in check["fvar"].axes}
    want = {tag: (float(lo), float(hi)) for tag, (lo, hi) in KEEP.items()}
    if got != want:
        raise SystemExit(f"{out}: axes {got}, expected {want}")
    if check["name"].getDebugName(1) != "Recursive":
        raise SystemExit(f"{out}: family name {check['name'].getDebugName(1)!r}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2])
