#!/usr/bin/env python3
"""A scripted RTSP video test server for the client's hostile cases (standard library only).

  rtsp_script.py --case NAME [--log FILE] [--lifetime S]

Listens on 127.0.0.1 (a free port), prints "PORT <n>", and serves each connection the way the
case says. Every request is appended to the log file as one line: the method, the CSeq value and
the Session value ("-" when missing), e.g. "SETUP 1 -".

The streams follow the SETUP URL "rtsp://v.<pps>.<bpp>.<drop>.a.<pps>.<bpp>.<drop>.t.<ms>": per
stream pps * ms / 1000 frames ('$', channel, u16 length, u32 sequence, u32 send ms, filler),
paced, then an end frame (sequence 0xFFFFFFFF, length 8). Audio is channel 0, video channel 1.

Cases:
  good        everything as the project's server does it
  nostream    the DESCRIBE body names no stream (no "m=" lines)
  setup454    SETUP is answered 454
  noplay      PLAY gets no answer
  badchannel  a frame on channel 7 and a few stray bytes before every frame
  short       three frames, then one whose length is 4; nothing more is streamed
  noend       the frames, but no end frames
  hugelength  the SETUP answer announces Content-Length: 2147483648
  longlines   1,000-byte header lines (a long Session line too) and a 1,000-byte SDP line
  metrics     the TEARDOWN answer carries a TCP metrics body
  skip45      video packets 0 to 44 are never sent
"""

import argparse
import re
import socket
import struct
import sys
import threading
import time

SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Scripted\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
       "m=audio 0 RTP/AVP 96\r\nm=video 1 RTP/AVP 96\r\n")
SDP_NO_STREAM = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Scripted\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
METRICS = ("&tcpmtu=1500&tcptxrtxtmo=3&tcptxrtxfast=4&tcptxpretx=5&tcptxbretx=6&tcptxsndwinclose=7"
           "&tcptxrcvwinupd=8&tcptxrcvacktoomuch=9&tcptxrcvdupack=10&tcptxsndprobe=11"
           "&tcptxpersisttimeo=12&tcprxpooo=13&tcprxbooo=14&tcprxpow=15&eof=yes")
LONG = "X" * 1000
URL = re.compile(r"v\.(\d+)\.(\d+)\.(\d+)\.a\.(\d+)\.(\d+)\.(\d+)\.t\.(\d+)", re.I)

log_lock = threading.Lock()


def log(path, line):
    if not path:
        return
    with log_lock, open(path, "a") as f:
        f.write(line + "\n")


def frame(channel, sequence, sent_ms, length):
    body = struct.pack(">II", sequence & 0xFFFFFFFF, sent_ms & 0xFFFFFFFF)
    body += b"\0" * max(0, length - 8)
    return struct.pack(">BBH", 0x24, channel, length) + body


class Connection:
    def __init__(self, sock, args):
        self.sock = sock
        self.args = args
        self.case = args.case
        self.buffer = b""
        self.session = "S" * 991 if self.case == "longlines" else "ScrSess1"
        self.settings = (10, 100, 0, 5, 50, 0, 1000)

    def requests(self):
        """Yields (method, headers) for each complete request; ends when the peer closes."""
        while True:
            while b"\r\n\r\n" not in self.buffer:
                try:
                    chunk = self.sock.recv(4096)
                except OSError:
                    return
                if not chunk:
                    return
                self.buffer += chunk
            head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            yield lines[0], headers

    def answer(self, status, cseq, extra="", body=""):
        text = "RTSP/1.0 %d Scripted\r\nCSeq: %s\r\n" % (status, cseq)
        if self.case == "longlines":
            text += "X-Filler: %s\r\n" % LONG
        text += "Session: %s\r\n" % self.session
        text += extra
        length = "2147483648" if self.case == "hugelength" else str(len(body))
        text += "Content-Length: %s\r\n\r\n%s" % (length, body)
        self.sock.sendall(text.encode("latin-1"))

    def stream(self):
        vpps, vbpp, _, apps, abpp, _, duration = self.settings
        plan = []
        for channel, pps, bpp in ((1, vpps, vbpp), (0, apps, abpp)):
            if pps <= 0:
                continue
            count = pps * duration // 1000
            for i in range(count):
                plan.append(((pps // 2 + i * 1000) // pps, channel, i, max(bpp, 8)))
        plan.sort()
        start = time.monotonic()
        sent = 0
        for due, channel, sequence, length in plan:
            wait = start + due / 1000.0 - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            now = int((time.monotonic() - start) * 1000)
            if self.case == "badchannel":
                self.sock.sendall(b"junk" + frame(7, sequence, now, length))
            if self.case == "skip45" and channel == 1 and sequence < 45:
                continue
            if self.case == "short" and sent == 3:
                self.sock.sendall(struct.pack(">BBHII", 0x24, channel, 4, sequence, now))
                return
            self.sock.sendall(frame(channel, sequence, now, length))
            sent += 1
        if self.case == "noend":
            return
        now = int((time.monotonic() - start) * 1000)
        for channel, pps in ((1, vpps), (0, apps)):
            if pps > 0:
                self.sock.sendall(frame(channel, 0xFFFFFFFF, now, 8))

    def run(self):
        for line, headers in self.requests():
            method = line.split(" ", 1)[0].upper()
            cseq = headers.get("cseq", "-")
            log(self.args.log, "%s %s %s" % (method, cseq, headers.get("session", "-")))
            if method == "SETUP":
                m = URL.search(line)
                if m:
                    self.settings = tuple(int(g) for g in m.groups())
                if self.case == "setup454":
                    self.answer(454, cseq)
                else:
                    self.answer(200, cseq, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=PLAY\r\n")
            elif method == "DESCRIBE":
                if self.case == "nostream":
                    body = SDP_NO_STREAM
                elif self.case == "longlines":
                    body = SDP.replace("t=0 0\r\n", "t=0 0\r\na=%s\r\n" % LONG)
                else:
                    body = SDP
                self.answer(200, cseq, body=body)
            elif method == "PLAY":
                if self.case == "noplay":
                    continue
                self.answer(200, cseq)
                self.stream()
            elif method == "TEARDOWN":
                self.answer(200, cseq, body=METRICS if self.case == "metrics" else "")
                return
            elif method == "OPTIONS":
                self.answer(200, cseq, "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n")


def serve(sock, args):
    try:
        Connection(sock, args).run()
    except OSError:
        pass
    finally:
        sock.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--case", required=True, choices=["good", "nostream", "setup454", "noplay", "badchannel",
                                                     "short", "noend", "hugelength", "longlines", "metrics",
                                                     "skip45"])
    p.add_argument("--log", default="")
    p.add_argument("--lifetime", type=float, default=120.0, help="seconds before it exits")
    args = p.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.2)
    sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            continue
        sock.settimeout(args.lifetime)
        threading.Thread(target=serve, args=(sock, args), daemon=True).start()
    listener.close()


if __name__ == "__main__":
    main()
