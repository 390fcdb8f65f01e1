#!/usr/bin/env python3
"""Scripted DNS peer for hostile replies (standard library only).

Usage: dns_hostile.py --mode MODE [--bind 127.0.0.1] [--port 0]
Prints "PORT <n>" once listening (UDP). Modes, each answering every query:
  good         A 10.9.8.7
  cname        CNAME then A 10.9.8.6
  pointerloop  the answer's name is a pointer to itself (never followed), then A 10.9.8.5
  rdlength     an A record whose length runs past the datagram
  qdcount2     question count 2
  wrongid      a reply with another ID, then the right one (A 10.9.8.4)
  othersource  the reply comes from another socket (another port)
  tc           the truncated bit set, with an A record
  nodata       no answer records
  aaaaonly     an AAAA record only
"""
import argparse
import socket
import struct


def question_end(q):
    i = 12
    while q[i] != 0:
        i += 1 + q[i]
    return i + 5


def answer(q, mode):
    qid = q[:2]
    qd = q[12:question_end(q)]
    flags = b"\x81\x80"
    a = lambda ip: b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(ip)
    if mode == "good":
        return [qid + flags + struct.pack(">HHHH", 1, 1, 0, 0) + qd + a("10.9.8.7")]
    if mode == "cname":
        target = b"\x01x\x04test\x00"
        cname = b"\xc0\x0c" + struct.pack(">HHIH", 5, 1, 60, len(target)) + target
        return [qid + flags + struct.pack(">HHHH", 1, 2, 0, 0) + qd + cname + a("10.9.8.6")]
    if mode == "pointerloop":
        here = 12 + len(qd)
        loop = struct.pack(">H", 0xC000 | here) + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("10.9.8.5")
        return [qid + flags + struct.pack(">HHHH", 1, 1, 0, 0) + qd + loop]
    if mode == "rdlength":
        bad = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 400) + socket.inet_aton("10.9.8.3")
        return [qid + flags + struct.pack(">HHHH", 1, 1, 0, 0) + qd + bad]
    if mode == "qdcount2":
        return [qid + flags + struct.pack(">HHHH", 2, 1, 0, 0) + qd + qd + a("10.9.8.2")]
    if mode == "wrongid":
        other = bytes([qid[0] ^ 0xFF, qid[1]])
        return [other + flags + struct.pack(">HHHH", 1, 1, 0, 0) + qd + a("10.9.8.1"),
                qid + flags + struct.pack(">HHHH", 1, 1, 0, 0) + qd + a("10.9.8.4")]
    if mode == "tc":
        return [qid + b"\x83\x80" + struct.pack(">HHHH", 1, 1, 0, 0) + qd + a("10.9.8.9")]
    if mode == "nodata":
        return [qid + flags + struct.pack(">HHHH", 1, 0, 0, 0) + qd]
    if mode == "aaaaonly":
        six = b"\xc0\x0c" + struct.pack(">HHIH", 28, 1, 60, 16) + b"\x00" * 15 + b"\x01"
        return [qid + flags + struct.pack(">HHHH", 1, 1, 0, 0) + qd + six]
    return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a.bind, a.port))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((a.bind, 0))
    print("PORT %d" % s.getsockname()[1], flush=True)
    s.settimeout(120)
    while True:
        try:
            q, peer = s.recvfrom(4096)
        except OSError:
            return
        try:
            replies = answer(q, "good" if a.mode == "othersource" else a.mode)
        except IndexError:
            continue
        for r in replies:
            (other if a.mode == "othersource" else s).sendto(r, peer)


if __name__ == "__main__":
    main()
