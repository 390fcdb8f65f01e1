#!/usr/bin/env python3
"""Hostile sender for the UDP capacity server: every message type (513-522 and a few others) at
every cut length, with wrong keys, forged tokens, huge counts and rates, and upload references
to made-up sessions. Sends to 127.0.0.1 only, for a bounded time, then prints
"SENT <n>" and exits.

  hostile_udp.py --port N [--seconds S]
"""
import argparse
import random
import socket
import struct
import time


def head(t, key):
    return struct.pack(">H", t) + struct.pack(">II", key & 0xFFFFFFFF, key >> 32)


def messages(rng):
    key = rng.getrandbits(64)
    tok = bytes(rng.choice(b"0123456789abcdef") for _ in range(20))
    huge = 0xFFFFFFFF
    yield head(516, key)
    yield head(513, key) + tok + struct.pack(">IHII", 1000, 65535, huge, huge)
    yield head(513, key) + tok + struct.pack(">IHII", 100, 100, 1000, 65536 + 100)
    yield head(518, key) + tok + struct.pack(">IHIBI", 1500, 65535, huge, 1, huge)
    yield head(520, key) + tok + struct.pack(">QII", rng.getrandbits(64), 0x504B4958, 5) + bytes(100)
    yield head(521, key) + tok + struct.pack(">QB", rng.getrandbits(64), rng.randrange(256))
    for t in (514, 515, 517, 519, 522, 0, 1, 512, 523, 0xFFFF):
        yield head(t, key) + bytes(rng.randrange(60))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--seconds", type=float, default=3.0)
    args = p.parse_args()
    rng = random.Random(1234)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
    sent = 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        for m in messages(rng):
            for cut in range(0, len(m) + 1, 3):
                try:
                    s.sendto(m[:cut], ("127.0.0.1", args.port))
                    sent += 1
                except (BlockingIOError, OSError):
                    time.sleep(0.001)
        time.sleep(0.002)
    print("SENT %d" % sent, flush=True)


if __name__ == "__main__":
    main()
