#!/usr/bin/env python3
"""A scripted SIP answerer for the SIP ALG probe's tests: answers each request as the mode says,
over UDP and TCP on one port, and checks the probe's digest with hashlib.

Modes:
  digest         407 with a nonce and realm; a request with Proxy-Authorization gets 200 when its
                 response equals the RFC 2617 digest of --password, else 403. Prints "DIGEST OK" or
                 "DIGEST BAD" per checked request.
  huge-length    a 200 whose Content-Length is 4294967295
  long-nonce     a 407 whose nonce has 900 characters
  forever-407    a 407 without a challenge, to every request
  provisional    "100 Trying" every 500 ms, never a final answer
  no-challenge   a 407 whose Proxy-Authenticate has no realm
  long-line      a 200 with a 5000-character header line
  silent         no answer at all

Usage: sip_answerer.py --mode M [--password P] [--lifetime S]. Prints "PORT <n>" once it listens.
Every request line received is printed as "REQUEST <method> <cseq>".
"""
import argparse
import hashlib
import re
import socket
import sys
import threading
import time

NONCE = "0123456789abcdef0123456789abcdef0123456789abcdef"
REALM = "Scripted Realm"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def header(message, name):
    m = re.search(r"(?im)^" + re.escape(name) + r":\s*(.*)$", message)
    return m.group(1).strip() if m else ""


class Answerer:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()

    def say(self, text):
        with self.lock:
            print(text, flush=True)

    def answers(self, message):
        method = message.split(" ", 1)[0]
        cseq = header(message, "CSeq")
        via = header(message, "Via")
        self.say("REQUEST %s %s" % (method, cseq.split(" ")[0] if cseq else "-"))
        base = "Via: %s\r\nCSeq: %s\r\n" % (via, cseq)
        mode = self.args.mode

        def answer(status, extra="", body=""):
            return ("SIP/2.0 %s\r\n%s%sContent-Length: %d\r\n\r\n%s"
                    % (status, base, extra, len(body), body))

        if mode == "silent":
            return []
        if mode == "huge-length":
            return ["SIP/2.0 200 OK\r\n%sContent-Length: 4294967295\r\n\r\nabc" % base]
        if mode == "long-nonce":
            return [answer("407 Proxy Authentication Required",
                           'Proxy-Authenticate: Digest nonce="%s",algorithm=MD5,realm="%s"\r\n' % ("n" * 900, REALM))]
        if mode == "forever-407":
            return [answer("407 Proxy Authentication Required")]
        if mode == "no-challenge":
            return [answer("407 Proxy Authentication Required",
                           'Proxy-Authenticate: Digest nonce="%s",algorithm=MD5\r\n' % NONCE)]
        if mode == "long-line":
            return [answer("200 OK", "X-Long: %s\r\n" % ("x" * 5000))]
        if mode == "provisional":
            return ["PROVISIONAL"]
        auth = header(message, "Proxy-Authorization")
        if not auth:
            return [answer("407 Proxy Authentication Required",
                           'Proxy-Authenticate: Digest nonce="%s",algorithm=MD5,realm="%s"\r\n' % (NONCE, REALM))]
        fields = dict(re.findall(r'(\w+)="?([^",]*)"?', auth[len("Digest "):]))
        ha1 = md5("%s:%s:%s" % (fields.get("username", ""), fields.get("realm", ""), self.args.password))
        ha2 = md5("%s:%s" % (method, fields.get("uri", "")))
        good = fields.get("response") == md5("%s:%s:%s" % (ha1, fields.get("nonce", ""), ha2))
        self.say("DIGEST %s" % ("OK" if good else "BAD"))
        return [answer("200 OK" if good else "403 Forbidden")]

    def send_all(self, send, answers):
        for a in answers:
            if a == "PROVISIONAL":
                for _ in range(60):
                    send(("SIP/2.0 100 Trying\r\nContent-Length: 0\r\n\r\n").encode())
                    time.sleep(0.5)
            else:
                send(a.encode())

    def udp_loop(self, sock):
        while True:
            data, client = sock.recvfrom(65535)
            answers = self.answers(data.decode("latin-1"))
            threading.Thread(target=self.send_all, args=(lambda b, c=client: sock.sendto(b, c), answers),
                             daemon=True).start()

    def tcp_loop(self, listener):
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=self.tcp_session, args=(conn,), daemon=True).start()

    def tcp_session(self, conn):
        data = b""
        try:
            while True:
                chunk = conn.recv(65535)
                if not chunk:
                    return
                data += chunk
                while b"\r\n\r\n" in data:
                    end = data.index(b"\r\n\r\n") + 4
                    m = re.search(rb"(?im)^content-length:\s*(\d+)", data[:end])
                    length = int(m.group(1)) if m else 0
                    if len(data) < end + length:
                        break
                    message, data = data[:end + length], data[end + length:]
                    self.send_all(conn.sendall, self.answers(message.decode("latin-1")))
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="digest")
    p.add_argument("--password", default="")
    p.add_argument("--lifetime", type=float, default=120.0)
    args = p.parse_args()
    a = Answerer(args)
    for _ in range(50):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind(("127.0.0.1", port))
            break
        except OSError:
            listener.close()
            udp.close()
    listener.listen(16)
    threading.Thread(target=a.tcp_loop, args=(listener,), daemon=True).start()
    threading.Thread(target=a.udp_loop, args=(udp,), daemon=True).start()
    print("PORT %d" % port, flush=True)
    time.sleep(args.lifetime)


if __name__ == "__main__":
    main()
