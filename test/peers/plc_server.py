#!/usr/bin/env python3
"""PLC server peer for tests: answers discovery (type 1 -> 2), start (type 3 -> 4, then N data
packets of type 5 paced at the gap, then the end mark N) and stop (type 6). Big-endian, magic
0xA94B6107.

Usage: plc_server.py [--bind 127.0.0.1] [--port 0] [--lifetime S] [knobs]
Prints "PORT <n>" on stdout once listening. Knobs (apply to every interval):
  --drop 10,11,12       sequences never sent
  --dup 7               sequences sent twice in a row
  --swap 20             sequence 20 and 21 sent in the order 21, 20
  --foreign 30          sequences also sent with another session id (first)
  --other-source 40     sequences also sent first from another socket (other source port)
  --no-end              no end mark
  --stall               pause one fifth of the interval before packet 2N/5
  --no-start-reply      never answer a start
  --no-discover-reply   never answer a discovery
Every message received is logged to stderr as "RECV type from".
"""
import argparse
import socket
import struct
import sys
import time

MAGIC = 0xA94B6107


def numbers(text):
    return {int(x) for x in text.split(",") if x.strip()} if text else set()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--lifetime", type=float, default=120)
    ap.add_argument("--drop", default="")
    ap.add_argument("--dup", default="")
    ap.add_argument("--swap", default="")
    ap.add_argument("--foreign", default="")
    ap.add_argument("--other-source", default="")
    ap.add_argument("--no-end", action="store_true")
    ap.add_argument("--stall", action="store_true")
    ap.add_argument("--no-start-reply", action="store_true")
    ap.add_argument("--no-discover-reply", action="store_true")
    a = ap.parse_args()
    drop, dup, swap = numbers(a.drop), numbers(a.dup), numbers(a.swap)
    foreign, other = numbers(a.foreign), numbers(a.other_source)

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((a.bind, a.port))
    intruder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    intruder.bind((a.bind if a.bind != "0.0.0.0" else "127.0.0.1", 0))
    print("PORT %d" % s.getsockname()[1], flush=True)
    end_at = time.monotonic() + a.lifetime
    session = 0x1200

    while time.monotonic() < end_at:
        s.settimeout(max(0.05, end_at - time.monotonic()))
        try:
            data, peer = s.recvfrom(2048)
        except socket.timeout:
            continue
        if len(data) < 2:
            continue
        kind = struct.unpack(">H", data[:2])[0]
        print("RECV %d %s:%d" % (kind, peer[0], peer[1]), file=sys.stderr, flush=True)
        if kind == 1 and len(data) >= 6 and not a.no_discover_reply:
            s.sendto(struct.pack(">HI", 2, MAGIC), peer)
        elif kind == 3 and len(data) >= 18:
            _, magic, size, gap, n = struct.unpack(">HIIII", data[:18])
            if magic != MAGIC or a.no_start_reply:
                continue
            session = (session + 1) & 0xFFFF
            s.sendto(struct.pack(">HH", 4, session), peer)
            filler = b"\x00" * max(0, size - 4)
            order = list(range(n))
            for x in sorted(swap):
                if x + 1 < n:
                    i = order.index(x)
                    order[i], order[i + 1] = order[i + 1], order[i]
            start = time.monotonic() + 0.02
            for slot, seq in enumerate(order):
                when = start + slot * gap / 1000.0
                if a.stall and slot >= 2 * n // 5:
                    when += (gap * n / 5) / 1000.0
                delay = when - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                packet = struct.pack(">HHH", 5, session, seq) + filler
                if seq in foreign:
                    s.sendto(struct.pack(">HHH", 5, (session + 7) & 0xFFFF, seq) + filler, peer)
                if seq in other:
                    intruder.sendto(packet, peer)
                if seq in drop:
                    continue
                s.sendto(packet, peer)
                if seq in dup:
                    s.sendto(packet, peer)
            if not a.no_end:
                s.sendto(struct.pack(">HHH", 5, session, n) + filler, peer)
        elif kind == 6:
            pass


if __name__ == "__main__":
    main()
