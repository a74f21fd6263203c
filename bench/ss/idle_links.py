#!/usr/bin/env python3
"""Holds idle links through a SOCKS5 proxy, for memory-per-link figures.

    idle_links.py SOCKS_PORT COUNT

Runs a TCP echo server on 127.0.0.1 (a free port), opens COUNT connections through the SOCKS5 proxy on
127.0.0.1:SOCKS_PORT to it (CONNECT by IP address), checks each with a 4-byte echo, prints
"held COUNT" and keeps them open until its standard input closes.
"""
import asyncio
import resource
import socket
import struct
import sys


async def echo(reader, writer):
    try:
        while data := await reader.read(4096):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()


async def open_link(socks_port, echo_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", socks_port)
    writer.write(b"\x05\x01\x00")
    await writer.drain()
    if await reader.readexactly(2) != b"\x05\x00":
        raise RuntimeError("socks method refused")
    writer.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo_port))
    await writer.drain()
    head = await reader.readexactly(4)
    if head[1] != 0:
        raise RuntimeError(f"socks connect failed: {head[1]}")
    await reader.readexactly({1: 4, 4: 16}[head[3]] + 2)
    writer.write(b"ping")
    await writer.drain()
    if await reader.readexactly(4) != b"ping":
        raise RuntimeError("no echo")
    return writer


async def main():
    socks_port, count = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = await asyncio.start_server(echo, "127.0.0.1", 0)
    echo_port = server.sockets[0].getsockname()[1]
    links = []
    for start in range(0, count, 100):
        links += await asyncio.gather(*(open_link(socks_port, echo_port) for _ in range(min(100, count - start))))
    print(f"held {len(links)}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    for w in links:
        w.close()


asyncio.run(main())
