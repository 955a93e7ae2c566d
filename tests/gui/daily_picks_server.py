#!/usr/bin/env python3
"""The daily picture archive's stand-in for the real-program test: HTTPS on
127.0.0.1:443 inside the test's network namespace, with each picture at the
normal size and in UHD. Every request is logged to standard output.

usage: daily_picks_server.py CERT KEY PICTURE_DIR
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

cert, key, pics = sys.argv[1:4]

# D has no picture at either size: its thumbnail fails, and only after a
# while, when the grid has long been painted.
ARCHIVE = {
    "images": [
        {"url": "/th?id=OHR.%s_1920x1080.jpg" % n, "urlbase": "/th?id=OHR." + n, "title": t}
        for n, t in (("A", "山间"), ("B", "海边"), ("C", "林中"), ("D", "湖畔"))
    ]
}
# The picture files by size suffix: X.jpg and X_UHD.jpg in PICTURE_DIR.
SIZES = {"_1920x1080.jpg": ".jpg", "_UHD.jpg": "_UHD.jpg"}
answered = 0
# Requests are served on threads of their own: one line each in the log,
# never two run together.
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        global answered
        with log_lock:
            print("GET " + self.path, flush=True)
        if self.path == "/ping":
            return self.answer(200, b"ok", "text/plain")
        if self.path.startswith("/HPImageArchive.aspx?"):
            # From the second answer on the order is reversed, so that every
            # cell of a new grid shows something other than the one before.
            answered += 1
            images = ARCHIVE["images"] if answered == 1 else ARCHIVE["images"][::-1]
            body = json.dumps({"images": images}, ensure_ascii=False).encode("utf-8")
            return self.answer(200, body, "application/json; charset=utf-8")
        for suffix, stored in SIZES.items():
            if self.path.startswith("/th?id=OHR.") and self.path.endswith(suffix):
                name = self.path[len("/th?id=OHR."):-len(suffix)]
                file = os.path.join(pics, name + stored)
                if name == "D":
                    time.sleep(1.5)
                if name.isalpha() and os.path.isfile(file):
                    with open(file, "rb") as f:
                        return self.answer(200, f.read(), "image/jpeg")
        self.answer(404, b"", "text/plain")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
