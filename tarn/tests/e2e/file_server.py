#!/usr/bin/env python3
"""A small HTTP/1.0 file server for end-to-end tests and benchmarks.

    file_server.py <directory> <address> <port> [--port-file FILE]

Serves the files of one directory (no listing, no subdirectories) with sendfile, one thread per
connection, and a listen backlog large enough for hundreds of simultaneous connects (the standard
library's server keeps only 5). Port 0 picks a free port; the bound port is written to --port-file.
Every response closes its connection. Nothing is logged per request.
"""
import os
import socket
import socketserver
import sys
from http.server import BaseHTTPRequestHandler


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    root = "."

    def do_GET(self):
        name = self.path.split("?", 1)[0].lstrip("/")
        if not name or "/" in name or name.startswith("."):
            self.send_error(404)
            return
        try:
            f = open(os.path.join(self.root, name), "rb")
        except OSError:
            self.send_error(404)
            return
        with f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            self.connection.sendfile(f)

    def log_message(self, fmt, *args):
        pass


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        # A client that goes away mid-transfer is part of the tests, not a server fault.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def main():
    args = sys.argv[1:]
    port_file = None
    if "--port-file" in args:
        i = args.index("--port-file")
        port_file = args[i + 1]
        del args[i : i + 2]
    if len(args) != 3:
        sys.exit(__doc__)
    Handler.root = args[0]
    family = socket.AF_INET6 if ":" in args[1] else socket.AF_INET
    Server.address_family = family
    with Server((args[1], int(args[2])), Handler) as srv:
        if port_file:
            tmp = port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(str(srv.server_address[1]))
            os.rename(tmp, port_file)
        srv.serve_forever()


if __name__ == "__main__":
    main()
