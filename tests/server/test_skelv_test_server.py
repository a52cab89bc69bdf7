#!/usr/bin/python3
"""Self-test of the test server: its archive writer and reader, a cross-check
against skelvctl's codec when SKELVCTL names the binary, and the server's login,
summary, events log and garbage over a real loopback connection."""

import asyncio
import json
import os
import plistlib
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import keyed_archive  # noqa: E402
from keyed_archive import ArchiveError, Date  # noqa: E402

import websockets  # noqa: E402

SAMPLE = {
    "event": "monitor:push",
    "info": {
        "date": Date(787261205.125),
        "info": {"kSkelvCPUInfo": {"cores": [0.5, 12.25], "count": 2, "ok": True, "none": None}},
        "alerts": [{"kind": "kSkelvAlertDiskUsage", "id": "alertDiskUsage_/", "message": "Plein à 95 %"}],
        "big": 2 ** 64 - 1, "neg": -5, "raw": b"\x00\x01", "empty": {}, "list": [], "same": "monitor:push",
    },
}


class ArchiveFormat(unittest.TestCase):
    def test_round_trip(self):
        self.assertEqual(keyed_archive.decode(keyed_archive.encode(SAMPLE)), SAMPLE)

    def test_layout_is_the_platform_archivers(self):
        plist = plistlib.loads(keyed_archive.encode(SAMPLE))
        self.assertEqual(plist["$archiver"], "NSKeyedArchiver")
        self.assertEqual(plist["$version"], 100000)
        self.assertEqual(plist["$top"], {"root": plistlib.UID(1)})
        objects = plist["$objects"]
        self.assertEqual(objects[0], "$null")
        root = objects[1]
        self.assertEqual(set(root), {"NS.keys", "NS.objects", "$class"})
        self.assertEqual(objects[root["$class"].data]["$classes"], ["NSDictionary", "NSObject"])
        self.assertEqual(objects.count("monitor:push"), 1)  # equal strings once
        names = [o["$classname"] for o in objects if isinstance(o, dict) and "$classname" in o]
        self.assertEqual(len(names), len(set(names)))  # one entry per class

    def test_reader_rejects_broken_archives(self):
        good = plistlib.loads(keyed_archive.encode({"a": [1]}))

        def variant(change):
            p = plistlib.loads(keyed_archive.encode({"a": [1]}))
            change(p)
            return plistlib.dumps(p, fmt=plistlib.FMT_BINARY)

        def cycle(p):
            p["$objects"][3]["NS.objects"] = [plistlib.UID(1)]

        cases = {
            "truncated": keyed_archive.encode({"a": 1})[:-9],
            "not a plist": b"\x00\xffhello",
            "no archiver": variant(lambda p: p.pop("$archiver")),
            "uid outside": variant(lambda p: p["$top"].update(root=plistlib.UID(99))),
            "cycle": variant(cycle),
            "lengths": variant(lambda p: p["$objects"][1]["NS.keys"].append(plistlib.UID(2))),
            "unknown class": variant(lambda p: [o.update({"$classname": "NSSecret"}) for o in p["$objects"]
                                                 if isinstance(o, dict) and o.get("$classname") == "NSArray"]),
        }
        self.assertIsNotNone(good)
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(ArchiveError):
                    keyed_archive.decode(data)
        with self.assertRaises(ArchiveError):
            keyed_archive.decode(keyed_archive.encode({"a": 1}), max_bytes=10)
        deep = []
        for _ in range(300):
            deep = [deep]
        with self.assertRaises(ArchiveError):
            keyed_archive.decode(keyed_archive.encode(deep))


@unittest.skipUnless(os.path.exists(os.environ.get("SKELVCTL", "")), "skelvctl not built")
class AgainstSkelvctl(unittest.TestCase):
    """Both codecs read what the other writes."""

    value = {k: v for k, v in SAMPLE["info"].items() if k not in ("raw",)}

    def run_ctl(self, *args, data):
        r = subprocess.run([os.environ["SKELVCTL"], "archive", *args], input=data, capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_skelvctl_reads_ours(self):
        out = self.run_ctl("decode", data=keyed_archive.encode(self.value))
        self.assertEqual(json.loads(out), keyed_archive.to_json(self.value))

    def test_we_read_skelvctls(self):
        archive = self.run_ctl("encode", data=json.dumps(keyed_archive.to_json(self.value)).encode())
        self.assertEqual(keyed_archive.decode(archive), self.value)


class ServerProcess:
    def __init__(self, *options):
        self.events = tempfile.NamedTemporaryFile("r", suffix=".jsonl", delete=False)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "skelv_test_server.py"), "--events", self.events.name, *options],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("READY port="), line
        self.url = "ws://127.0.0.1:" + line.split("=")[1].strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        os.unlink(self.events.name)

    def logged(self):
        with open(self.events.name) as f:
            return [json.loads(line) for line in f]

    def wait_logged(self, predicate, count):
        """The logged entries matching predicate, once there are count of them
        (the server writes them after the client has seen the effect)."""
        for _ in range(300):
            found = [e for e in self.logged() if predicate(e)]
            if len(found) >= count:
                return found
            time.sleep(0.05)
        return found


async def login_and_collect(url, pushes=0, wait_for=1):
    """Logs in as a monitor, sends pushes, returns what the server sent."""
    received = []
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send(keyed_archive.encode({"event": "login:auth", "info": {
            "email": "a@b.c", "serial": "SER-1", "name": "Desk", "password": "pw", "kind": "monitor",
            "metadata": {"updateInterval": 3, "model": "PC", "routerIP": ""}}}))
        try:
            while len(received) < wait_for:
                received.append(await asyncio.wait_for(ws.recv(), 30))
        except websockets.ConnectionClosed:
            pass
        for i in range(pushes):
            await ws.send(keyed_archive.encode({"event": "monitor:push", "info": {
                "date": Date(1.0 + i), "info": {"kSkelvCPUInfo": {}, "kSkelvMemoryInfo": {}},
                "alerts": [SAMPLE["info"]["alerts"][0]]}}))
        if pushes:
            await ws.wait_closed()
    return received


def envelope(message):
    return keyed_archive.decode(message) if isinstance(message, bytes) else message


class ServerBehaviour(unittest.TestCase):
    def test_login_success_summary_and_exit_after(self):
        server = ServerProcess("--summary", "--exit-after", "2")
        try:
            received = asyncio.run(login_and_collect(server.url, pushes=2))
            self.assertEqual(envelope(received[0]), {"event": "login:success", "info": {}})
            self.assertEqual(server.proc.wait(timeout=30), 0)
            lines = server.proc.stdout.read().splitlines()
            self.assertEqual(lines, [
                'push serial="SER-1" name="Desk" info=2 alerts=1 date=2001-01-01T00:00:01.000Z',
                'push serial="SER-1" name="Desk" info=2 alerts=1 date=2001-01-01T00:00:02.000Z'])
            ins = [e for e in server.logged() if e.get("dir") == "in"]
            self.assertEqual([e["event"] for e in ins], ["login:auth", "monitor:push", "monitor:push"])
            self.assertEqual(len(ins[0]["info"]), 6)
        finally:
            server.stop()

    def test_login_errors(self):
        for option, expected in (("error:Bad password", {"description": "Bad password"}),
                                 ("error", {"description": "Login refused"}), ("error-nodesc", {})):
            with self.subTest(option):
                server = ServerProcess("--reply", option)
                try:
                    received = asyncio.run(login_and_collect(server.url))
                    self.assertEqual(envelope(received[0]), {"event": "login:error", "info": expected})
                finally:
                    server.stop()

    def test_close_after_login(self):
        server = ServerProcess("--close-after-login")
        try:
            received = asyncio.run(login_and_collect(server.url, wait_for=5))
            self.assertEqual([envelope(m)["event"] for m in received], ["login:success"])
        finally:
            server.stop()

    def test_connections_that_end_without_a_close(self):
        for options in (("--truncate-after-login",), ("--drop-after", "0.2")):
            with self.subTest(options):
                server = ServerProcess(*options)
                try:
                    received = asyncio.run(login_and_collect(server.url, wait_for=5))
                    self.assertEqual([envelope(m)["event"] for m in received], ["login:success"])
                    closes = server.wait_logged(lambda e: e.get("type") == "close", 1)
                    self.assertEqual(len(closes), 1)
                    self.assertEqual(closes[0]["code"], 1006)
                finally:
                    server.stop()

    def test_no_handshake_never_answers(self):
        server = ServerProcess("--no-handshake")

        async def attempt():
            async with websockets.connect(server.url, open_timeout=0.5):
                pass

        try:
            with self.assertRaises(asyncio.TimeoutError):
                asyncio.run(attempt())
        finally:
            server.stop()

    def test_garbage_and_presence(self):
        server = ServerProcess("--garbage", "--presence", "--huge-bytes", "4096")
        try:
            received = asyncio.run(login_and_collect(server.url, wait_for=11))
            self.assertEqual(envelope(received[0])["event"], "login:success")
            with self.assertRaises(ArchiveError):
                keyed_archive.decode(received[1])
            self.assertIsInstance(received[2], str)
            self.assertIsInstance(envelope(received[3]), list)
            self.assertEqual(envelope(received[4])["event"], "chat:hello")
            self.assertGreater(len(received[5]), 4096)
            self.assertEqual([envelope(m)["event"] for m in received[6:]],
                             ["presence:monitor_list", "presence:monitor_join", "monitor:push",
                              "monitor:records", "presence:monitor_leave"])
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
