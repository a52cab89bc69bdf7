#!/usr/bin/python3
"""A monitoring server for tests and for trying the daemon by hand.

Accepts WebSocket connections on a loopback address, answers "login:auth" as
told, decodes every message (keyed archives, read with plistlib, independent of
the daemon's codec) and can print one line per snapshot, close connections, send
presence and record messages and send garbage.

Prints "READY port=<port>" on stdout once listening.
"""

import argparse
import asyncio
import json
import os
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import keyed_archive  # noqa: E402


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default)")
    p.add_argument("--reply", default="success",
                   help="answer to login:auth: success, error[:description], error-nodesc or none")
    p.add_argument("--close-after-login", action="store_true",
                   help="close the connection right after answering the login")
    p.add_argument("--garbage", action="store_true",
                   help="after the login answer send a non-archive binary message, a text message, "
                        "an archive of a list, an unknown event and an archive over --huge-bytes")
    p.add_argument("--huge-bytes", type=int, default=17 << 20,
                   help="size of the oversized archive sent by --garbage (default 17 MiB; 0: none)")
    p.add_argument("--presence", action="store_true",
                   help="after the login answer send presence and monitor messages, as to a viewer")
    p.add_argument("--summary", action="store_true",
                   help="print one line per monitor:push: serial, name, info keys, alerts, date")
    p.add_argument("--events", metavar="FILE",
                   help="append one JSON line per connection event and decoded message")
    p.add_argument("--exit-after", type=int, metavar="N", default=0,
                   help="exit (status 0) after N monitor:push messages")
    p.add_argument("--drop-after", type=float, metavar="SECONDS", default=0,
                   help="abort each connection's TCP stream this long after it opened, without a close")
    p.add_argument("--truncate-after-login", action="store_true",
                   help="after the login answer send half of a binary frame, then abort the TCP stream")
    p.add_argument("--no-handshake", action="store_true",
                   help="accept TCP connections but never answer the opening handshake")
    p.add_argument("--no-compression", action="store_true", help="do not accept permessage-deflate")
    p.add_argument("--max-size", type=int, default=64 << 20, help="largest message accepted (bytes)")
    return p.parse_args(argv)


class Server:
    def __init__(self, args):
        self.args = args
        self.pushes = 0
        self.connections = 0
        self.done = asyncio.Event()
        self.events_file = open(args.events, "a", buffering=1) if args.events else None

    def record(self, **entry):
        if self.events_file:
            entry.setdefault("time", time.time())
            self.events_file.write(json.dumps(entry, sort_keys=False) + "\n")

    async def send(self, ws, conn, event, info):
        await ws.send(keyed_archive.encode({"event": event, "info": info}))
        self.record(conn=conn, dir="out", event=event, info=keyed_archive.to_json(info))

    async def answer_login(self, ws, conn):
        reply = self.args.reply
        if reply == "success":
            await self.send(ws, conn, "login:success", {})
        elif reply == "error-nodesc":
            await self.send(ws, conn, "login:error", {})
        elif reply == "error" or reply.startswith("error:"):
            description = reply[len("error:"):] if reply.startswith("error:") else "Login refused"
            await self.send(ws, conn, "login:error", {"description": description})
        else:
            return
        if reply == "success":
            if self.args.garbage:
                await self.send_garbage(ws, conn)
            if self.args.presence:
                await self.send_presence(ws, conn)
        if self.args.truncate_after_login:
            # A binary frame announcing 1000 bytes, cut off after 500: the peer is
            # left in the middle of a message when the stream ends.
            ws.transport.write(bytes([0x82, 126, 0x03, 0xE8]) + b"\x00" * 500)
            self.record(conn=conn, dir="out", event="$truncated")
            ws.transport.abort()
            return
        if self.args.close_after_login:
            await ws.close(1001, "closing after login")

    async def send_garbage(self, ws, conn):
        await ws.send(b"\x00\xffnot a keyed archive")
        await ws.send("a text message")
        await ws.send(keyed_archive.encode(["login:error", {"description": "inside a list"}]))
        await ws.send(keyed_archive.encode({"event": "chat:hello", "info": {}}))
        if self.args.huge_bytes > 0:
            await ws.send(keyed_archive.encode({"event": "login:error", "info": {"description": "x" * 16,
                                                                              "blob": b"\0" * self.args.huge_bytes}}))
        self.record(conn=conn, dir="out", event="$garbage")

    async def send_presence(self, ws, conn):
        def monitor(serial, name):
            return {"serial": serial, "name": name,
                    "metadata": {"updateInterval": 3, "model": "TestPC1,1", "routerIP": "192.0.2.1"}}

        alert = {"kind": "kSkelvAlertDiskUsage", "id": "alertDiskUsage_/", "message": "Disk almost full"}
        await self.send(ws, conn, "presence:monitor_list", {"monitors": [monitor("TEST-A", "Alpha")]})
        await self.send(ws, conn, "presence:monitor_join", monitor("TEST-B", "Beta"))
        await self.send(ws, conn, "monitor:push", {"serial": "TEST-B", "alerts": [alert],
                                                   "record": {"date": keyed_archive.Date.now()}})
        await self.send(ws, conn, "monitor:records", {"monitor": "TEST-B", "records": []})
        await self.send(ws, conn, "presence:monitor_leave", {"serial": "TEST-A"})

    def summarize(self, login, info):
        inner = info.get("info") if isinstance(info, dict) else None
        alerts = info.get("alerts") if isinstance(info, dict) else None
        date = info.get("date") if isinstance(info, dict) else None
        print("push serial=%s name=%s info=%s alerts=%s date=%s" % (
            json.dumps(login.get("serial")), json.dumps(login.get("name")),
            len(inner) if isinstance(inner, dict) else "-",
            len(alerts) if isinstance(alerts, list) else "-",
            date.iso() if isinstance(date, keyed_archive.Date) else "-"), flush=True)

    async def handle(self, ws, path=None):
        self.connections += 1
        conn = self.connections
        login = {}
        self.record(conn=conn, type="open", path=getattr(ws, "path", path))
        dropper = None
        if self.args.drop_after > 0:
            def drop():
                self.record(conn=conn, type="drop")
                ws.transport.abort()
            dropper = asyncio.get_running_loop().call_later(self.args.drop_after, drop)
        try:
            async for message in ws:
                if isinstance(message, str):
                    self.record(conn=conn, dir="in", error="text message")
                    continue
                try:
                    decoded = keyed_archive.decode(message, max_bytes=self.args.max_size)
                except keyed_archive.ArchiveError as e:
                    self.record(conn=conn, dir="in", error=str(e), size=len(message))
                    continue
                if not isinstance(decoded, dict):
                    self.record(conn=conn, dir="in", error="root is not a dictionary")
                    continue
                event = decoded.get("event")
                info = decoded.get("info")
                self.record(conn=conn, dir="in", event=event, size=len(message),
                            info=keyed_archive.to_json(info))
                if event == "login:auth":
                    login = info if isinstance(info, dict) else {}
                    await self.answer_login(ws, conn)
                elif event == "monitor:push":
                    self.pushes += 1
                    if self.args.summary:
                        self.summarize(login, info)
                    if self.args.exit_after and self.pushes >= self.args.exit_after:
                        self.done.set()
        except websockets.ConnectionClosed:
            pass
        finally:
            if dropper:
                dropper.cancel()
            self.record(conn=conn, type="close", code=ws.close_code, reason=ws.close_reason)

    async def silent(self, reader, writer):
        """--no-handshake: read and discard until the peer goes."""
        self.connections += 1
        self.record(conn=self.connections, type="open", handshake=False)
        try:
            while await reader.read(4096):
                pass
        finally:
            writer.close()

    async def run(self):
        if self.args.no_handshake:
            server = await asyncio.start_server(self.silent, self.args.host, self.args.port)
        else:
            server = await websockets.serve(
                self.handle, self.args.host, self.args.port,
                compression=None if self.args.no_compression else "deflate",
                max_size=self.args.max_size, ping_interval=None)
        port = server.sockets[0].getsockname()[1]
        print(f"READY port={port}", flush=True)
        await self.done.wait()
        server.close()
        await server.wait_closed()


def main(argv=None):
    args = parse_args(argv)
    try:
        asyncio.run(Server(args).run())
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
