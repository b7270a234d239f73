#!/usr/bin/env python3
"""Fails when a file includes a layer above its own.

Layers, lowest first: base, engine/kernel, engine/capabilities, engine/review, desktop.
testing/ may include base and the engine; nothing in a product layer includes testing/ except tests.
desktop/ is the top: nothing outside it includes desktop/, except the benchmark programs in bench/.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
order = ["base", "engine/kernel", "engine/capabilities", "engine/review", "desktop"]
include_re = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def layer_of(rel: str):
    for i, prefix in reversed(list(enumerate(order))):
        if rel == prefix or rel.startswith(prefix + "/"):
            return i
    return None


bad = []
for path in root.rglob("*"):
    if path.suffix not in (".hpp", ".cpp", ".h") or "build" in path.relative_to(root).parts[:1]:
        continue
    rel = path.relative_to(root).as_posix()
    own = layer_of(rel)
    if own is None:
        if not rel.startswith("bench/"):
            for inc in include_re.findall(path.read_text(errors="replace")):
                if layer_of(inc) == order.index("desktop"):
                    bad.append(f"{rel}: includes {inc} of the desktop host")
        continue
    # A "<name>_test_support.hpp" holds what several tests of a folder share: it counts as a test,
    # and only tests may include it.
    is_test = rel.endswith(("_test.cpp", "_fuzz.cpp", "_test_support.hpp"))
    for inc in include_re.findall(path.read_text(errors="replace")):
        if inc.startswith("testing/") or inc.endswith("_test_support.hpp"):
            if not is_test:
                bad.append(f"{rel}: includes test helper {inc}")
            continue
        target = layer_of(inc)
        if target is not None and target > own:
            bad.append(f"{rel}: includes {inc} from a higher layer")

for line in bad:
    print(line)
sys.exit(1 if bad else 0)
