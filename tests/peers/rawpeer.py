#!/usr/bin/python3
"""Scripted WebSocket server on raw asyncio streams.

Each connection plays one row of a case table (the request path names it:
/c/<case> for the conformance table, /f/<case> for the fault table). The server
writes the exact bytes the row asks for, reads what the client sends back and
prints one verdict line per connection:

    RESULT {"case": ..., "ok": true|false, "detail": ...}

Run: rawpeer.py [--port 0] [--lifetime 900]; it prints "READY <port>" once listening.
"""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import urllib.parse
import zlib
from dataclasses import dataclass, field
from typing import Callable, Optional

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CONT, TEXT, BINARY, CLOSE, PING, PONG = 0, 1, 2, 8, 9, 10
RSV1, RSV2, RSV3 = 4, 2, 1
DOMAIN = "SkelvWebSocketErrorDomain"


def mask_bytes(data: bytes, key: bytes) -> bytes:
    if not data:
        return data
    n = len(data)
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def frame(opcode, payload=b"", fin=True, rsv=0, mask=None, length=None) -> bytes:
    """One frame; `length` overrides the announced payload length."""
    b0 = (0x80 if fin else 0) | (rsv << 4) | (opcode & 0x0F)
    n = len(payload) if length is None else length
    m = 0x80 if mask else 0
    if n < 126:
        head = bytes([b0, m | n])
    elif n < 65536:
        head = bytes([b0, m | 126]) + struct.pack("!H", n)
    else:
        head = bytes([b0, m | 127]) + struct.pack("!Q", n)
    if mask:
        return head + mask + mask_bytes(payload, mask)
    return head + payload


def close_payload(code=None, reason=b"") -> bytes:
    if code is None:
        return b""
    if isinstance(reason, str):
        reason = reason.encode()
    return struct.pack("!H", code) + reason


def accept_for(key: str) -> str:
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def deflate_params(ext: Optional[str]) -> dict:
    """The permessage-deflate parameters a response value announces (None: not negotiated)."""
    if not ext:
        return None
    parts = [p.strip() for p in ext.split(";")]
    if parts[0] != "permessage-deflate":
        return None
    p = {"server_bits": 15, "client_bits": 15, "server_nct": False, "client_nct": False}
    for part in parts[1:]:
        name, _, value = part.partition("=")
        if name == "server_max_window_bits" and value:
            p["server_bits"] = int(value)
        elif name == "client_max_window_bits" and value:
            p["client_bits"] = int(value)
        elif name == "server_no_context_takeover":
            p["server_nct"] = True
        elif name == "client_no_context_takeover":
            p["client_nct"] = True
    return p


class Deflate:
    """Server-side compressor for outgoing messages."""

    def __init__(self, bits=15, no_context=False):
        self.bits, self.no_context, self.c = bits, no_context, None

    def compress(self, data: bytes) -> bytes:
        if self.c is None or self.no_context:
            self.c = zlib.compressobj(6, zlib.DEFLATED, -self.bits)
        out = self.c.compress(data) + self.c.flush(zlib.Z_SYNC_FLUSH)
        assert out.endswith(b"\x00\x00\xff\xff")
        return out[:-4]


# ---------------------------------------------------------------- script items

@dataclass
class Msg:
    """A data message, optionally fragmented (sizes of all but the last fragment) and compressed."""
    opcode: int
    payload: bytes
    split: tuple = ()
    compress: bool = False
    ping_between: bytes = None  # payload of a ping put after the first fragment
    echo: bool = True        # the client is expected to send it back
    wire: bytes = None       # exact frames to send instead of encoding the payload


@dataclass
class Ping:
    payload: bytes = b""


@dataclass
class Raw:
    data: bytes


@dataclass
class Pause:
    """Wait until the client echoed everything expected so far."""


def script_bytes(items, deflate: Optional[Deflate]):
    """Yields (bytes, expected echoes, expected pongs) per item, compressing where asked."""
    for it in items:
        if isinstance(it, Msg) and it.wire is not None:
            yield it.wire, [(it.opcode, it.payload)] if it.echo else [], []
        elif isinstance(it, Msg):
            data = it.payload
            rsv = 0
            if it.compress:
                data = deflate.compress(data)
                rsv = RSV1
            sizes = list(it.split)
            pieces, pos = [], 0
            for s in sizes:
                pieces.append(data[pos:pos + s])
                pos += s
            pieces.append(data[pos:])
            out = bytearray()
            pongs = []
            for i, piece in enumerate(pieces):
                op = it.opcode if i == 0 else CONT
                out += frame(op, piece, fin=(i == len(pieces) - 1), rsv=rsv if i == 0 else 0)
                if i == 0 and it.ping_between is not None:
                    out += frame(PING, it.ping_between)
                    pongs.append(it.ping_between)
            yield bytes(out), [(it.opcode, it.payload)] if it.echo else [], pongs
        elif isinstance(it, Ping):
            yield frame(PING, it.payload), [], [it.payload]
        elif isinstance(it, Raw):
            yield it.data, [], []
        elif isinstance(it, Pause):
            yield None, [], []
        else:
            raise TypeError(it)


# ---------------------------------------------------------------- expectations

@dataclass(frozen=True)
class Expect:
    """What the client should do.

    kind: "echo"   - echo every message, answer every ping; the server then closes 1000 "done"
          "close"  - the client starts a closing handshake with `code` (and `reason` when given)
          "peer"   - the server's own close (in the script) is reported as close <code> true <reason>
          "fail"   - the client reports fail <DOMAIN> <code> <reason> and exits 1
          "open"   - for handshake rows: echo, with the open line carrying `open_line`
    alternatives: other acceptable client final lines (regex), for behaviours left open.
    """
    kind: str
    code: Optional[int] = None
    reason: Optional[str] = None
    alternatives: tuple = ()
    open_line: Optional[str] = None


ECHO = Expect("echo")


def closes(code, reason=None, **kw):
    return Expect("close", code, reason, **kw)


def peer(code, reason=""):
    return Expect("peer", code, reason)


def fails(code, reason=None, **kw):
    return Expect("fail", code, reason, **kw)


@dataclass
class Case:
    name: str
    items: list = field(default_factory=list)
    expect: Expect = ECHO
    ext: Optional[str] = None            # Sec-WebSocket-Extensions of the response
    chop: int = 0                        # deliver the script in pieces of this many bytes
    args: tuple = ()                     # extra skelv-ws-cat options
    handshake: Optional[Callable] = None  # custom response: f(request) -> bytes or None (no answer)
    check_request: Optional[Callable] = None  # f(request, port) -> error text or None
    after_handshake: str = ""            # "drop": close TCP right after the 101
    timeout: float = 30.0
    group: str = ""
    query: str = ""                      # appended to the request target


# ---------------------------------------------------------------- request and client frames

@dataclass
class Request:
    line: str
    target: str
    headers: list           # (name, value) in order
    raw: bytes

    def get(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


def parse_request(raw: bytes) -> Request:
    text = raw.decode("latin-1")
    lines = text.split("\r\n")
    parts = lines[0].split(" ")
    headers = []
    for ln in lines[1:]:
        if not ln:
            continue
        n, _, v = ln.partition(":")
        headers.append((n.strip(), v.strip()))
    return Request(lines[0], parts[1] if len(parts) > 1 else "", headers, raw)


def standard_response(req: Request, ext: Optional[str], extra=()) -> bytes:
    key = req.get("Sec-WebSocket-Key") or ""
    lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Accept: " + accept_for(key)]
    if ext:
        lines.append("Sec-WebSocket-Extensions: " + ext)
    lines += list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class ClientStream:
    """Reads the client's frames: reassembles and inflates messages, records everything."""

    def __init__(self, reader, params):
        self.reader = reader
        self.params = params
        self.events = []          # ("message", opcode, bytes) | ("ping", b) | ("pong", b) | ("close", code, reason)
        self.violations = []
        self.eof = False
        self.inflater = None
        self.changed = asyncio.Event()

    def _inflate(self, data: bytes) -> bytes:
        p = self.params
        if self.inflater is None or p["client_nct"]:
            # A fresh inflater per message proves the client dropped its context when told to.
            self.inflater = zlib.decompressobj(-p["client_bits"])
        return self.inflater.decompress(data + b"\x00\x00\xff\xff")

    async def run(self):
        parts, first_op, compressed = [], None, False
        try:
            while True:
                h = await self.reader.readexactly(2)
                fin, rsv, op = h[0] & 0x80, (h[0] >> 4) & 7, h[0] & 0x0F
                masked, n = h[1] & 0x80, h[1] & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await self.reader.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
                if not masked:
                    self.violations.append("client frame not masked")
                key = await self.reader.readexactly(4) if masked else b""
                data = await self.reader.readexactly(n)
                if masked:
                    data = mask_bytes(data, key)
                if op >= 8:
                    if op == CLOSE:
                        code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
                        self.events.append(("close", code, data[2:].decode("utf-8", "replace")))
                    elif op == PING:
                        self.events.append(("ping", data))
                    elif op == PONG:
                        self.events.append(("pong", data))
                    else:
                        self.violations.append(f"client sent opcode {op}")
                    self.changed.set()
                    continue
                if op != CONT:
                    first_op, parts = op, []
                    compressed = bool(rsv & RSV1)
                    if compressed and not self.params:
                        self.violations.append("client set RSV1 without permessage-deflate")
                if rsv & (RSV2 | RSV3) or (op == CONT and rsv):
                    self.violations.append(f"client used reserved bits {rsv} on opcode {op}")
                parts.append(data)
                if fin:
                    payload = b"".join(parts)
                    if compressed:
                        try:
                            payload = self._inflate(payload)
                        except zlib.error as e:
                            self.violations.append(f"client message does not inflate: {e}")
                    self.events.append(("message", first_op, payload))
                    self.changed.set()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        self.eof = True
        self.changed.set()

    def of(self, kind):
        return [e for e in self.events if e[0] == kind]

    async def wait(self, pred, timeout):
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while not pred() and not self.eof:
            self.changed.clear()
            left = end - loop.time()
            if left <= 0:
                return False
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                return False
        return pred()


def describe(opcode, payload):
    kind = {TEXT: "text", BINARY: "binary"}.get(opcode, f"op{opcode}")
    return f"{kind} {len(payload)} bytes sha {hashlib.sha256(payload).hexdigest()[:12]}"


# ---------------------------------------------------------------- connection

class Conn:
    """Both directions of one accepted socket.

    Plain non-blocking socket calls rather than asyncio streams: when the client goes away while
    the server is still writing, a stream drops what it had already received, and what the
    client said last (its close frame) is exactly what a verdict needs.
    """

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.out = bytearray()
        self.eof = False
        self.closed = False
        self.loop = asyncio.get_running_loop()

    async def _fill(self):
        if self.eof:
            raise asyncio.IncompleteReadError(bytes(self.buf), None)
        try:
            data = await self.loop.sock_recv(self.sock, 1 << 20)
        except OSError:
            data = b""
        if not data:
            self.eof = True
            raise asyncio.IncompleteReadError(bytes(self.buf), None)
        self.buf += data

    async def readexactly(self, n):
        while len(self.buf) < n:
            await self._fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    async def readuntil(self, sep, limit=1 << 16):
        while sep not in self.buf:
            if len(self.buf) > limit:
                raise asyncio.LimitOverrunError("head too long", len(self.buf))
            await self._fill()
        end = self.buf.index(sep) + len(sep)
        out = bytes(self.buf[:end])
        del self.buf[:end]
        return out

    async def read(self):
        try:
            while True:
                await self._fill()
        except asyncio.IncompleteReadError:
            pass
        out = bytes(self.buf)
        self.buf.clear()
        return out

    def write(self, data):
        self.out += data

    async def drain(self):
        data, self.out = bytes(self.out), bytearray()
        if self.closed:
            raise ConnectionResetError("closed")
        await self.loop.sock_sendall(self.sock, data)
        # Let the reading side run between writes.
        await asyncio.sleep(0)

    def is_closing(self):
        return self.closed

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def finish(self):
        self.closed = True
        self.sock.close()


# ---------------------------------------------------------------- serving one row

async def send_chopped(writer, data: bytes, chop: int):
    if not chop:
        writer.write(data)
        await writer.drain()
        return
    for i in range(0, len(data), chop):
        writer.write(data[i:i + chop])
        await writer.drain()
        await asyncio.sleep(0)


async def play(case: Case, reader, writer, req: Request, port: int) -> str:
    """Plays the row; returns None when the server saw what it expected, else the discrepancy."""
    problems = []
    if case.check_request:
        err = case.check_request(req, port)
        if err:
            problems.append("request: " + err)
    if case.handshake:
        resp = case.handshake(req)
        if resp is not None and b"\r\n\r\n" in resp:
            head, _, rest = resp.partition(b"\r\n\r\n")
            resp_head = head + b"\r\n\r\n"
        else:
            # No complete answer (none, a cut connection, an endless head): the client must give up.
            if resp:
                writer.write(resp)
                await writer.drain()
            elif resp is not None:
                writer.close()
                return "; ".join(problems) or None
            try:
                await asyncio.wait_for(reader.read(), case.timeout)
            except asyncio.TimeoutError:
                problems.append("client kept the connection open")
            return "; ".join(problems) or None
    else:
        resp_head, rest = standard_response(req, case.ext), b""
    params = deflate_params(case.ext)
    deflate = Deflate(params["server_bits"], params["server_nct"]) if params else None

    if case.after_handshake == "drop":
        writer.write(resp_head)
        await writer.drain()
        writer.close()
        return "; ".join(problems) or None

    # Bytes of the whole script go out after the head (the head itself may be chopped too).
    cs = ClientStream(reader, params)
    reader_task = asyncio.create_task(cs.run())
    echoes, pongs = [], []
    ex = case.expect
    try:
        first = True
        for data, e, p in script_bytes(case.items, deflate):
            if data is None:
                await cs.wait(lambda: len(cs.of("message")) >= len(echoes) and len(cs.of("pong")) >= len(pongs),
                              case.timeout)
                continue
            if first:
                data = resp_head + rest + data
                first = False
            echoes += e
            pongs += p
            await send_chopped(writer, data, case.chop)
        if first:
            await send_chopped(writer, resp_head + rest, case.chop)
        if ex.kind in ("echo", "open"):
            await cs.wait(lambda: len(cs.of("message")) >= len(echoes) and len(cs.of("pong")) >= len(pongs),
                          case.timeout)
            writer.write(frame(CLOSE, close_payload(1000, "done")))
            await writer.drain()
    except ConnectionError:
        pass   # the client left early; what it sent before says whether that was right
    await cs.wait(lambda: bool(cs.of("close")), case.timeout)
    if cs.of("close") and not writer.is_closing():
        # Answer a client-initiated close; the client may already have gone.
        try:
            if ex.kind in ("close",):
                writer.write(frame(CLOSE, close_payload(cs.of("close")[0][1] or 1000)))
            await writer.drain()
        except ConnectionError:
            pass
    try:
        await asyncio.wait_for(reader_task, 5)
    except asyncio.TimeoutError:
        reader_task.cancel()

    problems += cs.violations
    got = cs.of("message")
    if ex.kind in ("echo", "open", "close", "peer"):
        for i, (op, payload) in enumerate(echoes):
            if i >= len(got):
                if ex.kind in ("echo", "open"):
                    problems.append(f"echo {i}: missing, expected {describe(op, payload)}")
                break
            if (got[i][1], got[i][2]) != (op, payload):
                problems.append(f"echo {i}: expected {describe(op, payload)}, got {describe(got[i][1], got[i][2])}")
        if ex.kind in ("echo", "open") and len(got) > len(echoes):
            problems.append(f"{len(got) - len(echoes)} unexpected messages from the client")
        got_pongs = [e[1] for e in cs.of("pong")]
        if ex.kind in ("echo", "open") and got_pongs[:len(pongs)] != pongs:
            problems.append(f"pongs: expected {[len(p) for p in pongs]} bytes, got {[len(p) for p in got_pongs]}")
    closes_ = cs.of("close")
    if ex.kind in ("echo", "open", "peer"):
        if not closes_:
            problems.append("no close frame in reply to the server's close")
        elif closes_[0][1] not in (1000, ex.code):
            problems.append(f"client closed with {closes_[0][1]} {closes_[0][2]!r}")
    elif ex.kind == "close":
        if not closes_:
            problems.append(f"no close frame from the client (expected {ex.code})")
        elif closes_[0][1] != ex.code:
            problems.append(f"client closed with {closes_[0][1]} {closes_[0][2]!r}, expected {ex.code}")
        elif ex.reason is not None and closes_[0][2] != ex.reason:
            problems.append(f"client close reason {closes_[0][2]!r}, expected {ex.reason!r}")
    elif ex.kind == "fail":
        # Failing at once may still say goodbye with the matching code; nothing else.
        if closes_ and closes_[0][1] != ex.code:
            problems.append(f"client sent close {closes_[0][1]} while failing with {ex.code}")
    writer.close()
    return "; ".join(problems) or None


def load_tables():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    import conformance_cases
    import fault_cases
    return {"c": {c.name: c for c in conformance_cases.cases()},
            "f": {c.name: c for c in fault_cases.cases()}}


async def serve(args):
    tables = load_tables()

    def result(name, ok, detail):
        print("RESULT " + json.dumps({"case": name, "ok": ok, "detail": detail}), flush=True)

    async def handle(sock):
        conn = Conn(sock)
        name = "?"
        try:
            raw = await asyncio.wait_for(conn.readuntil(b"\r\n\r\n"), 30)
            req = parse_request(raw)
            path = urllib.parse.urlsplit(req.target).path.split("/")
            table, name = (path[1], "/".join(path[2:])) if len(path) > 2 else ("", "")
            case = tables.get(table, {}).get(name)
            if case is None:
                conn.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                await conn.drain()
                result(name, False, "no such case: " + req.target)
                return
            detail = await asyncio.wait_for(play(case, conn, conn, req, args.port_in_use),
                                            case.timeout * 3 + 10)
            result(name, detail is None, detail or "")
        except Exception as e:   # a broken row must show up in the report, not kill the server
            result(name, False, f"server error: {type(e).__name__}: {e}")
        finally:
            conn.finish()

    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", args.port))
    lsock.listen(64)
    lsock.setblocking(False)
    args.port_in_use = lsock.getsockname()[1]
    print(f"READY {args.port_in_use}", flush=True)
    loop = asyncio.get_running_loop()
    tasks = set()

    async def accept_forever():
        while True:
            sock, _ = await loop.sock_accept(lsock)
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            t = asyncio.create_task(handle(sock))
            tasks.add(t)
            t.add_done_callback(tasks.discard)

    try:
        await asyncio.wait_for(accept_forever(), args.lifetime)
    except asyncio.TimeoutError:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--lifetime", type=float, default=900)
    args = ap.parse_args()
    asyncio.run(serve(args))


if __name__ == "__main__":
    # Run through the importable module so the case tables share its classes.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import rawpeer
    rawpeer.main()
