#!/usr/bin/env python3
"""Scripted FTP peer for misbehaviours (standard library only).

Usage: ftp_hostile.py --mode MODE --log FILE [--port 0]
Prints "PORT <n>" once listening on 127.0.0.1. Every command line received is appended to FILE;
"BAIT" is appended when the bait listener (127.0.0.2, foreignpasv) is reached.
Modes:
  multiline    multi-line greeting and 331; RETR sends 1000 bytes with 150 and 226
  user230      USER answers 230 (no PASS expected)
  login530     PASS answers 530
  retr550      RETR answers 550
  foreignpasv  PASV names 127.0.0.2 (the bait) with the real data port
  combined     150 and 226 in one write before the data
  noend        the data connection closes, 226 never comes
  earlystor    STOR: reads 1000 bytes, closes the data connection, answers 226
  intruder     active mode: 127.0.0.3 connects to the agent's port first and sends junk
"""
import argparse
import socket
import threading
import time

DATA = b"d" * 1000


def log(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")


def serve(conn, mode, logpath):
    f = conn.makefile("rb")
    send = lambda text: conn.sendall(text.encode())
    if mode == "multiline":
        send("220-Welcome\r\n220-to the test\r\n220 ready\r\n")
    else:
        send("220 ready\r\n")
    pasv = None
    port_target = None
    while True:
        line = f.readline()
        if not line:
            return
        cmd = line.decode("latin-1").rstrip("\r\n")
        log(logpath, cmd)
        verb = cmd.split(" ")[0].upper()
        if verb == "USER":
            if mode == "user230":
                send("230 logged in\r\n")
            elif mode == "multiline":
                send("331-Password\r\n331 required\r\n")
            else:
                send("331 password\r\n")
        elif verb == "PASS":
            send("530 no\r\n" if mode == "login530" else "230 ok\r\n")
        elif verb in ("TYPE", "MODE"):
            send("200 ok\r\n")
        elif verb == "PASV":
            pasv = socket.socket()
            pasv.bind(("127.0.0.1", 0))
            pasv.listen(1)
            p = pasv.getsockname()[1]
            named = "127,0,0,1"
            if mode == "foreignpasv":
                bait = socket.socket()
                bait.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                bait.bind(("127.0.0.2", p))
                bait.listen(1)

                def watch(b=bait):
                    b.settimeout(10)
                    try:
                        c, _ = b.accept()
                        log(logpath, "BAIT")
                        c.close()
                    except OSError:
                        pass
                threading.Thread(target=watch, daemon=True).start()
                named = "127,0,0,2"
            send("227 Entering Passive Mode (%s,%d,%d)\r\n" % (named, p >> 8, p & 255))
        elif verb == "PORT":
            n = [int(x) for x in cmd[5:].split(",")]
            port_target = ("%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5])
            send("200 ok\r\n")
        elif verb in ("RETR", "STOR"):
            if mode == "retr550":
                send("550 no such file\r\n")
                continue
            if verb == "RETR" and mode == "combined":
                send("150 Opening (1000 bytes)\r\n226 Transfer complete\r\n")
            else:
                send("150 Opening data connection (1000 bytes)\r\n")
            if pasv is not None:
                pasv.settimeout(10)
                data, _ = pasv.accept()
            else:
                if mode == "intruder":
                    junk = socket.socket()
                    junk.bind(("127.0.0.3", 0))
                    try:
                        junk.connect(port_target)
                        junk.sendall(b"x" * 777)
                    except OSError:
                        pass
                    time.sleep(0.2)
                    junk.close()
                data = socket.create_connection(port_target, timeout=10)
            if verb == "RETR":
                data.sendall(DATA)
                data.close()
                if mode not in ("noend", "combined"):
                    time.sleep(0.05)
                    send("226 done\r\n")
            else:
                got = 0
                data.settimeout(10)
                limit = 1000 if mode == "earlystor" else 1 << 62
                while got < limit:
                    try:
                        piece = data.recv(65536)
                    except OSError:
                        break
                    if not piece:
                        break
                    got += len(piece)
                data.close()
                log(logpath, "STORED %d" % got)
                send("226 done\r\n")
            pasv = None
        elif verb == "QUIT":
            send("221 bye\r\n")
            return
        else:
            send("502 not implemented\r\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--lifetime", type=float, default=120)
    a = ap.parse_args()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", a.port))
    s.listen(4)
    print("PORT %d" % s.getsockname()[1], flush=True)
    s.settimeout(a.lifetime)
    while True:
        try:
            conn, _ = s.accept()
        except OSError:
            return
        threading.Thread(target=lambda c=conn: (serve(c, a.mode, a.log), c.close()),
                         daemon=True).start()


if __name__ == "__main__":
    main()
