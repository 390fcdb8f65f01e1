#!/usr/bin/env python3
"""Web page peer for tests: a few fixed pages with known sizes and behaviours.

Usage: web_page_server.py [--bind 127.0.0.1] [--port 0] [--log FILE] [--lifetime S]
Prints "PORT <n>" once listening. Every request line goes to --log (one per line).
  /p.html        200, 100,000 bytes (a page whose sub-resources /a.css and /b.png are linked)
  /a.css /b.png  200, small
  /r             302 to /p.html
  /e             500
  /slow          200, 20,000 bytes sent over about 1.5 s
  /first         200, 1,000 bytes after a 300 ms wait for the first byte
"""
import argparse
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = (b"<html><head><link rel=stylesheet href=/a.css></head><body><img src=/b.png>"
        + b"x" * 100000)[:100000]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, extra=(), pace=None):
        self.send_response(status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if pace is None:
            self.wfile.write(body)
            return
        chunk, pause = pace
        for i in range(0, len(body), chunk):
            self.wfile.write(body[i:i + chunk])
            self.wfile.flush()
            time.sleep(pause)

    def do_GET(self):
        if self.server.log:
            with open(self.server.log, "a") as f:
                f.write(self.requestline + "\n")
        path = self.path
        if path == "/p.html":
            self.send_body(200, PAGE)
        elif path in ("/a.css", "/b.png"):
            self.send_body(200, b"y" * 500)
        elif path == "/r":
            self.send_body(302, b"", extra=[("Location", "/p.html")])
        elif path == "/e":
            self.send_body(500, b"error")
        elif path == "/slow":
            self.send_body(200, b"s" * 20000, pace=(2000, 0.15))
        elif path == "/first":
            time.sleep(0.3)
            self.send_body(200, b"f" * 1000)
        else:
            self.send_body(404, b"none")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log", default="")
    ap.add_argument("--lifetime", type=float, default=120)
    a = ap.parse_args()
    server = ThreadingHTTPServer((a.bind, a.port), Handler)
    server.daemon_threads = True
    server.log = a.log
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Timer(a.lifetime, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
