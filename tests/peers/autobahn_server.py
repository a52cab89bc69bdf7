#!/usr/bin/python3
"""Scripted WebSocket server on Debian's python3-autobahn that replays the situations of the
usual conformance categories against a client in echo mode. The request path names the
situation (see CASES); the server checks the echoes and closes with 1000 "ok" when they
match, 4000 "mismatch" otherwise. Usage: autobahn_server.py [--pmd MODE]; MODE is off,
default, client-no-context, client-bits-9 or client-bits-15. Prints "PORT <n>"; leaves
when its standard input closes."""
import asyncio
import random
import struct
import sys

from autobahn.asyncio.websocket import WebSocketServerFactory, WebSocketServerProtocol
from autobahn.websocket.compress import PerMessageDeflateOffer, PerMessageDeflateOfferAccept

MODE = sys.argv[sys.argv.index("--pmd") + 1] if "--pmd" in sys.argv else "off"

TEXT = 1
BINARY = 2


_TEXT_CYCLE = bytes(range(97, 123))
_BINARY_CYCLE = bytes((i * 31 + 7) % 256 for i in range(256))


def pattern(n, text=True):
    cycle = _TEXT_CYCLE if text else _BINARY_CYCLE
    return (cycle * (n // len(cycle) + 1))[:n]


def words(n, seed=1):
    """Random words: compressible text whose matches reach far back."""
    rnd = random.Random(seed)
    vocabulary = [b"cpu", b"memory", b"disk", b"load", b"0.42", b"swap", b"fan", b"temperature", b"process"]
    return b" ".join(rnd.choice(vocabulary) for _ in range(n // 3))[:n]


KOSME = "\u03ba\u1f79\u03c3\u03bc\u03b5".encode()


def fragments(payload, size):
    """A text message as raw frames of size bytes each."""
    parts = [payload[i:i + size] for i in range(0, len(payload), size)]
    return [("frame", TEXT if i == 0 else 0, part, {"fin": i == len(parts) - 1}) for i, part in enumerate(parts)]


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


# Each case: list of steps. ("msg", payload, binary) sends a message and expects it back;
# ("frame", opcode, payload, kwargs) sends a raw frame; ("expect", payload, binary) only expects;
# ("ping", payload) sends a ping and expects the pong.
CASES = {
    # framing
    "text-sizes": [("msg", pattern(n), False) for n in (0, 1, 125, 126, 127, 128, 65535, 65536)],
    "binary-sizes": [("msg", pattern(n, False), True) for n in (0, 1, 125, 126, 127, 128, 65535, 65536)],
    "chopped": [("frame", BINARY, pattern(65536, False), {"chopsize": 997}), ("expect", pattern(65536, False), True),
                ("frame", TEXT, pattern(300), {"chopsize": 1}), ("expect", pattern(300), False)],
    # pings and pongs
    "ping-sizes": [("ping", b""), ("ping", b"p" * 125), ("msg", b"after", False)],
    "ping-126": [("frame", 9, b"p" * 126, {})],
    "ping-not-final": [("frame", 9, b"p", {"fin": False})],
    "unsolicited-pong": [("frame", 10, b"unasked", {}), ("msg", b"after", False)],
    # reserved bits and opcodes
    "rsv1-without-deflate": [("frame", TEXT, b"x", {"rsv": 4})],
    "rsv2": [("frame", TEXT, b"x", {"rsv": 2})],
    "rsv3-on-ping": [("frame", 9, b"", {"rsv": 1})],
    "opcode-3": [("frame", 3, b"", {})],
    "opcode-11": [("frame", 11, b"", {})],
    # fragmentation
    "ping-between-fragments": [("frame", TEXT, b"frag", {"fin": False}), ("frame", 9, b"p", {}),
                               ("frame", 0, b"ment", {}), ("expect", b"fragment", False)],
    "orphan-continuation": [("frame", 0, b"x", {})],
    "new-message-inside-message": [("frame", TEXT, b"a", {"fin": False}), ("frame", TEXT, b"b", {})],
    # UTF-8
    "utf8-split-in-code-points": fragments(KOSME, 1) + [("expect", KOSME, False)],
    "utf8-invalid": [("frame", TEXT, b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xf4\x90\x80\x80", {})],
    "utf8-invalid-in-fragment": [("frame", TEXT, KOSME, {"fin": False}), ("frame", 0, b"\xff", {})],
    "utf8-overlong": [("frame", TEXT, b"\xc0\xaf", {})],
    "utf8-surrogate": [("frame", TEXT, b"\xed\xa0\x80", {})],
    # close handling
    "close-empty": [("frame", 8, b"", {})],
    "close-one-byte": [("frame", 8, b"\x03", {})],
    "close-123-byte-reason": [("frame", 8, close_payload(3000, b"r" * 123), {})],
    "close-code-4999": [("frame", 8, close_payload(4999), {})],
    "close-code-1004": [("frame", 8, close_payload(1004), {})],
    "close-code-1006": [("frame", 8, close_payload(1006), {})],
    "close-code-5000": [("frame", 8, close_payload(5000), {})],
    "close-invalid-reason": [("frame", 8, close_payload(1000, b"\xc3\x28"), {})],
    # limits
    "message-16mib": [("msg", pattern(16 * 1024 * 1024, False), True)],
    "message-over-16mib": [("frame", BINARY, pattern(16 * 1024 * 1024 + 1, False), {})],
    "many-small-fragments": fragments(pattern(10000), 10) + [("expect", pattern(10000), False)],
    # permessage-deflate payloads (the negotiated parameters come from --pmd)
    "deflate-messages": [("msg", pattern(n, text), not text) for n in (1, 100, 1000, 70000) for text in (True, False)]
                        + [("msg", words(n, n), text) for n in (3000, 70000) for text in (True, False)]
                        + [("msg", pattern(1000), False)],
}


class Scripted(WebSocketServerProtocol):
    def onConnect(self, request):
        self.case = request.path.strip("/")
        self.expected = []
        self.received = []
        self.pings = []
        self.pongs = []

    def onOpen(self):
        steps = CASES.get(self.case)
        if steps is None:
            self.sendClose(4004, "unknown case")
            return
        for step in steps:
            kind = step[0]
            if kind == "msg":
                self.expected.append((step[1], step[2]))
                self.sendMessage(step[1], isBinary=step[2])
            elif kind == "expect":
                self.expected.append((step[1], step[2]))
            elif kind == "ping":
                self.pings.append(step[1])
                self.sendPing(step[1])
            else:
                _, opcode, payload, kwargs = step
                if opcode == 9:
                    self.pings.append(payload)
                self.sendFrame(opcode, payload, **kwargs)
        self.check()

    def onPong(self, payload):
        self.pongs.append(payload)
        self.check()

    def onMessage(self, payload, isBinary):
        self.received.append((payload, isBinary))
        self.check()

    def check(self):
        if not self.expected or len(self.received) < len(self.expected) or len(self.pongs) < len(self.pings):
            return
        ok = self.received == self.expected and self.pongs == self.pings
        self.sendClose(1000 if ok else 4000, "ok" if ok else "mismatch")
        self.expected = []


def accept(offers):
    for offer in offers:
        if not isinstance(offer, PerMessageDeflateOffer):
            continue
        if MODE == "default":
            return PerMessageDeflateOfferAccept(offer)
        if MODE == "client-no-context":
            return PerMessageDeflateOfferAccept(offer, request_no_context_takeover=True)
        if MODE.startswith("client-bits-"):
            return PerMessageDeflateOfferAccept(offer, request_max_window_bits=int(MODE.rsplit("-", 1)[1]))
    return None


async def main():
    factory = WebSocketServerFactory("ws://127.0.0.1")
    factory.protocol = Scripted
    options = {"maxMessagePayloadSize": 0, "maxFramePayloadSize": 0, "closeHandshakeTimeout": 2,
               "openHandshakeTimeout": 10}
    if MODE != "off":
        options["perMessageCompressionAccept"] = accept
    factory.setProtocolOptions(**options)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, "127.0.0.1", 0)
    print(f"READY {server.sockets[0].getsockname()[1]}", flush=True)
    done = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: done.done() or (sys.stdin.buffer.read1(1) or done.set_result(None)))
    await done


asyncio.run(main())
