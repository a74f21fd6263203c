#!/usr/bin/env python3
# A TCP server on 127.0.0.1 for the e2e tests that takes uploads: upload_sink.py PORT OUTFILE MARK.
# Every connection is greeted with "ready" at once (a proxy server that answers only once its target
# spoke, such as v2ray's, then has answered before the upload ends), then read to its end: it stays open
# until the other side ends it, then it is closed. Lines appended to OUTFILE:
#   "mark A B ..."       once all connections together have brought MARK bytes: what each connection
#                        that brought any had brought by then (open or ended), so a test can tell how
#                        evenly uploads that share a road moved;
#   "eof N" or "reset N" at each end, with the N bytes that connection brought.
import asyncio
import sys

counts = []  # per connection: [bytes read so far]
total = 0
marked = False


def append(out, line):
    with open(out, "a") as f:
        f.write(line + "\n")


async def take(reader, writer, out, mark):
    global total, marked
    count = [0]
    counts.append(count)
    outcome = "eof"
    try:
        writer.write(b"ready")
        while data := await reader.read(65536):
            count[0] += len(data)
            total += len(data)
            if not marked and total >= mark:
                marked = True
                append(out, "mark " + " ".join(str(c[0]) for c in counts if c[0] > 0))
    except ConnectionError:
        outcome = "reset"
    append(out, "%s %d" % (outcome, count[0]))
    writer.close()


async def main():
    port, out, mark = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    server = await asyncio.start_server(lambda r, w: take(r, w, out, mark), "127.0.0.1", port)
    await server.serve_forever()


asyncio.run(main())
