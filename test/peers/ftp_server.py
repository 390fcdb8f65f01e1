#!/usr/bin/env python3
"""FTP server peer on pyftpdlib (Debian's python3-pyftpdlib: run with /usr/bin/python3).

Usage: ftp_server.py --root DIR [--bind 127.0.0.1] [--port 0] [--user u] [--password p]
Prints "PORT <n>" once listening. The user has full rights on DIR.
"""
import argparse
import logging

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--user", default="u")
    ap.add_argument("--password", default="p")
    a = ap.parse_args()
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(a.user, a.password, a.root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    server = FTPServer((a.bind, a.port), handler)
    print("PORT %d" % server.address[1], flush=True)
    server.serve_forever(timeout=0.2)


if __name__ == "__main__":
    main()
