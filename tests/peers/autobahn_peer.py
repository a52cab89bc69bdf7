#!/usr/bin/python3
"""WebSocket peer on Debian's python3-autobahn (a third permessage-deflate implementation).

    autobahn_peer.py [--variant plain|narrow] [--port 0] [--payload-dir DIR] [--lifetime S]

plain:  accepts permessage-deflate as offered.
narrow: asks the client for client_no_context_takeover and a 9-bit window, compresses its own
        messages with a 10-bit window and no context takeover, and fragments them every 4000 bytes.
Prints "READY <port>". Paths as for the other peers:
    /echo?n=N                      echo every message; close 1000 "echoed N" after N of them
    /source?m=text:F&m=binary:F    send the files; the client echoes them; close 1000 "verified"
                                   when all came back unchanged, else 4000 "mismatch ..."
"""
import argparse
import asyncio
import json
import os

from autobahn.asyncio.websocket import WebSocketServerFactory, WebSocketServerProtocol
from autobahn.websocket.compress import PerMessageDeflateOffer, PerMessageDeflateOfferAccept


def event(obj):
    print("EVENT " + json.dumps(obj), flush=True)


def make_protocol(payload_dir):
    class Peer(WebSocketServerProtocol):
        def onConnect(self, request):
            self.route = request.path
            self.params = request.params
            self.ident = request.params.get("id", [""])[0]
            self.seen = 0
            self.sources = []

        def onOpen(self):
            event({"id": self.ident, "path": self.route, "open": True,
                   "extensions": [repr(e) for e in (self.websocket_extensions_in_use or [])]})
            if self.route == "/source":
                for m in self.params.get("m", []):
                    kind, name = m.split(":", 1)
                    with open(os.path.join(payload_dir, name), "rb") as f:
                        self.sources.append((f.read(), kind == "binary"))
                for data, binary in self.sources:
                    self.sendMessage(data, isBinary=binary)
            elif self.route != "/echo":
                self.sendClose(4004, "no such path")

        def onMessage(self, payload, isBinary):
            if self.route == "/echo":
                self.sendMessage(payload, isBinary=isBinary)
                self.seen += 1
                if self.seen == int(self.params.get("n", ["0"])[0]):
                    self.sendClose(1000, f"echoed {self.seen}")
            elif self.route == "/source":
                want = self.sources[self.seen] if self.seen < len(self.sources) else None
                if want != (payload, isBinary):
                    self.sendClose(4000, f"mismatch {self.seen}")
                    return
                self.seen += 1
                if self.seen == len(self.sources):
                    self.sendClose(1000, "verified")

        def onClose(self, wasClean, code, reason):
            event({"id": getattr(self, "ident", ""), "close": code, "reason": reason, "clean": wasClean})

    return Peer


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--variant", choices=("plain", "narrow"), default="plain")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--payload-dir", default=".")
    ap.add_argument("--lifetime", type=float, default=900)
    args = ap.parse_args()

    def accept(offers):
        for offer in offers:
            if isinstance(offer, PerMessageDeflateOffer):
                if args.variant == "narrow":
                    return PerMessageDeflateOfferAccept(offer, request_no_context_takeover=True,
                                                        request_max_window_bits=9,
                                                        no_context_takeover=True, window_bits=10)
                return PerMessageDeflateOfferAccept(offer)
        return None

    factory = WebSocketServerFactory()
    factory.protocol = make_protocol(args.payload_dir)
    options = dict(perMessageCompressionAccept=accept, maxMessagePayloadSize=64 << 20,
                   maxFramePayloadSize=64 << 20, openHandshakeTimeout=30, closeHandshakeTimeout=10)
    if args.variant == "narrow":
        options["autoFragmentSize"] = 4000
    factory.setProtocolOptions(**options)
    server = await asyncio.get_running_loop().create_server(factory, "127.0.0.1", args.port)
    print(f"READY {server.sockets[0].getsockname()[1]}", flush=True)
    await asyncio.sleep(args.lifetime)


if __name__ == "__main__":
    asyncio.run(main())
