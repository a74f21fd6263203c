#!/usr/bin/env python3
# A SOCKS5 UDP client (RFC 1928): UDP ASSOCIATE on a control connection, then datagrams to the relay,
# each behind the header RSV RSV FRAG ATYP ADDR PORT. Steps are named on the command line:
#   socks5_udp_client.py SOCKS_PORT DNS_PORT ECHO_PORT STEP[,STEP...] [STATUS_FILE]
# The SOCKS5 server, the DNS server and the echo are all asked for on 127.0.0.1.
import os, random, socket, struct, sys, time

socks_port, dns_port, echo_port = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
steps = sys.argv[4].split(",")
status_file = sys.argv[5] if len(sys.argv) > 5 else None


def fail(msg):
    print("client: " + msg, file=sys.stderr)
    sys.exit(1)


def associate():
    c = socket.create_connection(("127.0.0.1", socks_port), timeout=10)
    c.sendall(b"\x05\x01\x00")
    if c.recv(2) != b"\x05\x00":
        fail("method refused")
    c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    r = b""
    while len(r) < 10:
        chunk = c.recv(10 - len(r))
        if not chunk:
            fail("control connection closed")
        r += chunk
    if r[:4] != b"\x05\x00\x00\x01":
        fail("associate refused: %r" % r)
    relay = (socket.inet_ntoa(r[4:8]), struct.unpack("!H", r[8:10])[0])
    return c, relay


def header_ip(ip, port):
    return b"\x00\x00\x00\x01" + socket.inet_aton(ip) + struct.pack("!H", port)


def header_name(name, port):
    return b"\x00\x00\x00\x03" + bytes([len(name)]) + name.encode() + struct.pack("!H", port)


def exchange(u, relay, header, payload, timeout=5):
    u.settimeout(timeout)
    u.sendto(header + payload, relay)
    data, src = u.recvfrom(65535)
    if src != relay:
        fail("reply from %r, not the relay" % (src,))
    return data


# A query for the A record of example.test, id 0x4242.
DNS_QUERY = b"\x42\x42\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + b"\x07example\x04test\x00" + b"\x00\x01\x00\x01"


# A destination name that would write a log line of its own if it reached the log unescaped.
FORGED_NAME = "x\n[2001-01-01 00:00:00][ERROR] forged\r\x1b[2K"


def split_reply(data):
    if data[:3] != b"\x00\x00\x00" or data[3] != 1:
        fail("bad reply header %r" % data[:10])
    return socket.inet_ntoa(data[4:8]), struct.unpack("!H", data[8:10])[0], data[10:]


control, relay = associate()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("127.0.0.1", 0))
if status_file:
    with open(status_file + ".tmp", "w") as f:
        f.write("%s:%d" % u.getsockname())
    os.rename(status_file + ".tmp", status_file)

for step in steps:
    if step == "dns":
        ip, port, answer = split_reply(exchange(u, relay, header_ip("127.0.0.1", dns_port), DNS_QUERY))
        if (ip, port) != ("127.0.0.1", dns_port):
            fail("dns answer from %s:%d" % (ip, port))
        if answer[:2] != b"\x42\x42" or answer[-4:] != bytes([10, 1, 2, 3]):
            fail("bad dns answer %r" % answer)
    elif step == "nodns":
        # The query of the dns step gets no answer within 2 s.
        try:
            exchange(u, relay, header_ip("127.0.0.1", dns_port), DNS_QUERY, timeout=2)
        except socket.timeout:
            continue
        fail("a dns answer arrived")
    elif step == "echo":
        rng = random.Random(7)
        # The largest datagram that fits the inbound's 2 KiB buffer behind the longest header used here.
        for size in [1, 1400, 2032] + [rng.randint(1, 2032) for _ in range(50)]:
            payload = bytes(rng.getrandbits(8) for _ in range(size))
            for header in (header_ip("127.0.0.1", echo_port), header_name("echo.test", echo_port)):
                ip, port, back = split_reply(exchange(u, relay, header, payload))
                if (ip, port) != ("127.0.0.1", echo_port) or back != payload:
                    fail("echo of %d bytes differs" % size)
    elif step == "forge":
        # A name that holds a whole log line: its lookup fails, the datagram is lost, the session stays.
        u.sendto(header_name(FORGED_NAME, echo_port) + b"lost", relay)
    elif step.startswith("wait="):
        # Waits until the file named holds the line given after '='.
        path, _, needle = step[5:].partition("=")
        end = time.time() + 20
        while True:
            with open(path, errors="replace") as f:
                if needle in f.read():
                    break
            if time.time() > end:
                fail("no line %r in %s" % (needle, path))
            time.sleep(0.1)
    elif step == "close":
        control.close()
        time.sleep(0.5)
    elif step == "refused":
        try:
            exchange(u, relay, header_ip("127.0.0.1", echo_port), b"after", timeout=1)
        except socket.timeout:
            continue
        fail("served without an association")
    elif step == "hold":
        time.sleep(3600)
    else:
        fail("unknown step " + step)
