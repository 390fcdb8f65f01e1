#!/usr/bin/env python3
"""A SIP relay that acts as a NAT router's SIP ALG, for the SIP ALG probe's tests.

Listens on 127.0.0.1 (UDP and TCP on one port) and relays every SIP message to the target
server, changing it on the way as the mode says:
  pass         nothing is changed                                        (the probe: "N")
  rewrite      requests: the client's address in Via, Contact and the SDP o=/c= lines becomes
               the public address, Content-Length fixed                  (the probe: "Y")
  restore-via  as rewrite, and answers get their Via lines back as the client sent them, as an
               ALG that undoes its own change does; the SDP still shows it (the probe: "Y")
  case         answers: the Via line in other letter case                (the probe: "N")

Usage: sip_alg_relay.py --target PORT [--target-host 127.0.0.1] [--mode M]
                        [--private 127.0.0.1] [--public 127.0.0.2] [--lifetime S]
Prints "PORT <n>" once it listens. Standard library only.
"""
import argparse
import re
import socket
import sys
import threading
import time


def split_message(data):
    """(message, rest) when data holds a whole SIP message, else (None, data)."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None, data
    head = data[:end + 4]
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(m.group(1)) if m else 0
    if len(data) < end + 4 + length:
        return None, data
    return data[:end + 4 + length], data[end + 4 + length:]


class Relay:
    def __init__(self, args):
        self.args = args
        self.private = args.private.encode()
        self.public = args.public.encode()
        self.sent_vias = {}  # client key -> Via lines as the client sent them

    def rewrite_request(self, message, key):
        head, sep, body = message.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        vias = [l for l in lines if l.lower().startswith(b"via:")]
        self.sent_vias[key] = vias
        if self.args.mode in ("rewrite", "restore-via"):
            out = []
            for line in lines:
                low = line.lower()
                if low.startswith(b"via:") or low.startswith(b"contact:"):
                    line = line.replace(self.private, self.public)
                out.append(line)
            body_lines = body.split(b"\r\n")
            body = b"\r\n".join(l.replace(self.private, self.public)
                                if l.startswith(b"o=") or l.startswith(b"c=") else l
                                for l in body_lines)
            out = [re.sub(rb"(?i)^(content-length:\s*)\d+", lambda m: m.group(1) + str(len(body)).encode(), l)
                   for l in out]
            head = b"\r\n".join(out)
        return head + sep + body

    def rewrite_answer(self, message, key):
        head, sep, body = message.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        if self.args.mode == "restore-via":
            vias = list(self.sent_vias.get(key, []))
            lines = [vias.pop(0) if l.lower().startswith(b"via:") and vias else l for l in lines]
        elif self.args.mode == "case":
            lines = [l.swapcase() if l.lower().startswith(b"via:") else l for l in lines]
        return b"\r\n".join(lines) + sep + body

    # ---- UDP ----

    def udp_loop(self, sock):
        upstreams = {}
        target = (self.args.target_host, self.args.target)
        while True:
            data, client = sock.recvfrom(65535)
            up = upstreams.get(client)
            if up is None:
                up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                up.bind(("127.0.0.1", 0))
                upstreams[client] = up
                threading.Thread(target=self.udp_back, args=(up, sock, client), daemon=True).start()
            up.sendto(self.rewrite_request(data, client), target)

    def udp_back(self, up, sock, client):
        while True:
            data, _ = up.recvfrom(65535)
            sock.sendto(self.rewrite_answer(data, client), client)

    # ---- TCP ----

    def tcp_loop(self, listener):
        while True:
            conn, client = listener.accept()
            up = socket.create_connection((self.args.target_host, self.args.target))
            threading.Thread(target=self.pump, args=(conn, up, client, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(up, conn, client, False), daemon=True).start()

    def pump(self, src, dst, key, request):
        data = b""
        try:
            while True:
                chunk = src.recv(65535)
                if not chunk:
                    break
                data += chunk
                while True:
                    message, data = split_message(data)
                    if message is None:
                        break
                    out = self.rewrite_request(message, key) if request else self.rewrite_answer(message, key)
                    dst.sendall(out)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--target", type=int, required=True)
    p.add_argument("--target-host", default="127.0.0.1")
    p.add_argument("--mode", default="pass", choices=["pass", "rewrite", "restore-via", "case"])
    p.add_argument("--private", default="127.0.0.1")
    p.add_argument("--public", default="127.0.0.2")
    p.add_argument("--lifetime", type=float, default=120.0)
    args = p.parse_args()
    relay = Relay(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # One port for both: take a TCP port, then the same UDP port (retried when it is taken).
    for _ in range(50):
        listener.bind(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        try:
            udp.bind(("127.0.0.1", port))
            break
        except OSError:
            listener.close()
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.listen(16)
    threading.Thread(target=relay.tcp_loop, args=(listener,), daemon=True).start()
    threading.Thread(target=relay.udp_loop, args=(udp,), daemon=True).start()
    print("PORT %d" % port, flush=True)
    time.sleep(args.lifetime)


if __name__ == "__main__":
    main()
