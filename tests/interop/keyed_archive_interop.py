#!/usr/bin/python3
"""Keyed archives against an independent implementation: Python's plistlib.

1. Every archive skelvctl writes must read with plistlib and have the archiver's container
   structure; unarchived here, it must equal the document it was made from.
2. Archives written here with plistlib in the archiver's layout (mutable classes, inline
   mutable strings and data, shuffled object order, 8-byte reals, 16-byte unsigned) must
   decode with skelvctl to the document they were made from.

usage: keyed_archive_interop.py --skelvctl PATH
"""

import argparse
import base64
import json
import math
import plistlib
import random
import subprocess
import sys


class Date:
    def __init__(self, t):
        self.t = float(t)

    def __eq__(self, other):
        return isinstance(other, Date) and self.t == other.t

    def __repr__(self):
        return f"Date({self.t!r})"


# ---- typed JSON <-> Python model ----

def to_typed(v):
    if isinstance(v, Date):
        return {"$date": v.t}
    if isinstance(v, bytes):
        return {"$data": base64.b64encode(v).decode()}
    if isinstance(v, dict):
        return {k: to_typed(x) for k, x in v.items()}
    if isinstance(v, list):
        return [to_typed(x) for x in v]
    return v


def from_typed(j):
    if isinstance(j, dict):
        if len(j) == 1 and "$date" in j:
            return Date(j["$date"])
        if len(j) == 1 and "$data" in j:
            return base64.b64decode(j["$data"])
        return {k: from_typed(x) for k, x in j.items()}
    if isinstance(j, list):
        return [from_typed(x) for x in j]
    return j


def same(a, b, path="root"):
    """Strict comparison: ints stay ints, reals stay reals, key order counts."""
    if type(a) is not type(b):
        raise AssertionError(f"{path}: {type(a).__name__} {a!r} != {type(b).__name__} {b!r}")
    if isinstance(a, dict):
        if list(a.keys()) != list(b.keys()):
            raise AssertionError(f"{path}: keys {list(a.keys())[:8]} != {list(b.keys())[:8]}")
        for k in a:
            same(a[k], b[k], f"{path}.{k}")
    elif isinstance(a, list):
        if len(a) != len(b):
            raise AssertionError(f"{path}: {len(a)} elements != {len(b)}")
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{path}[{i}]")
    elif isinstance(a, float) and math.isnan(a):
        if not math.isnan(b):
            raise AssertionError(f"{path}: nan != {b!r}")
    elif a != b:
        raise AssertionError(f"{path}: {a!r} != {b!r}")


# ---- documents ----

def snapshot(processes=300, seed=7):
    rng = random.Random(seed)
    names = ["launchd", "WindowServer", "Safari", "postgres", "httpd", "Übersicht", "时钟", "emoji 😀"]
    procs = []
    for i in range(processes):
        name = rng.choice(names)
        procs.append({
            "pid": 100 + i,
            "name": name,
            "user": rng.choice(["root", "anna", "_www"]),
            "path": f"/Applications/{name}.app/Contents/MacOS/{name}",
            "cpu": rng.random() * 100,
            "residentMemory": rng.randrange(1 << 40),
            "threads": rng.randrange(1, 64),
            "startDate": Date(787654321.125 - rng.random() * 1e6),
        })
    return {
        "event": "monitor:push",
        "info": {
            "date": Date(787654321.125),
            "info": {
                "kSkelvProcessInfo": {"processes": procs, "count": processes},
                "kSkelvNetworkInfo": {"interfaces": [{"name": "en0", "mac": bytes([0, 0x1c, 0x42, 0x9e, 0x11, 0]),
                                                      "bytesIn": 18446744073709551000, "rateIn": 1.5e6}]},
                "kSkelvComputerInfo": {"model": "Mac14,12", "note": None, "bootDate": Date(-1.5)},
                "kSkelvBatteryInfo": [],
                "kSkelvSMCInfo": {},
            },
            "alerts": [{"kind": 2, "id": "alertDiskUsage_disk0", "message": "Startup disk is almost full"}],
        },
    }


def edge_values():
    return {
        "ints": [0, 1, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, -1, -2**63, 2**63, 2**64 - 1],
        "reals": [0.0, -0.0, 0.1, 1e300, 5e-324, -2.5, float("inf")],
        "strings": ["", "a", "x" * 14, "x" * 15, "y" * 300, "Grüße", "😀", "$null", "NS.keys", "line\nbreak"],
        "data": [b"", bytes(range(256)), b"\x00" * 20],
        "bools": [True, False],
        "dates": [Date(0), Date(-978307200.0), Date(1234.5)],
        "nested": {"a": {"b": {"c": [[[]], {}]}}},
        "shared": ["same", "same", {"same": "same"}],
        "null": None,
    }


def login():
    return {"event": "login:auth", "info": {
        "email": "anna@example.org", "serial": "C02XK1ZZJGH5", "name": "Anna’s MacBook Pro",
        "password": "p@ss\"word\\", "kind": "monitor",
        "metadata": {"updateInterval": 3.0, "model": "Mac14,12", "routerIP": "192.168.1.1"}}}


# ---- reading archives with plistlib ----

def check_container(top):
    assert isinstance(top, dict), "root is not a dictionary"
    assert set(top) == {"$archiver", "$version", "$top", "$objects"}, f"root keys {sorted(top)}"
    assert top["$archiver"] == "NSKeyedArchiver"
    assert top["$version"] == 100000 and type(top["$version"]) is int
    assert top["$top"] == {"root": plistlib.UID(1)}, top["$top"]
    objects = top["$objects"]
    assert objects[0] == "$null"
    n = len(objects)

    def uids_in(o):
        if isinstance(o, plistlib.UID):
            yield o
        elif isinstance(o, dict):
            for v in o.values():
                yield from uids_in(v)
        elif isinstance(o, list):
            for v in o:
                yield from uids_in(v)

    strings, classes = {}, {}
    for i, o in enumerate(objects):
        for u in uids_in(o):
            assert 0 < u.data < n, f"object {i} refers to {u.data} of {n}"
        if isinstance(o, str) and i > 0:
            assert o not in strings, f"string {o!r} stored twice ({strings.get(o)} and {i})"
            strings[o] = i
        if isinstance(o, dict) and "$classname" in o:
            name = o["$classname"]
            assert name not in classes, f"class {name} stored twice"
            classes[name] = i
            assert o["$classes"] == [name, "NSObject"], o["$classes"]
        if isinstance(o, dict) and "$class" in o:
            cls = objects[o["$class"].data]
            assert "$classname" in cls, f"object {i}: $class is not a class entry"
            expected = {"NSDictionary": {"NS.keys", "NS.objects", "$class"},
                        "NSArray": {"NS.objects", "$class"},
                        "NSDate": {"NS.time", "$class"},
                        "NSNull": {"$class"}}[cls["$classname"]]
            assert set(o) == expected, f"object {i}: keys {sorted(o)}"
            if "NS.keys" in o:
                assert len(o["NS.keys"]) == len(o["NS.objects"])
                for k in o["NS.keys"]:
                    assert isinstance(objects[k.data], str), f"object {i}: key is not a string"


def unarchive(top):
    objects = top["$objects"]

    def obj(uid):
        if uid.data == 0:
            return None
        o = objects[uid.data]
        if isinstance(o, dict) and "$class" in o:
            cls = objects[o["$class"].data]["$classname"]
            if cls in ("NSDictionary", "NSMutableDictionary"):
                return {obj(k): obj(v) for k, v in zip(o["NS.keys"], o["NS.objects"])}
            if cls in ("NSArray", "NSMutableArray"):
                return [obj(v) for v in o["NS.objects"]]
            if cls == "NSDate":
                return Date(o["NS.time"])
            if cls == "NSNull":
                return None
            raise AssertionError(f"unexpected class {cls}")
        return o

    return obj(top["$top"]["root"])


# ---- writing archives with plistlib, the archiver's way ----

class Archiver:
    """Writes the object graph as the platform's archiver lays it out, with knobs for the
    variations a reader must accept."""

    CHAINS = {
        "NSDictionary": ["NSDictionary", "NSObject"],
        "NSMutableDictionary": ["NSMutableDictionary", "NSDictionary", "NSObject"],
        "NSArray": ["NSArray", "NSObject"],
        "NSMutableArray": ["NSMutableArray", "NSArray", "NSObject"],
        "NSMutableString": ["NSMutableString", "NSString", "NSObject"],
        "NSMutableData": ["NSMutableData", "NSData", "NSObject"],
        "NSDate": ["NSDate", "NSObject"],
        "NSNull": ["NSNull", "NSObject"],
    }

    def __init__(self, rng, mutable):
        self.rng = rng
        self.mutable = mutable
        self.objects = ["$null"]
        self.classes = {}
        self.strings = {}

    def cls(self, name):
        if name not in self.classes:
            self.classes[name] = self.push({"$classname": name, "$classes": self.CHAINS[name]})
        return plistlib.UID(self.classes[name])

    def push(self, o):
        self.objects.append(o)
        return len(self.objects) - 1

    def add(self, v):
        if isinstance(v, str):
            if self.mutable and self.rng.random() < 0.3:
                i = self.push(None)
                self.objects[i] = {"NS.string": v, "$class": self.cls("NSMutableString")}
                return plistlib.UID(i)
            if v not in self.strings:
                self.strings[v] = self.push(v)
            return plistlib.UID(self.strings[v])
        if v is None:
            i = self.push(None)
            self.objects[i] = {"$class": self.cls("NSNull")}
            return plistlib.UID(i)
        if isinstance(v, Date):
            i = self.push(None)
            self.objects[i] = {"NS.time": v.t, "$class": self.cls("NSDate")}
            return plistlib.UID(i)
        if isinstance(v, bytes):
            if self.mutable:
                i = self.push(None)
                self.objects[i] = {"NS.data": v, "$class": self.cls("NSMutableData")}
                return plistlib.UID(i)
            return plistlib.UID(self.push(v))
        if isinstance(v, dict):
            i = self.push(None)
            keys = [self.add(k) for k in v]
            values = [self.add(x) for x in v.values()]
            name = "NSMutableDictionary" if self.mutable else "NSDictionary"
            self.objects[i] = {"NS.keys": keys, "NS.objects": values, "$class": self.cls(name)}
            return plistlib.UID(i)
        if isinstance(v, list):
            i = self.push(None)
            values = [self.add(x) for x in v]
            name = "NSMutableArray" if self.mutable else "NSArray"
            self.objects[i] = {"NS.objects": values, "$class": self.cls(name)}
            return plistlib.UID(i)
        return plistlib.UID(self.push(v))  # bool, int, float

    def archive(self, root, shuffle):
        assert self.add(root).data == 1
        order = list(range(len(self.objects)))
        if shuffle:
            rest = order[2:]
            self.rng.shuffle(rest)
            order = order[:2] + rest
        new_index = {old: new for new, old in enumerate(order)}

        def remap(o):
            if isinstance(o, plistlib.UID):
                return plistlib.UID(new_index[o.data])
            if isinstance(o, dict):
                return {k: remap(v) for k, v in o.items()}
            if isinstance(o, list):
                return [remap(v) for v in o]
            return o

        objects = [remap(self.objects[old]) for old in order]
        return plistlib.dumps({"$version": 100000, "$objects": objects, "$archiver": "NSKeyedArchiver",
                               "$top": {"root": plistlib.UID(1)}}, fmt=plistlib.FMT_BINARY)


# ---- driver ----

def run(skelvctl, args, data):
    p = subprocess.run([skelvctl] + args, input=data, capture_output=True)
    if p.returncode != 0:
        raise AssertionError(f"skelvctl {' '.join(args)} exited {p.returncode}: {p.stderr.decode().strip()}")
    return p.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--skelvctl", required=True)
    a = ap.parse_args()

    documents = {"snapshot": snapshot(), "login": login(), "edge values": edge_values()}
    failures = 0
    for name, doc in documents.items():
        try:
            archive = run(a.skelvctl, ["archive", "encode"], json.dumps(to_typed(doc)).encode())
            top = plistlib.loads(archive)
            check_container(top)
            same(unarchive(top), doc)
            print(f"ok   plistlib reads our archive of {name} ({len(archive)} bytes)")
        except AssertionError as e:
            failures += 1
            print(f"FAIL plistlib reading our archive of {name}: {e}")

        variants = [("plain", False, False), ("mutable classes", True, False),
                    ("shuffled", False, True), ("mutable and shuffled", True, True)]
        for label, mutable, shuffle in variants:
            try:
                archive = Archiver(random.Random(len(name)), mutable).archive(doc, shuffle)
                decoded = from_typed(json.loads(run(a.skelvctl, ["archive", "decode"], archive)))
                same(decoded, doc)
                print(f"ok   we read plistlib's archive of {name} ({label}, {len(archive)} bytes)")
            except AssertionError as e:
                failures += 1
                print(f"FAIL reading plistlib's archive of {name} ({label}): {e}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
