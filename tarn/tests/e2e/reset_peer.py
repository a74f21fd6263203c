#!/usr/bin/env python3
# Ends of a TCP connection that reset it, and ends that report how the other side ended, for the e2e
# tests of failed links. A reader prints "eof N" for a clean end after N bytes, "reset N" for a reset;
# where it tells "failed ERROR", a call on the connection failed otherwise.
#   reset_peer.py serve-reset HOST PORT BYTES      each connection: read the request, send BYTES bytes,
#                                                  wait until the peer has acknowledged them, reset
#   reset_peer.py serve-read HOST PORT OUTFILE     each connection: read to its end, append the outcome
#   reset_peer.py serve-send HOST PORT BYTES       each connection: read the request, send BYTES bytes
#                                                  and close
#   reset_peer.py serve-answer HOST PORT SLICE MS OUTFILE
#                                                  each connection (receive buffer 64 KiB): read SLICE
#                                                  bytes every MS milliseconds to the end, answer
#                                                  "got N", end the sending side and wait until the peer
#                                                  has acknowledged the answer or reset; append "read N,
#                                                  answer taken" ("answer reset"), or "reset N"
#   reset_peer.py serve-send-hear HOST PORT BYTES OUTFILE
#                                                  each connection: read the request, send BYTES bytes,
#                                                  end the sending side, read to the end and append the
#                                                  outcome with what came: "eof TEXT" or "reset TEXT"
#                                                  (or "failed ERROR")
#   reset_peer.py read HOST PORT [SOCKS_PORT]      send a request, read to the end, print the outcome
#   reset_peer.py read-slowly HOST PORT SLICE MS MARK [SOCKS_PORT]
#                                                  send a request and end the sending side, then read
#                                                  SLICE bytes every MS milliseconds to the end and print
#                                                  the outcome; MARK (a file, or -) is made once bytes came
#   reset_peer.py read-slowly-reply HOST PORT SLICE MS [SOCKS_PORT]
#                                                  send a request, then (receive buffer 64 KiB) read SLICE
#                                                  bytes every MS milliseconds to the end and print the
#                                                  outcome, then send "thanks", end the sending side and
#                                                  wait for the connection's end
#   reset_peer.py upload HOST PORT BYTES [SOCKS_PORT [READY GO]]
#                                                  send BYTES bytes and end the sending side, then read
#                                                  the answer to the end and print the outcome with it:
#                                                  "eof ANSWER" or "reset ANSWER" (or "failed ERROR");
#                                                  with READY and GO (files), make READY once connected
#                                                  and send only once GO exists, so that clients that
#                                                  took their time to start send together
#   reset_peer.py upload-reset HOST PORT BYTES [SOCKS_PORT]
#                                                  send BYTES bytes and reset at once
# With SOCKS_PORT the connection goes through the SOCKS5 server on 127.0.0.1 at that port.
# Every end builds the bytes it sends before it listens or connects: built once a request came, a large
# payload would hold a server silent for as long as building it takes, which a loaded machine stretches
# past the idle limits under test.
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
    """True once the peer has acknowledged everything sent, False when the connection failed first."""
    # The kernel tells no one when the peer has acknowledged everything: its queue is looked at.
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            return False
        queued = struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
        if queued == 0:
            return True
        time.sleep(0.005)
    return False


def read_outcome(s, slice_=65536, pause=0, mark="-"):
    """Reads to the end, SLICE bytes every PAUSE milliseconds; MARK (a file, or -) is made once bytes came."""
    got = 0
    try:
        while True:
            chunk = s.recv(slice_)
            if not chunk:
                return "eof %d" % got
            if got == 0 and mark != "-":
                open(mark, "w").close()
            got += len(chunk)
            if pause:
                time.sleep(pause / 1000)
    except ConnectionResetError:
        return "reset %d" % got


def read_text(s):
    """Reads a short text to the end: "eof TEXT" or "reset TEXT"."""
    data = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return "eof " + data.decode()
            data += chunk
    except ConnectionResetError:
        return "reset " + data.decode()


def append(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")


def connect(host, port, socks_port):
    if socks_port:
        s = socks5_tcp.connect(socks_port, host, port, timeout=30)
    else:
        s = socket.create_connection((host, port), timeout=30)
    s.settimeout(30)
    return s


def serve(host, port, handle, rcvbuf=0):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if rcvbuf:
        # Set before listening: accepted connections take it, and their window is made to fit.
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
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
        payload = b"d" * size

        def handle(conn):
            conn.recv(4096)
            conn.sendall(payload)
            wait_acknowledged(conn)
            reset(conn)

        serve(host, port, handle)
    elif mode == "serve-read":
        host, port, out = sys.argv[2], int(sys.argv[3]), sys.argv[4]

        def handle(conn):
            outcome = read_outcome(conn)
            conn.close()
            append(out, outcome)

        serve(host, port, handle)
    elif mode == "serve-send":
        host, port, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        payload = b"d" * size

        def handle(conn):
            conn.recv(4096)
            try:
                conn.sendall(payload)
            except OSError:
                pass
            conn.close()

        serve(host, port, handle)
    elif mode == "serve-answer":
        host, port, slice_, pause, out = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]

        def handle(conn):
            outcome = read_outcome(conn, slice_, pause)
            if outcome.startswith("eof "):
                got = int(outcome.split()[1])
                taken = False
                try:
                    conn.sendall(b"got %d" % got)
                    conn.shutdown(socket.SHUT_WR)
                    taken = wait_acknowledged(conn)
                except OSError:
                    pass
                outcome = "read %d, answer %s" % (got, "taken" if taken else "reset")
            conn.close()
            append(out, outcome)

        serve(host, port, handle, rcvbuf=65536)
    elif mode == "serve-send-hear":
        host, port, size, out = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
        payload = b"d" * size

        def handle(conn):
            try:
                conn.recv(4096)
                conn.sendall(payload)
                conn.shutdown(socket.SHUT_WR)
                outcome = read_text(conn)
            except OSError as e:
                outcome = "failed " + str(e)
            conn.close()
            append(out, outcome)

        serve(host, port, handle)
    elif mode == "read-slowly":
        host, port, slice_, pause, mark = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
        socks_port = int(sys.argv[7]) if len(sys.argv) > 7 else 0
        s = connect(host, port, socks_port)
        s.sendall(REQUEST)
        s.shutdown(socket.SHUT_WR)
        print(read_outcome(s, slice_, pause, mark))
    elif mode == "read-slowly-reply":
        host, port, slice_, pause = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        socks_port = int(sys.argv[6]) if len(sys.argv) > 6 else 0
        try:
            s = connect(host, port, socks_port)
            # A small buffer, like the slow server's: little waits unread once everything was taken.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.sendall(REQUEST)
            outcome = read_outcome(s, slice_, pause)
        except OSError as e:
            outcome = "failed %s" % e
        print(outcome, flush=True)
        if outcome.startswith("failed "):
            return
        # Whether the reply arrived is the server's to tell.
        try:
            s.sendall(b"thanks")
            s.shutdown(socket.SHUT_WR)
            read_outcome(s)
        except OSError:
            pass
    elif mode == "read":
        host, port = sys.argv[2], int(sys.argv[3])
        socks_port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
        s = connect(host, port, socks_port)
        s.sendall(REQUEST)
        print(read_outcome(s))
    elif mode == "upload":
        host, port, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        socks_port = int(sys.argv[5]) if len(sys.argv) > 5 else 0
        payload = b"u" * size
        try:
            s = connect(host, port, socks_port)
            if len(sys.argv) > 7:
                ready, go = sys.argv[6], sys.argv[7]
                with open(ready, "w") as f:
                    f.write("ready\n")
                while not os.path.exists(go):
                    time.sleep(0.01)
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
            outcome = read_text(s)
        except OSError as e:
            outcome = "failed %s" % e
        print(outcome)
    elif mode == "upload-reset":
        host, port, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        socks_port = int(sys.argv[5]) if len(sys.argv) > 5 else 0
        payload = b"u" * size
        s = connect(host, port, socks_port)
        s.sendall(payload)
        reset(s)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
