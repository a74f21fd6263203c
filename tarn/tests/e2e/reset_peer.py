#!/usr/bin/env python3
# Ends of a TCP connection that reset it, and ends that report how the other side ended, for the e2e
# tests of failed links. A reader prints "eof N" for a clean end after N bytes, "reset N" for a reset.
#   reset_peer.py serve-reset HOST PORT BYTES      each connection: read the request, send BYTES bytes,
#                                                  wait until the peer has acknowledged them, reset
#   reset_peer.py serve-read HOST PORT OUTFILE     each connection: read to its end, append the outcome
#   reset_peer.py serve-send HOST PORT BYTES       each connection: read the request, send BYTES bytes
#                                                  and close
#   reset_peer.py read HOST PORT [SOCKS_PORT]      send a request, read to the end, print the outcome
#   reset_peer.py read-slowly HOST PORT SLICE MS MARK [SOCKS_PORT]
#                                                  send a request and end the sending side, then read
#                                                  SLICE bytes every MS milliseconds to the end and print
#                                                  the outcome; MARK (a file, or -) is made once bytes came
#   reset_peer.py upload-reset HOST PORT BYTES [SOCKS_PORT]
#                                                  send BYTES bytes and reset at once
# With SOCKS_PORT the connection goes through the SOCKS5 server on 127.0.0.1 at that port.
import fcntl
import os
import socket
import struct
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import socks5_tcp  # noqa: E402

REQUEST = b"GET /data\r\n\r\n"


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def wait_acknowledged(s, limit=20.0):
    # The kernel tells no one when the peer has acknowledged everything: its queue is looked at.
    end = time.monotonic() + limit
    while time.monotonic() < end:
        queued = struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
        if queued == 0:
            return
        time.sleep(0.005)


def read_outcome(s):
    got = 0
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return "eof %d" % got
            got += len(chunk)
    except ConnectionResetError:
        return "reset %d" % got


def connect(host, port, socks_port):
    if socks_port:
        s = socks5_tcp.connect(socks_port, host, port, timeout=30)
    else:
        s = socket.create_connection((host, port), timeout=30)
    s.settimeout(30)
    return s


def serve(host, port, handle):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, port))
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        conn.settimeout(30)
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def main():
    mode = sys.argv[1]
    if mode == "serve-reset":
        host, port, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

        def handle(conn):
            conn.recv(4096)
            conn.sendall(b"d" * size)
            wait_acknowledged(conn)
            reset(conn)

        serve(host, port, handle)
    elif mode == "serve-read":
        host, port, out = sys.argv[2], int(sys.argv[3]), sys.argv[4]

        def handle(conn):
            outcome = read_outcome(conn)
            conn.close()
            with open(out, "a") as f:
                f.write(outcome + "\n")

        serve(host, port, handle)
    elif mode == "serve-send":
        host, port, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

        def handle(conn):
            conn.recv(4096)
            try:
                conn.sendall(b"d" * size)
            except OSError:
                pass
            conn.close()

        serve(host, port, handle)
    elif mode == "read-slowly":
        host, port, slice_, pause, mark = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
        socks_port = int(sys.argv[7]) if len(sys.argv) > 7 else 0
        s = connect(host, port, socks_port)
        s.sendall(REQUEST)
        s.shutdown(socket.SHUT_WR)
        got = 0
        try:
            while True:
                chunk = s.recv(slice_)
                if not chunk:
                    print("eof %d" % got)
                    break
                if got == 0 and mark != "-":
                    open(mark, "w").close()
                got += len(chunk)
                time.sleep(pause / 1000)
        except ConnectionResetError:
            print("reset %d" % got)
    elif mode == "read":
        host, port = sys.argv[2], int(sys.argv[3])
        socks_port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
        s = connect(host, port, socks_port)
        s.sendall(REQUEST)
        print(read_outcome(s))
    elif mode == "upload-reset":
        host, port, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        socks_port = int(sys.argv[5]) if len(sys.argv) > 5 else 0
        s = connect(host, port, socks_port)
        s.sendall(b"u" * size)
        reset(s)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
