#!/usr/bin/env python3
"""Makes the small font files of the font tests (one glyph each).

    make_test_fonts.py <output folder>

inter-light.ttf   typographic family "Inter", family "Inter Light", weight 300
mac-only.ttf      family names on the Macintosh platform only
german-first.ttf  Windows family records in German ("Schrift"), then US English ("Font")
no-os2.ttf        family "Plain", no OS/2 table
variable.ttf      family "Flex", a wght axis from 99.5 to 900
zilla.ttf, lower-anton.ttf, upper-anton.ttf   families "Zilla", "anton", "Anton"
pair.ttc          a collection of "First" and "Second"
"""
import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable
from fontTools.ttLib.ttCollection import TTCollection

US, DE = 0x409, 0x407


def base(weight=400, os2=True):
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef"])
    fb.setupCharacterMap({})
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph()})
    fb.setupHorizontalMetrics({".notdef": (500, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Placeholder", "styleName": "Regular"}, mac=False)
    if os2:
        fb.setupOS2(usWeightClass=weight)
    fb.setupPost()
    return fb


def names(font, records):
    """Replaces the name table with (name id, platform, encoding, language, text) records, in order."""
    table = newTable("name")
    table.names = []
    for name_id, platform, encoding, language, text in records:
        table.setName(text, name_id, platform, encoding, language)
    table.names.sort(key=lambda r: (r.platformID, r.platEncID, r.langID, r.nameID))
    font["name"] = table


def windows(family, full=None, typographic=None):
    records = [(1, 3, 1, US, family)]
    if full:
        records.append((4, 3, 1, US, full))
    if typographic:
        records.append((16, 3, 1, US, typographic))
    return records


def save(fb, out, file, records):
    names(fb.font, records)
    fb.save(os.path.join(out, file))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save(base(300), out, "inter-light.ttf", windows("Inter Light", "Inter Light", typographic="Inter"))
    save(base(), out, "mac-only.ttf", [(1, 1, 0, 0, "Macintosh")])
    save(base(), out, "german-first.ttf", [(1, 3, 1, DE, "Schrift"), (1, 3, 1, US, "Font")])
    save(base(os2=False), out, "no-os2.ttf", windows("Plain"))
    variable = base()
    variable.setupFvar(axes=[("wght", 99.5, 400, 900, "Weight")], instances=[])
    variable.setupGvar({".notdef": []})
    save(variable, out, "variable.ttf", windows("Flex") + [(256, 3, 1, US, "Weight")])
    save(base(), out, "zilla.ttf", windows("Zilla"))
    save(base(), out, "lower-anton.ttf", windows("anton"))
    save(base(700), out, "upper-anton.ttf", windows("Anton", "Anton Bold"))
    collection = TTCollection()
    for family in ("First", "Second"):
        fb = base()
        names(fb.font, windows(family))
        collection.fonts.append(fb.font)
    collection.save(os.path.join(out, "pair.ttc"))


if __name__ == "__main__":
    main()
