#!/usr/bin/env python3
"""Raw-socket WebSocket client for the agent's local servers (Python 3 standard library only).

Speaks exact frames, so that tests can send what a browser would never send: unmasked frames,
odd length forms, fragments with control frames between them, endless continuations, bad
request heads. The servers under test are expected to hand every text message to a test
handler that echoes it, with a few commands:
  "gen:N"    -> a text message of N bytes (pattern "0123456789...")
  "latin1"   -> the Latin-1 text "caf\\xe9"
  "whoami"   -> the envelope the handler received
  "flood:N"  -> two threads each send N messages "a<i>:<pad>" / "b<i>:<pad>", the pad being
               5000000 bytes for every 500th message, else i % 300 bytes
  "noise:*"  -> nothing

Usage: ws_client.py --port P [--tls [--cafile F]] [--origin O] [--host-header H] SCENARIO [ARG]
Prints what it saw; exit status 0 when the scenario held, 1 otherwise.
"""
import argparse
import os
import select
import socket
import ssl
import struct
import sys
import time

RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


class Conn:
    def __init__(self, args):
        self.args = args
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if args.rcvbuf:  # a small window makes the agent's large writes partial
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
        raw.settimeout(args.timeout)
        raw.connect(("127.0.0.1", args.port))
        if args.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            if args.cafile:
                ctx.load_verify_locations(args.cafile)
                ctx.check_hostname = True
            else:
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
            raw = ctx.wrap_socket(raw, server_hostname=args.sni)
        self.sock = raw
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def recv_some(self, timeout=None):
        self.sock.settimeout(timeout if timeout is not None else self.args.timeout)
        try:
            return self.sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            return b""

    def read_exact(self, n):
        while len(self.pending) < n:
            chunk = self.recv_some()
            if not chunk:
                raise Fail("connection closed after %d of %d bytes" % (len(self.pending), n))
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_head(self):
        """Reads an HTTP answer head; returns (status line, headers dict) or (None, {}) on close."""
        while b"\r\n\r\n" not in self.pending:
            chunk = self.recv_some()
            if not chunk:
                return None, {}
            self.pending += chunk
            check(len(self.pending) < 65536, "answer head too long")
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(": ")
            headers[name] = value
        return lines[0], headers

    def expect_closed_silently(self):
        """The server must close without sending a byte."""
        data = self.pending + self.recv_some()
        got = data
        while data:
            data = self.recv_some()
            got += data
            check(len(got) < 65536, "server keeps sending")
        check(got == b"", "expected no answer, got %r" % got[:80])

    def read_frame(self):
        """Returns (fin, opcode, payload, header bytes)."""
        h = self.read_exact(2)
        fin = h[0] >> 7
        opcode = h[0] & 15
        check(h[0] & 0x70 == 0, "reserved bits set")
        check(h[1] & 0x80 == 0, "server frame is masked")
        n = h[1] & 0x7F
        header = h
        if n == 126:
            ext = self.read_exact(2)
            header += ext
            n = struct.unpack(">H", ext)[0]
        elif n == 127:
            ext = self.read_exact(8)
            header += ext
            n = struct.unpack(">Q", ext)[0]
        check(n < 1 << 26, "absurd length %d" % n)  # also catches a frame torn by another
        return fin, opcode, self.read_exact(n), header

    def read_text(self):
        fin, opcode, payload, _ = self.read_frame()
        check(fin == 1 and opcode == 1, "expected a text frame, got fin=%d op=%d" % (fin, opcode))
        return payload

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def frame(opcode, payload=b"", fin=True, mask=True, length_form=None, key=None):
    """One client frame. length_form forces 7, 16 or 64 for the length field."""
    b0 = (0x80 if fin else 0) | (opcode & 15)
    n = len(payload)
    form = length_form or (7 if n <= 125 else 16 if n <= 65535 else 64)
    mbit = 0x80 if mask else 0
    if form == 7:
        head = bytes([b0, mbit | n])
    elif form == 16:
        head = bytes([b0, mbit | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, mbit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = key or os.urandom(4)
    body = bytes(b ^ key[i & 3] for i, b in enumerate(payload))
    return head + key + body


def text(payload, **kw):
    if isinstance(payload, str):
        payload = payload.encode("latin-1")
    return frame(1, payload, **kw)


def upgrade_request(args, key=RFC_KEY, upgrade="Upgrade: websocket", extra=()):
    lines = ["GET / HTTP/1.1"]
    host = args.host_header if args.host_header is not None else "127.0.0.1:%d" % args.port
    if host:
        lines.append("Host: " + host)
    lines += [upgrade, "Connection: Upgrade", "Sec-WebSocket-Key: " + key,
              "Sec-WebSocket-Version: 13"]
    if args.origin:
        lines.append("Origin: " + args.origin)
    lines += list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def open_ws(args):
    c = Conn(args)
    c.send(upgrade_request(args))
    status, headers = c.read_head()
    check(status == "HTTP/1.1 101 Switching Protocols", "upgrade answer %r" % status)
    check(headers.get("Sec-WebSocket-Accept") == RFC_ACCEPT, "accept %r" % headers)
    return c


def pattern(n):
    digits = b"0123456789"
    return (digits * (n // 10 + 1))[:n]


# ---- Scenarios ----

def s_rfc_handshake(args):
    c = Conn(args)
    c.send(upgrade_request(args))
    status, headers = c.read_head()
    print("status:", status)
    print("accept:", headers.get("Sec-WebSocket-Accept"))
    check(status == "HTTP/1.1 101 Switching Protocols", "status")
    check(headers.get("Upgrade") == "websocket" and headers.get("Connection") == "Upgrade",
          "headers %r" % headers)
    check(headers.get("Sec-WebSocket-Accept") == RFC_ACCEPT, "accept value")
    c.send(frame(8, b"\x03\xe8"))
    check(c.read_exact(2) == b"\x88\x00", "close answer")
    c.expect_closed_silently()


def s_echo_lengths(args):
    c = open_ws(args)
    cases = [(0, None), (1, None), (125, None), (126, None), (1000, None), (9000, None),
             (5, 16), (200, 64)]
    for n, form in cases:
        msg = pattern(n)
        c.send(text(msg, length_form=form))
        got = c.read_text()
        check(got == msg, "echo of %d bytes (form %s): got %d bytes" % (n, form, len(got)))
        print("echo", n, form or "min", "ok")
    c.close()


def s_server_lengths(args):
    c = open_ws(args)
    for n, b1, ext in [(125, 125, b""), (126, 126, struct.pack(">H", 126)),
                       (65535, 126, struct.pack(">H", 65535)),
                       (65536, 127, struct.pack(">Q", 65536))]:
        c.send(text("gen:%d" % n))
        fin, opcode, payload, header = c.read_frame()
        check(header == bytes([0x81, b1]) + ext, "header for %d: %r" % (n, header))
        check(payload == pattern(n), "payload for %d" % n)
        print("server length", n, "ok")
    c.close()


def s_latin1(args):
    c = open_ws(args)
    c.send(text("latin1"))
    fin, opcode, payload, header = c.read_frame()
    check(header == b"\x81\x05" and payload == b"caf\xc3\xa9", "got %r %r" % (header, payload))
    print("latin1 ok")
    c.close()


def s_fragments(args):
    c = open_ws(args)
    c.send(text("Hel", fin=False))
    c.send(frame(9, b"ping between"))  # control frames may come between fragments
    c.send(frame(0, b"lo, ", fin=False))
    c.send(frame(0, b"world", fin=True))
    check(c.read_text() == b"Hello, world", "joined message")
    # A binary message in fragments is dropped; the next text comes through alone.
    c.send(frame(2, b"\x00\x01", fin=False) + frame(0, b"\x02", fin=True))
    # A continuation with nothing before it is ignored.
    c.send(frame(0, b"stray", fin=True))
    c.send(text("after"))
    check(c.read_text() == b"after", "text after binary")
    print("fragments ok")
    c.close()


def s_two_in_one(args):
    c = open_ws(args)
    c.send(text("first") + text("second"))
    check(c.read_text() == b"first", "first")
    check(c.read_text() == b"second", "second")
    whole = text("split across reads")
    c.send(whole[:5])
    time.sleep(0.3)
    c.send(whole[5:])
    check(c.read_text() == b"split across reads", "split frame")
    print("two-in-one ok")
    c.close()


def s_unmasked(args):
    c = open_ws(args)
    c.send(text("plain frame", mask=False))
    check(c.read_text() == b"plain frame", "unmasked echo")
    print("unmasked ok")
    c.close()


def s_ping(args):
    c = open_ws(args)
    c.send(frame(9, b"are you there"))
    c.send(frame(10, b"pong unasked"))
    c.send(text("x"))
    check(c.read_text() == b"x", "no pong before the echo")
    print("ping ignored ok")
    c.close()


def s_close(args):
    c = open_ws(args)
    c.send(frame(8, b"\x03\xe8bye"))
    check(c.read_exact(2) == b"\x88\x00", "close answer")
    c.expect_closed_silently()
    print("close ok")


def s_bad_heads(args):
    host = "Host: 127.0.0.1:%d" % args.port
    silent = [
        "GET / HTTP/1.1\r\n" + host + "\r\n\r\n",
        "POST / HTTP/1.1\r\n" + host + "\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n",
        "GET / HTTP/1.1\r\n" + host + "\r\nUpgrade:websocket\r\nSec-WebSocket-Key: x\r\n\r\n",
        "GET /  HTTP/1.1 extra\r\nUpgrade: websocket\r\n\r\n",
        "HELLO\r\n\r\n",
        "get / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
    ]
    for req in silent:
        c = Conn(args)
        c.send(req.encode())
        c.expect_closed_silently()
        print("closed unanswered:", req.split("\r\n")[0])
    # A head that never ends is cut off when the buffer is full.
    c = Conn(args)
    try:
        c.send(b"GET / HTTP/1.1\r\nX-Pad: " + b"a" * 12000)
    except (BrokenPipeError, ConnectionResetError):
        pass
    c.expect_closed_silently()
    print("overlong head closed")
    # Mixed-case Upgrade value still upgrades.
    c = Conn(args)
    c.send(upgrade_request(args, upgrade="Upgrade: WebSocket"))
    status, _ = c.read_head()
    check(status == "HTTP/1.1 101 Switching Protocols", "mixed case upgrade: %r" % status)
    print("mixed case upgrade ok")
    c.close()


def expect_close_code(c, code, what):
    fin, opcode, payload, _ = c.read_frame()
    check(opcode == 8 and payload == struct.pack(">H", code),
          "%s: expected close %d, got op=%d %r" % (what, code, opcode, payload[:8]))
    c.expect_closed_silently()


def s_endless(args):
    c = open_ws(args)
    c.send(text("start", fin=False))
    sent = 0
    for _ in range(200):  # up to 200 KB; the agent must give up long before
        try:
            c.send(frame(0, b"c" * 1000, fin=False))
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            break
        sent += 1
        # Stop as soon as the agent answers, so that its close frame is not lost to a reset.
        readable, _, _ = select.select([c.sock], [], [], 0.05)
        if readable:
            break
    check(sent <= 20, "agent took %d continuation frames" % sent)
    expect_close_code(c, 1009, "endless continuation")
    print("endless continuation closed with 1009 after", sent, "frames")


def s_huge_length(args):
    c = open_ws(args)
    # 64-bit lengths that would wrap a header + length sum.
    c.send(bytes([0x81, 0x80 | 127]) + struct.pack(">Q", 0xFFFFFFFFFFFFFFFA) + b"\x01\x02\x03\x04")
    expect_close_code(c, 1009, "huge length")
    print("huge length closed with 1009")


def s_refused(args):
    c = Conn(args)
    c.send(upgrade_request(args))
    status, _ = c.read_head()
    check(status == "HTTP/1.1 403 Forbidden", "expected 403, got %r" % status)
    c.expect_closed_silently()
    print("refused ok")


def s_accepted(args):
    c = open_ws(args)
    c.send(text("hello"))
    check(c.read_text() == b"hello", "echo after accepted upgrade")
    print("accepted ok")
    c.close()


def s_whoami(args):
    c = open_ws(args)
    c.send(text("whoami"))
    print("envelope:", c.read_text().decode("latin-1"))
    c.close()


def s_flood(args):
    n = int(args.arg or "1000")
    c = open_ws(args)
    c.send(text("flood:%d" % n))
    nxt = {"a": 0, "b": 0}
    received = 0
    while received < 2 * n:
        payload = c.read_text().decode("latin-1")
        who, rest = payload[0], payload[1:]
        check(who in nxt, "stray frame %r" % payload[:40])
        index, _, pad = rest.partition(":")
        check(int(index) == nxt[who], "%s out of order: %s after %d" % (who, index, nxt[who]))
        i = int(index)
        check(pad == "p" * (5000000 if i % 500 == 0 else i % 300), "padding of %s%s" % (who, index))
        nxt[who] += 1
        received += 1
        if received % 50 == 0:  # keep the agent reading while it writes
            c.send(text("noise:%d" % received))
    print("flood ok", received)
    c.close()


SCENARIOS = {
    "rfc-handshake": s_rfc_handshake, "echo-lengths": s_echo_lengths,
    "server-lengths": s_server_lengths, "latin1": s_latin1, "fragments": s_fragments,
    "two-in-one": s_two_in_one, "unmasked": s_unmasked, "ping": s_ping, "close": s_close,
    "bad-heads": s_bad_heads, "endless": s_endless, "huge-length": s_huge_length,
    "refused": s_refused, "accepted": s_accepted, "whoami": s_whoami, "flood": s_flood,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--cafile")
    p.add_argument("--sni", default="localhost")
    p.add_argument("--origin")
    p.add_argument("--host-header")
    p.add_argument("--timeout", type=float, default=10.0)
    p.add_argument("--rcvbuf", type=int, default=0)
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    p.add_argument("arg", nargs="?")
    args = p.parse_args()
    try:
        SCENARIOS[args.scenario](args)
    except (Fail, OSError, ValueError) as e:
        print("FAIL:", args.scenario, "-", e)
        return 1
    print("PASS", args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
