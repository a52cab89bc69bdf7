#!/usr/bin/python3
"""Raw WebSocket test server (asyncio + zlib) for handshake and deflate faults that real
servers do not produce. The request path names the situation; prints "PORT <n>" once
listening on 127.0.0.1 and leaves when its standard input closes."""
import asyncio
import base64
import hashlib
import struct
import sys
import zlib

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def frame(opcode, payload, fin=True, rsv1=False):
    b0 = (0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", b0, n)
    elif n <= 0xFFFF:
        head = struct.pack("!BBH", b0, 126, n)
    else:
        head = struct.pack("!BBQ", b0, 127, n)
    return head + payload


def close_frame(code=1000, reason=b""):
    return frame(8, struct.pack("!H", code) + reason)


def compress_sync(z, data):
    return (z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH))[:-4]


def response(key, extensions=None, accept=None, status="101 Switching Protocols"):
    lines = [f"HTTP/1.1 {status}", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Accept: {accept or accept_for(key)}"]
    if extensions:
        lines.append(f"Sec-WebSocket-Extensions: {extensions}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


async def read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", await reader.readexactly(8))[0]
    key = await reader.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
    data = bytes(c ^ key[i % 4] for i, c in enumerate(await reader.readexactly(n)))
    return b0, data


async def handle(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        path = lines[0].split(" ")[1].strip("/")
        fields = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        key = fields.get("sec-websocket-key", "")
        out = writer.write
        if path == "bad-accept":
            out(response(key, accept=accept_for("something else")))
        elif path == "status-200":
            out(response(key, status="200 OK"))
        elif path == "long-head":
            out(b"HTTP/1.1 101 Switching Protocols\r\nX-Filler: " + b"a" * 20000)
        elif path == "ext-server-bits-7":
            out(response(key, "permessage-deflate; server_max_window_bits=7"))
        elif path == "ext-client-bits-8":
            out(response(key, "permessage-deflate; client_max_window_bits=8"))
        elif path == "ext-unknown-param":
            out(response(key, "permessage-deflate; x-unknown=1") + frame(1, b"ok") + close_frame())
        elif path == "frame-with-101":
            out(response(key) + frame(1, b"early") + close_frame(1000, b"bye"))
        elif path == "corrupt-deflate":
            out(response(key, "permessage-deflate") + frame(2, b"\xff\xff\xff\xff", rsv1=True))
        elif path == "bfinal":
            msgs = b""
            for text in (b"first", b"second"):
                z = zlib.compressobj(wbits=-15)
                msgs += frame(1, z.compress(text) + z.flush(zlib.Z_FINISH), rsv1=True)
            out(response(key, "permessage-deflate") + msgs + close_frame())
        elif path == "chopped":
            data = response(key, "permessage-deflate") + frame(1, compress_sync(zlib.compressobj(wbits=-15), b"chopped"), rsv1=True) + close_frame()
            for i in range(len(data)):
                out(data[i:i + 1])
                await writer.drain()
                await asyncio.sleep(0.001)
        elif path.startswith("echo-client-bits-"):
            # Inflate what the client compressed with the narrow window it was told to use.
            bits = int(path.rsplit("-", 1)[1])
            out(response(key, f"permessage-deflate; client_max_window_bits={bits}"))
            inflater = zlib.decompressobj(wbits=-bits)
            for _ in range(3):
                b0, data = await read_frame(reader)
                if b0 & 0x40:
                    data = inflater.decompress(data + b"\x00\x00\xff\xff")
                out(frame(b0 & 0x0F, data))
            out(close_frame(1000, b"inflated"))
        else:
            out(response(key, status="404 Not Found"))
        await writer.drain()
        await asyncio.wait_for(reader.read(1 << 20), timeout=5)
    except Exception as e:  # a failing client may drop the connection at any point
        print("raw_server:", type(e).__name__, e, file=sys.stderr)
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: done.done() or (sys.stdin.buffer.read1(1) or done.set_result(None)))
    await done


asyncio.run(main())
