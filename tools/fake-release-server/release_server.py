#!/usr/bin/python3
"""A local HTTPS release server for the update tests.

    release_server.py CERT KEY ROUTES LOG PORTFILE [HTTP_PORTFILE]

Listens with TLS on 127.0.0.1 on a free port (written to PORTFILE); with HTTP_PORTFILE it also
serves the same routes in plain HTTP on another free port (written there), so that a redirect can
lead from one scheme to the other. On every request it reads ROUTES, a JSON object keyed by path
(without the query):
    {"status": 200, "body": "text" | "file": "path", "delay": s, "chunk": bytes,
     "pause": s between chunks, "stall_after": bytes then silence, "no_length": true,
     "location": "redirect target"}
("status": 302 with "location" is a redirect) and appends {"scheme", "path", "query", "headers"}
as one JSON line to LOG. Unknown paths answer 404.
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    scheme = "https"

    def do_GET(self):
        routes_file, log_file = sys.argv[3:5]
        parts = urlsplit(self.path)
        with open(log_file, "a", encoding="utf-8") as log:
            log.write(json.dumps({"scheme": self.scheme, "path": parts.path, "query": parts.query,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        with open(routes_file, encoding="utf-8") as f:
            routes = json.load(f)
        route = routes.get(parts.path)
        if route is None:
            self.send_response(404)
            self.send_header("content-length", "0")
            self.end_headers()
            return
        time.sleep(route.get("delay", 0))
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("location", route["location"])
        if route.get("no_length"):
            self.send_header("connection", "close")
            self.close_connection = True
        else:
            self.send_header("content-length", str(len(body)))
        self.end_headers()
        chunk = route.get("chunk", len(body) or 1)
        sent = 0
        while sent < len(body):
            piece = body[sent:sent + chunk]
            self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)
            if "stall_after" in route and sent >= route["stall_after"]:
                time.sleep(3600)
            time.sleep(route.get("pause", 0))


class PlainHandler(Handler):
    scheme = "http"


def publish_port(server, port_file):
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)


def main():
    cert, key, _, _, port_file = sys.argv[1:6]
    if len(sys.argv) > 6:
        plain = ThreadingHTTPServer(("127.0.0.1", 0), PlainHandler)
        plain.daemon_threads = True
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        publish_port(plain, sys.argv[6])
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    publish_port(server, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
