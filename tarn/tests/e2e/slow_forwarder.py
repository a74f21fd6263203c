#!/usr/bin/env python3
# A TCP forwarder on 127.0.0.1 for the e2e tests that makes a slow road toward a server:
#   slow_forwarder.py PORT TARGET_PORT RATE
# Every connection to PORT gets one to 127.0.0.1:TARGET_PORT. What the client sends goes on at RATE
# bytes per second (its reader stops while it is ahead, so the client's writes wait in TCP's flow
# control, as on a slow link; RATE 0 sets no pace); what the server sends goes back as it comes. An end
# (FIN) in either direction is passed on as a half-close once everything before it went; a reset or
# failure on either side ends both connections abortively.
import asyncio
import socket
import struct
import sys

# The pace is kept in slices of a twentieth of a second, so the road moves evenly, not in bursts.
SLICES_PER_SECOND = 20


def abort(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


async def pipe(reader, writer, rate):
    """Copies to the end; True when it ended cleanly (the end passed on), False on a failure."""
    loop = asyncio.get_running_loop()
    chunk = max(1, rate // SLICES_PER_SECOND) if rate else 65536
    start = loop.time()
    moved = 0
    try:
        while data := await reader.read(chunk):
            writer.write(data)
            await writer.drain()
            moved += len(data)
            if rate:
                # Sleeps until the bytes moved so far are due; a road that fell behind (a busy machine)
                # counts afresh from now instead of catching up in a burst.
                due = start + moved / rate
                now = loop.time()
                if due > now:
                    await asyncio.sleep(due - now)
                else:
                    start = now - moved / rate
        if writer.can_write_eof():
            writer.write_eof()
        await writer.drain()
        return True
    except (ConnectionError, OSError):
        return False


async def handle(client_reader, client_writer, target_port, rate):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        abort(client_writer)
        return
    up = asyncio.ensure_future(pipe(client_reader, server_writer, rate))
    down = asyncio.ensure_future(pipe(server_reader, client_writer, 0))
    pending = {up, down}
    clean = True
    while pending and clean:
        done, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
        clean = all(t.result() for t in done)
    if not clean:
        for t in pending:
            t.cancel()
        abort(client_writer)
        abort(server_writer)
        return
    client_writer.close()
    server_writer.close()


async def main():
    port, target_port, rate = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    # A small read buffer: the bytes the client is let to hand over ahead of the pace stay few.
    limit = max(1, rate // SLICES_PER_SECOND) if rate else 65536
    server = await asyncio.start_server(lambda r, w: handle(r, w, target_port, rate), "127.0.0.1", port,
                                        limit=limit)
    await server.serve_forever()


asyncio.run(main())
