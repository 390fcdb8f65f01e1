#!/usr/bin/env python3
"""A raw RTSP video test reader (standard library only): sends the requests and counts the
interleaved frames byte for byte.

  rtsp_reader.py --port N [--host 127.0.0.1] [--settings v.44.1400.0.a.23.1400.0.t.10000]
                 [--again] [--pause-ms MS] [--timeout S]

Sends OPTIONS, SETUP "rtsp://<settings>", DESCRIBE and PLAY (CSeq 1 to 4); with --again also a
GET_PARAMETER (CSeq 5, which should get no answer) and a second SETUP (CSeq 6) once PLAY is
answered. With --pause-ms it stops reading that long after the PLAY answer. It then reads until
both streams sent their end frame (or the time-out), sends TEARDOWN and prints, one per line:

  ANSWER <method> <status> <cseq echoed or ->  every answer, in order
  FRAMES <channel> <count> <smallest> <largest> the frames of a stream (bytes with the 4-byte head)
  END <channel> <count> <bytes>                 the end frames of a stream
  FIRSTSEND <channel> <ms>                      the send time in the frame of sequence 1
  HIGHEST <channel> <seq>                       the highest sequence that came
  MISSING <channel> <seq,seq,...>               sequence numbers below the highest that never came
  DISORDER <channel> <count>                    frames whose sequence was not above the previous
  STRAY <bytes>                                 bytes that were neither a frame nor an answer
"""

import argparse
import socket
import struct
import sys
import time


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.answers = []      # (status, cseq)
        self.frames = {}       # channel -> [count, smallest, largest]
        self.ends = {}         # channel -> [count, bytes]
        self.first_send = {}
        self.seen = {}         # channel -> set of sequences
        self.last = {}
        self.disorder = {}
        self.stray = 0

    def fill(self, timeout):
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return True
        if not chunk:
            return False
        self.buffer += chunk
        return True

    def take(self):
        """Takes whole frames and answers from the front of the buffer."""
        while self.buffer:
            if self.buffer[0] == 0x24:
                if len(self.buffer) < 4:
                    return
                channel, length = struct.unpack(">BH", self.buffer[1:4])
                if len(self.buffer) < 4 + length:
                    return
                sequence, sent = struct.unpack(">II", self.buffer[4:12]) if length >= 8 else (0, 0)
                self.buffer = self.buffer[4 + length:]
                if sequence == 0xFFFFFFFF:
                    e = self.ends.setdefault(channel, [0, 0])
                    e[0] += 1
                    e[1] = 4 + length
                    continue
                f = self.frames.setdefault(channel, [0, 1 << 30, 0])
                f[0] += 1
                f[1] = min(f[1], 4 + length)
                f[2] = max(f[2], 4 + length)
                if sequence == 1:
                    self.first_send[channel] = sent
                if channel in self.last and sequence <= self.last[channel]:
                    self.disorder[channel] = self.disorder.get(channel, 0) + 1
                self.last[channel] = sequence
                self.seen.setdefault(channel, set()).add(sequence)
            elif self.buffer.startswith(b"RTSP/"):
                end = self.buffer.find(b"\r\n\r\n")
                if end < 0:
                    return
                head = self.buffer[:end].decode("latin-1").split("\r\n")
                length = 0
                cseq = "-"
                for line in head[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
                    elif name.strip().lower() == "cseq":
                        cseq = value.strip()
                if len(self.buffer) < end + 4 + length:
                    return
                self.buffer = self.buffer[end + 4 + length:]
                parts = head[0].split(" ")
                self.answers.append((parts[1] if len(parts) > 1 else "-", cseq))
            elif b"RTSP/".startswith(self.buffer[:5]) and len(self.buffer) < 5:
                return
            else:
                self.buffer = self.buffer[1:]
                self.stray += 1

    def answer(self, timeout):
        """Reads until one more answer is in; its (status, cseq) or None."""
        want = len(self.answers) + 1
        end = time.monotonic() + timeout
        while len(self.answers) < want and time.monotonic() < end:
            self.take()
            if len(self.answers) >= want:
                break
            if not self.fill(0.1):
                break
        self.take()
        return self.answers[want - 1] if len(self.answers) >= want else None


def request(sock, method, url, cseq, session=None):
    text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, url, cseq)
    if session:
        text += "Session: %s\r\n" % session
    sock.sendall((text + "\r\n").encode("latin-1"))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--settings", default="v.44.1400.0.a.23.1400.0.t.10000")
    p.add_argument("--again", action="store_true")
    p.add_argument("--pause-ms", type=int, default=0)
    p.add_argument("--timeout", type=float, default=60.0)
    args = p.parse_args()
    url = "rtsp://" + args.settings
    sock = socket.create_connection((args.host, args.port), timeout=5)
    r = Reader(sock)
    names = []
    for cseq, method in enumerate(("OPTIONS", "SETUP", "DESCRIBE"), 1):
        request(sock, method, url, cseq)
        names.append(method)
        r.answer(5)
    request(sock, "PLAY", url, 4)
    names.append("PLAY")
    r.answer(5)
    if args.again:
        request(sock, "GET_PARAMETER", url, 5)
        request(sock, "SETUP", url, 6)
        names.append("SETUP")
    if args.pause_ms > 0:
        time.sleep(args.pause_ms / 1000.0)
    end = time.monotonic() + args.timeout
    while time.monotonic() < end:
        r.take()
        if len(r.ends) >= 2 or (r.ends and len(r.frames) < 2 and len(r.ends) >= len(r.frames)):
            break
        if not r.fill(0.2):
            break
    r.take()
    request(sock, "TEARDOWN", url, 7)
    names.append("TEARDOWN")
    r.answer(5)
    sock.close()
    out = []
    for i, (status, cseq) in enumerate(r.answers):
        out.append("ANSWER %s %s %s" % (names[i] if i < len(names) else "?", status, cseq))
    for channel, (count, small, large) in sorted(r.frames.items()):
        out.append("FRAMES %d %d %d %d" % (channel, count, small, large))
    for channel, (count, size) in sorted(r.ends.items()):
        out.append("END %d %d %d" % (channel, count, size))
    for channel, sent in sorted(r.first_send.items()):
        out.append("FIRSTSEND %d %d" % (channel, sent))
    for channel, seen in sorted(r.seen.items()):
        missing = [s for s in range(max(seen)) if s not in seen]
        out.append("HIGHEST %d %d" % (channel, max(seen)))
        out.append("MISSING %d %s" % (channel, ",".join(str(s) for s in missing) or "-"))
        out.append("DISORDER %d %d" % (channel, r.disorder.get(channel, 0)))
    out.append("STRAY %d" % (r.stray + len(r.buffer)))
    sys.stdout.write("\n".join(out) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
