#!/usr/bin/env python3
# A TCP echo server on 127.0.0.1 for the e2e tests and bench scripts: echo_server.py PORT [PORT...].
# Holds every connection until the client ends it; thousands at once.
import asyncio
import sys


async def echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()


async def main():
    servers = [await asyncio.start_server(echo, "127.0.0.1", int(p), backlog=4096) for p in sys.argv[1:]]
    await asyncio.gather(*(s.serve_forever() for s in servers))


asyncio.run(main())
