#!/usr/bin/env python3
# A TCP server on 127.0.0.1 for the e2e tests: answer_server.py PORT SIZE. For every connection it reads
# the client's first bytes, answers SIZE bytes and closes the whole connection at once (a server that
# ends a request-response exchange without waiting for the client's end).
import socket
import sys
import threading


def serve(conn, size):
    with conn:
        conn.recv(65536)
        conn.sendall(b"a" * size)


def main():
    port, size = int(sys.argv[1]), int(sys.argv[2])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(128)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, size), daemon=True).start()


if __name__ == "__main__":
    main()
