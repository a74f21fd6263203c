#!/usr/bin/env python3
# A SOCKS5 TCP client (RFC 1928, no authentication) for the e2e tests and bench scripts: CONNECT to an
# IPv4 address or a domain name, returns the connected socket or raises Socks5Error with the reply code.
import socket
import struct


class Socks5Error(Exception):
    pass


def _recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise Socks5Error("connection closed during the handshake")
        out += chunk
    return out


def connect(socks_port, host, port, source=None, timeout=10, socks_host="127.0.0.1"):
    """CONNECT through the SOCKS5 server; host is an IPv4 literal or a name (bytes or str, sent raw)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        if source is not None:
            s.bind(source)
        s.connect((socks_host, socks_port))
        s.sendall(b"\x05\x01\x00")
        if _recv_exact(s, 2) != b"\x05\x00":
            raise Socks5Error("method refused")
        name = host.encode() if isinstance(host, str) else host
        try:
            addr = b"\x01" + socket.inet_aton(name.decode("latin-1"))
        except OSError:
            addr = b"\x03" + bytes([len(name)]) + name
        s.sendall(b"\x05\x01\x00" + addr + struct.pack("!H", port))
        head = _recv_exact(s, 4)
        if head[1] != 0:
            raise Socks5Error("reply %d" % head[1])
        atyp = head[3]
        rest = 4 if atyp == 1 else 16 if atyp == 4 else _recv_exact(s, 1)[0]
        _recv_exact(s, rest + 2)
        return s
    except BaseException:
        s.close()
        raise
