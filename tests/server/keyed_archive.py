"""Keyed archives (NSKeyedArchiver layout in a binary property list), written and
read with the standard plistlib only, so the test server checks the daemon's
codec instead of sharing it.

Python values: dict (string keys), list, str, int, float, bool, bytes, None,
Date (seconds since 2001-01-01 00:00:00 UTC).
"""

import datetime
import math
import plistlib

REFERENCE_DATE = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)
UNIX_OFFSET = 978307200.0


class Date:
    """A point in time as the archive stores it."""

    __slots__ = ("seconds",)

    def __init__(self, seconds):
        self.seconds = float(seconds)

    @classmethod
    def now(cls):
        return cls(datetime.datetime.now(datetime.timezone.utc).timestamp() - UNIX_OFFSET)

    def to_datetime(self):
        return REFERENCE_DATE + datetime.timedelta(seconds=self.seconds)

    def iso(self):
        return self.to_datetime().isoformat(timespec="milliseconds").replace("+00:00", "Z")

    def __eq__(self, other):
        return isinstance(other, Date) and other.seconds == self.seconds

    def __repr__(self):
        return f"Date({self.seconds!r})"


class ArchiveError(ValueError):
    pass


_CLASSES = {
    "NSDictionary": ["NSDictionary", "NSObject"],
    "NSArray": ["NSArray", "NSObject"],
    "NSDate": ["NSDate", "NSObject"],
    "NSNull": ["NSNull", "NSObject"],
}


def encode(root):
    """Archive bytes for root, as the platform archiver lays them out: root at index 1,
    equal strings stored once, one class entry per class."""
    objects = ["$null"]
    strings = {}
    classes = {}

    def class_uid(name):
        if name not in classes:
            classes[name] = len(objects)
            objects.append({"$classname": name, "$classes": _CLASSES[name]})
        return plistlib.UID(classes[name])

    def add(value):
        if isinstance(value, str):
            if value in strings:
                return plistlib.UID(strings[value])
            strings[value] = len(objects)
            objects.append(value)
            return plistlib.UID(strings[value])
        index = len(objects)
        objects.append(None)  # reserve the slot: parents come before children
        if value is None:
            objects[index] = {"$class": class_uid("NSNull")}
        elif isinstance(value, (bool, int, float, bytes)):
            objects[index] = value
        elif isinstance(value, Date):
            objects[index] = {"NS.time": value.seconds, "$class": class_uid("NSDate")}
        elif isinstance(value, dict):
            entry = {}
            objects[index] = entry
            keys = []
            for k in value:
                if not isinstance(k, str):
                    raise ArchiveError("dictionary keys must be strings")
                keys.append(add(k))
            entry["NS.keys"] = keys
            entry["NS.objects"] = [add(v) for v in value.values()]
            entry["$class"] = class_uid("NSDictionary")
        elif isinstance(value, (list, tuple)):
            entry = {}
            objects[index] = entry
            entry["NS.objects"] = [add(v) for v in value]
            entry["$class"] = class_uid("NSArray")
        else:
            raise ArchiveError(f"cannot archive {type(value).__name__}")
        return plistlib.UID(index)

    top = add(root)
    if top.data != 1 and not isinstance(root, str):
        raise ArchiveError("root not at index 1")
    archive = {
        "$archiver": "NSKeyedArchiver",
        "$version": 100000,
        "$top": {"root": top},
        "$objects": objects,
    }
    return plistlib.dumps(archive, fmt=plistlib.FMT_BINARY, sort_keys=False)


def decode(data, max_bytes=64 << 20, max_depth=256):
    """The value archived in data; ArchiveError when it is not a keyed archive."""
    if len(data) > max_bytes:
        raise ArchiveError(f"{len(data)} bytes is over the limit")
    try:
        plist = plistlib.loads(bytes(data), fmt=plistlib.FMT_BINARY)
    except Exception as e:  # plistlib raises several types on bad input
        raise ArchiveError(f"not a binary property list: {e}") from None
    if not isinstance(plist, dict) or plist.get("$archiver") != "NSKeyedArchiver":
        raise ArchiveError("not a keyed archive")
    objects = plist.get("$objects")
    top = plist.get("$top")
    if not isinstance(objects, list) or not isinstance(top, dict) or not isinstance(top.get("root"), plistlib.UID):
        raise ArchiveError("malformed container")

    def resolve(uid, depth, active):
        if not isinstance(uid, plistlib.UID):
            raise ArchiveError("expected a reference")
        i = uid.data
        if i >= len(objects):
            raise ArchiveError(f"reference {i} outside $objects")
        if i == 0:
            return None
        if depth > max_depth:
            raise ArchiveError("nested too deeply")
        obj = objects[i]
        if isinstance(obj, (str, bool, int, float, bytes)):
            return obj
        if not isinstance(obj, dict) or not isinstance(obj.get("$class"), plistlib.UID):
            raise ArchiveError(f"object {i} is not an archived object")
        if i in active:
            raise ArchiveError("reference cycle")
        cls = objects[obj["$class"].data] if obj["$class"].data < len(objects) else None
        name = cls.get("$classname") if isinstance(cls, dict) else None
        active.add(i)
        try:
            if name in ("NSDictionary", "NSMutableDictionary"):
                keys, values = obj.get("NS.keys", []), obj.get("NS.objects", [])
                if len(keys) != len(values):
                    raise ArchiveError("NS.keys and NS.objects differ in length")
                out = {}
                for k, v in zip(keys, values):
                    key = resolve(k, depth + 1, active)
                    if not isinstance(key, str):
                        raise ArchiveError("dictionary key is not a string")
                    out[key] = resolve(v, depth + 1, active)
                return out
            if name in ("NSArray", "NSMutableArray"):
                return [resolve(v, depth + 1, active) for v in obj.get("NS.objects", [])]
            if name == "NSDate":
                return Date(obj["NS.time"])
            if name == "NSMutableString":
                return obj["NS.string"]
            if name == "NSMutableData":
                return obj["NS.data"]
            if name == "NSNull":
                return None
            raise ArchiveError(f"unknown class {name!r}")
        finally:
            active.discard(i)

    return resolve(top["root"], 0, set())


def to_json(value):
    """A JSON-friendly copy: dates become {"$date": seconds since 2001}, bytes
    {"$data": length}, non-finite reals strings."""
    if isinstance(value, Date):
        return {"$date": value.seconds}
    if isinstance(value, bytes):
        return {"$data": len(value)}
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    return value
