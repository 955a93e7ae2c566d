#!/usr/bin/env python3
"""The daily picture archive's stand-in for the real-program test: HTTPS on
127.0.0.1:443 inside the test's network namespace. Every request is logged
to standard output.

usage: daily_picks_server.py CERT KEY PICTURE_DIR
"""
import http.server
import json
import os
import ssl
import sys

cert, key, pics = sys.argv[1:4]

ARCHIVE = {
    "images": [
        {"url": "/th?id=OHR.A_1920x1080.jpg", "urlbase": "/th?id=OHR.A", "title": "山间"},
        {"url": "/th?id=OHR.B_1920x1080.jpg", "urlbase": "/th?id=OHR.B", "title": "海边"},
        {"url": "/th?id=OHR.C_1920x1080.jpg", "urlbase": "/th?id=OHR.C", "title": "林中"},
    ]
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        print("GET " + self.path, flush=True)
        if self.path == "/ping":
            return self.answer(200, b"ok", "text/plain")
        if self.path.startswith("/HPImageArchive.aspx?"):
            body = json.dumps(ARCHIVE, ensure_ascii=False).encode("utf-8")
            return self.answer(200, body, "application/json; charset=utf-8")
        if self.path.startswith("/th?id=OHR.") and self.path.endswith("_1920x1080.jpg"):
            name = self.path[len("/th?id=OHR."):-len("_1920x1080.jpg")]
            if name in ("A", "B", "C"):
                with open(os.path.join(pics, name + ".jpg"), "rb") as f:
                    return self.answer(200, f.read(), "image/jpeg")
        self.answer(404, b"", "text/plain")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
