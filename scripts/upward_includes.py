#!/usr/bin/env python3
"""Lists the includes in src/ that point up a layer.

A folder of src/ includes from the folders below it (CONTRIBUTING.md). An
include that must point up carries its reason in a `//` comment on its line.

    scripts/upward_includes.py            every upward include, then the count
    scripts/upward_includes.py --check    exits 1 when one has no reason
"""

import argparse
import pathlib
import re
import sys

# From the top down; folders on one row may include each other.
LAYERS = [
    ["main"],
    ["commands"],
    ["pipeline"],
    ["app"],
    ["clients"],
    ["store"],
    ["db"],
    ["domain"],
    ["config"],
    ["platform"],
    ["json"],
    ["i18n", "error"],
]
RANK = {folder: rank for rank, row in enumerate(LAYERS) for folder in row}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"(.*)$')
REASON = re.compile(r"//\s*\S")


def upward_includes(src):
    """(path, line number, included folder, has a reason) for each upward include."""
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".c") or not path.is_file():
            continue
        own = path.relative_to(src).parts[0]
        if own not in RANK:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) not in RANK:
                continue
            if RANK[match.group(1)] < RANK[own]:
                found.append((path.relative_to(src.parent), number, match.group(1),
                              bool(REASON.search(match.group(2)))))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent / "src")
    parser.add_argument("--check", action="store_true",
                        help="fail when an upward include gives no reason")
    args = parser.parse_args()

    found = upward_includes(args.src)
    missing = [entry for entry in found if not entry[3]]
    for path, number, folder, has_reason in found:
        if not args.check or not has_reason:
            mark = "" if has_reason else "  (no reason)"
            print(f"{path}:{number}: includes {folder}/{mark}")
    print(f"{len(found)} upward includes, {len(missing)} without a reason")
    return 1 if args.check and missing else 0


if __name__ == "__main__":
    sys.exit(main())
