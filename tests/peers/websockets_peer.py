#!/usr/bin/python3
"""WebSocket peer on Debian's python3-websockets (a second permessage-deflate implementation).

    websockets_peer.py [--port 0] [--payload-dir DIR] [--lifetime S]

Listens on 127.0.0.1 with the library's default compression, which narrows both windows to
12 bits. Prints "READY <port>". Paths:
    /echo?n=N                          echo every message; close 1000 "echoed N" after N of them
    /source?m=text:F&m=binary:F        send the files; the client echoes them; close 1000 "verified"
                                       when all came back unchanged, else 4000 "mismatch ..."
"""
import argparse
import asyncio
import json
import os
import urllib.parse

import websockets


def event(obj):
    print("EVENT " + json.dumps(obj), flush=True)


async def handler(ws, path, payload_dir):
    url = urllib.parse.urlsplit(path)
    q = urllib.parse.parse_qs(url.query)
    ident = q.get("id", [""])[0]
    event({"id": ident, "path": url.path, "open": True,
           "extensions": ws.response_headers.get("Sec-WebSocket-Extensions", "")})
    try:
        if url.path == "/echo":
            n = int(q.get("n", ["0"])[0])
            for i in range(n):
                await ws.send(await ws.recv())
            await ws.close(1000, f"echoed {n}")
        elif url.path == "/source":
            msgs = []
            for m in q.get("m", []):
                kind, name = m.split(":", 1)
                with open(os.path.join(payload_dir, name), "rb") as f:
                    data = f.read()
                msgs.append(data.decode() if kind == "text" else data)
            for m in msgs:
                await ws.send(m)
            for i, m in enumerate(msgs):
                got = await ws.recv()
                if got != m:
                    await ws.close(4000, f"mismatch {i}")
                    return
            await ws.close(1000, "verified")
        else:
            await ws.close(4004, "no such path")
    except websockets.ConnectionClosed:
        pass
    finally:
        event({"id": ident, "close": ws.close_code, "reason": ws.close_reason})


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--payload-dir", default=".")
    ap.add_argument("--lifetime", type=float, default=900)
    args = ap.parse_args()
    async with websockets.serve(lambda ws, path: handler(ws, path, args.payload_dir), "127.0.0.1", args.port,
                                max_size=64 * 1024 * 1024) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(f"READY {port}", flush=True)
        await asyncio.sleep(args.lifetime)


if __name__ == "__main__":
    asyncio.run(main())
