#!/usr/bin/env python3
"""Builds the built-in fonts from the interface's @fontsource packages.

Each package ships its faces as WOFF2 files split by character subset. For
every family and weight from 400 to 900 that the package has, the Latin and
Latin Extended subsets are merged into one TrueType file, "<Family>-<weight>.ttf",
which FreeType and the subtitle renderer read directly. "fonts.css" beside
them declares every face for the interface's previews.

    make_builtin_fonts.py <ui/node_modules> <output folder>
"""
import io
import os
import sys

from fontTools.merge import Merger, Options
from fontTools.ttLib import TTFont

# npm package name -> family name
FAMILIES = {
    "anton": "Anton",
    "archivo": "Archivo",
    "bangers": "Bangers",
    "bebas-neue": "Bebas Neue",
    "geist": "Geist",
    "inter": "Inter",
    "montserrat": "Montserrat",
    "oswald": "Oswald",
    "poppins": "Poppins",
    "rubik": "Rubik",
}
WEIGHTS = {400: "Regular", 500: "Medium", 600: "SemiBold", 700: "Bold", 800: "ExtraBold", 900: "Black"}
NAME_IDS = (1, 2, 4, 6, 16, 17)
SUBSETS = ("latin", "latin-ext")


def as_sfnt(path):
    font = TTFont(path)
    font.flavor = None
    out = io.BytesIO()
    font.save(out)
    out.seek(0)
    return out


def set_names(font, family, weight):
    """One naming for every face: the family under its plain name (so the
    subtitle renderer picks faces by weight), the weight in the style names."""
    style = WEIGHTS[weight]
    stem = family.replace(" ", "")
    table = font["name"]
    table.names = [n for n in table.names if n.nameID not in NAME_IDS]
    for name_id, text in ((1, family), (2, "Bold" if weight == 700 else "Regular"), (4, f"{family} {style}"),
                          (6, f"{stem}-{style}"), (16, family), (17, style)):
        table.setName(text, name_id, 3, 1, 0x409)
    font["OS/2"].usWeightClass = weight


def build(package_dir, family, package, weight, out_dir):
    parts = []
    for subset in SUBSETS:
        path = os.path.join(package_dir, "files", f"{package}-{subset}-{weight}-normal.woff2")
        if os.path.exists(path):
            parts.append(as_sfnt(path))
    if not parts:
        return None
    merged = Merger(options=Options(drop_tables=[])).merge(parts)
    set_names(merged, family, weight)
    target = os.path.join(out_dir, f"{family.replace(' ', '')}-{weight}.ttf")
    partial = target + ".partial"
    merged.save(partial)
    os.replace(partial, target)
    return target


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    modules, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    made = 0
    rules = []
    for package, family in FAMILIES.items():
        package_dir = os.path.join(modules, "@fontsource", package)
        if not os.path.isdir(package_dir):
            sys.exit(f"make_builtin_fonts: @fontsource/{package} is not installed (run scripts/setup.sh)")
        built = [build(package_dir, family, package, w, out_dir) for w in WEIGHTS]
        if not any(built):
            sys.exit(f"make_builtin_fonts: @fontsource/{package} has no face from 400 to 900")
        made += sum(1 for b in built if b)
        for weight, path in zip(WEIGHTS, built):
            if path:
                rules.append(f"@font-face {{ font-family: '{family}'; font-weight: {weight}; font-style: normal; "
                             f"font-display: swap; src: url('/fonts/{os.path.basename(path)}') format('truetype'); }}")
    with open(os.path.join(out_dir, "fonts.css"), "w", encoding="utf-8") as css:
        css.write("/* The built-in caption fonts, the same files the renderer uses. */\n" + "\n".join(rules) + "\n")
    print(f"make_builtin_fonts: {made} fonts in {out_dir}")


if __name__ == "__main__":
    main()
