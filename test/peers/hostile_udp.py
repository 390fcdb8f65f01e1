#!/usr/bin/env python3
"""Hostile UDP peers for the capacity service, on 127.0.0.1 only, for a bounded time.

Sender (at a server): every message type (513-522 and a few others) at every cut length, with
wrong keys, forged tokens, huge counts and rates, and upload references to made-up sessions;
prints "SENT <n>" and exits.

  hostile_udp.py --port N [--seconds S]

Relay (a fake server at a client): listens on a free port (prints "PORT <n>"), forwards the
client's datagrams to the real server at --port and the server's answers back, and after each
answer also sends the client junk: the answer with another key, the answer cut below its
type's fixed length, and messages of types the client does not expect there (with the right
key). Prints "JUNK <n>" when its time is up.

  hostile_udp.py --relay --port N [--seconds S]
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


FIXED = {514: 14, 515: 14, 517: 50, 519: 18, 522: 38}
# Types a client never takes in answer to what it sent last.
UNEXPECTED = {513: (517, 519, 522), 516: (514, 519, 522), 518: (514, 517, 522),
              520: (514, 517, 519), 521: (514, 517, 519)}


def junk_for(answer, asked, rng):
    if len(answer) < 10:
        return []
    t = struct.unpack(">H", answer[:2])[0]
    key = answer[2:10]
    out = []
    flipped = bytes([answer[2] ^ 0x5A]) + answer[3:10]
    out.append(answer[:2] + flipped + answer[10:])          # another key
    if t in FIXED:
        out.append(answer[:rng.randrange(10, FIXED[t])])     # cut below the fixed fields
    out.append(answer[:rng.randrange(0, 10)])                # cut inside the head
    for u in UNEXPECTED.get(asked, ()):
        out.append(struct.pack(">H", u) + key + bytes(rng.randrange(0, 60)))
    return out


def relay(args):
    rng = random.Random(99)
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(("127.0.0.1", 0))
    print("PORT %d" % front.getsockname()[1], flush=True)
    back = {}     # client address -> its socket toward the server
    asked = {}    # client address -> type of its last request
    junk = 0
    end = time.monotonic() + args.seconds
    import select
    while time.monotonic() < end:
        socks = [front] + list(back.values())
        ready, _, _ = select.select(socks, [], [], 0.1)
        for s in ready:
            data, addr = s.recvfrom(4096)
            if s is front:
                if addr not in back:
                    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    b.connect(("127.0.0.1", args.port))
                    back[addr] = b
                if len(data) >= 2:
                    asked[addr] = struct.unpack(">H", data[:2])[0]
                back[addr].send(data)
            else:
                client = next(a for a, b in back.items() if b is s)
                front.sendto(data, client)
                # Not after every data datagram of a stream: the junk must not crowd it out.
                t = struct.unpack(">H", data[:2])[0] if len(data) >= 2 else 0
                if t != 514 or rng.randrange(50) == 0:
                    for j in junk_for(data, asked.get(client, 0), rng):
                        front.sendto(j, client)
                        junk += 1
    print("JUNK %d" % junk, flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--relay", action="store_true")
    args = p.parse_args()
    if args.relay:
        relay(args)
        return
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
