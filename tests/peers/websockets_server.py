#!/usr/bin/python3
"""Echo server on Debian's python3-websockets (a second deflate implementation). Prints
"PORT <n>"; a text message "close" makes it close with 1000; leaves when stdin closes."""
import asyncio
import sys

import websockets


async def echo(ws, path=None):
    async for message in ws:
        if message == "close":
            await ws.close(1000, "python")
            return
        await ws.send(message)


async def main():
    async with websockets.serve(echo, "127.0.0.1", 0, max_size=None, compression="deflate") as server:
        print("PORT", next(iter(server.sockets)).getsockname()[1], flush=True)
        loop = asyncio.get_running_loop()
        done = loop.create_future()
        loop.add_reader(sys.stdin.fileno(), lambda: done.done() or (sys.stdin.buffer.read1(1) or done.set_result(None)))
        await done


asyncio.run(main())
