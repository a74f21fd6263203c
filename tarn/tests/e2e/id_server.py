#!/usr/bin/env python3
"""A TCP server for end-to-end tests that tells which of several servers a connection reached.

    id_server.py <address> <port> <id> <log file> [--silent]

Every accepted connection appends one line "accepted" to the log file before anything is read, so a
test can tell whether the server was ever reached. It then answers one HTTP/1.0 GET with the body
"<id> <Host header>\\n" and closes the connection. With --silent it reads nothing and answers nothing
and holds the connection open until the client goes away (a server that hangs mid-handshake).
One thread per connection, listen backlog 1024.
"""
import socket
import socketserver
import sys
import threading
from http.server import BaseHTTPRequestHandler

log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_id = ""
    log_path = ""
    silent = False

    def setup(self):
        with log_lock, open(self.log_path, "a") as f:
            f.write("accepted\n")
        super().setup()

    def handle(self):
        if self.silent:
            while self.connection.recv(4096):
                pass
            return
        super().handle()

    def do_GET(self):
        body = ("%s %s\n" % (self.server_id, self.headers.get("Host", ""))).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        pass


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        # A client that goes away early is part of the tests, not a server fault.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def main():
    args = sys.argv[1:]
    Handler.silent = "--silent" in args
    args = [a for a in args if a != "--silent"]
    if len(args) != 4:
        sys.exit(__doc__)
    Handler.server_id = args[2]
    Handler.log_path = args[3]
    open(Handler.log_path, "a").close()
    Server.address_family = socket.AF_INET6 if ":" in args[0] else socket.AF_INET
    with Server((args[0], int(args[1])), Handler) as srv:
        srv.serve_forever()


if __name__ == "__main__":
    main()
