#!/usr/bin/env python3
"""TCP servers for end-to-end tests that tell which of several servers a connection reached.

    id_server.py <address> <log directory> <port>:<id>[:silent] ...

One process serves every port given, each as the server named <id>. Every accepted connection
appends one line "accepted" to <log directory>/<id>.log before anything is read, so a test can tell
whether a server was ever reached. A server then answers one HTTP/1.0 GET with the body
"<id> <Host header>\\n" and closes the connection; a silent one reads nothing, answers nothing and
holds the connection open until the client goes away (a server that hangs mid-handshake).
One thread per connection, listen backlog 1024.
"""
import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler

from file_server import Server  # threads, a large backlog, quiet about clients that go away

log_lock = threading.Lock()


def handler_for(server_id, log_path, silent):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def setup(self):
            with log_lock, open(log_path, "a") as f:
                f.write("accepted\n")
            super().setup()

        def handle(self):
            if silent:
                while self.connection.recv(4096):
                    pass
                return
            super().handle()

        def do_GET(self):
            body = ("%s %s\n" % (server_id, self.headers.get("Host", ""))).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *args):
            pass

    return Handler


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    address, log_dir = sys.argv[1], sys.argv[2]
    Server.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
    servers = []
    for spec in sys.argv[3:]:
        port, server_id, *mode = spec.split(":")
        log_path = os.path.join(log_dir, server_id + ".log")
        open(log_path, "a").close()
        srv = Server((address, int(port)), handler_for(server_id, log_path, mode == ["silent"]))
        servers.append(srv)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
