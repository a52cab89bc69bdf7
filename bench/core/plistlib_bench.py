#!/usr/bin/python3
"""Times Python's plistlib on the benchmark's snapshot, in the same archive layout.

usage: bench_keyed_archive --export-json snapshot.json && plistlib_bench.py snapshot.json
"""

import json
import os
import random
import sys
import timeit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "interop"))
import plistlib  # noqa: E402
from keyed_archive_interop import Archiver, from_typed  # noqa: E402


def main():
    with open(sys.argv[1], "rb") as f:
        doc = from_typed(json.load(f))
    archiver = Archiver(random.Random(0), mutable=False)
    archive = archiver.archive(doc, shuffle=False)
    top = plistlib.loads(archive)
    size = len(archive)
    for name, fn in (("plistlib.dumps", lambda: plistlib.dumps(top, fmt=plistlib.FMT_BINARY)),
                     ("plistlib.loads", lambda: plistlib.loads(archive))):
        runs = timeit.Timer(fn).repeat(repeat=5, number=50)
        seconds = min(runs) / 50
        print(f"{name:16} {seconds * 1e6:10.0f} us/snapshot {size / seconds / 1e6:8.1f} MB/s  ({size} bytes)")


if __name__ == "__main__":
    main()
