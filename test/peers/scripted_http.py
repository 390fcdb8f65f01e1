#!/usr/bin/env python3
"""Scripted HTTP peer for tests: answers each accepted connection with the next entry of a
JSON script, byte for byte, and logs every request it read.

Usage: scripted_http.py --script FILE --log DIR [--bind 127.0.0.1[,127.0.0.2]] [--lifetime S]

Prints "PORT <n>" on stdout once listening (the same port on every bind address).

Script: {"connections": [{"steps": [STEP, ...]}, ...], "repeat_last": false}
STEP is one of
  {"op": "read_request"}                     read a request head (and its Content-Length body)
     optional "head_only": true (do not wait for the body)
  {"op": "send", "data": TEXT}               TEXT is sent as Latin-1; "{port}" is replaced
  {"op": "send", "hex": "48..."}             raw bytes
     optional "chunk": N (send N bytes at a time), "delay_ms": D (pause between chunks)
  {"op": "sleep", "ms": D}                   stall
  {"op": "close"}                            close now (the end of the steps closes too)
Connections beyond the script are closed at once (or get the last entry with repeat_last).
Every request read is written raw to DIR/conn<i>.req (i counts accepted connections from 0),
and the local address it came in on to DIR/conn<i>.local, before anything is answered.
"""
import argparse
import json
import os
import select
import socket
import sys
import time

MAX_REQUEST = 4 * 1024 * 1024
READ_TIMEOUT = 10.0


def read_request(conn, head_only=False):
    data = b""
    deadline = time.monotonic() + READ_TIMEOUT
    while b"\r\n\r\n" not in data:
        if len(data) > MAX_REQUEST or time.monotonic() > deadline:
            return data
        conn.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            piece = conn.recv(65536)
        except (socket.timeout, OSError):
            return data
        if not piece:
            return data
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    if head_only:
        return data
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                length = min(int(value.strip()), MAX_REQUEST)
            except ValueError:
                length = 0
    while len(body) < length and time.monotonic() < deadline:
        conn.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            piece = conn.recv(65536)
        except (socket.timeout, OSError):
            break
        if not piece:
            break
        body += piece
    return head + b"\r\n\r\n" + body


def step_bytes(step, port):
    if "hex" in step:
        return bytes.fromhex(step["hex"])
    return step.get("data", "").replace("{port}", str(port)).encode("latin-1")


def serve(conn, index, entry, port, log_dir):
    local = "%s:%d" % conn.getsockname()[:2]
    with open(os.path.join(log_dir, "conn%d.local" % index), "w", encoding="ascii") as f:
        f.write(local)
    for step in entry.get("steps", []):
        op = step.get("op")
        if op == "read_request":
            request = read_request(conn, bool(step.get("head_only", False)))
            path = os.path.join(log_dir, "conn%d.req" % index)
            earlier = b""
            if os.path.exists(path):
                with open(path, "rb") as f:
                    earlier = f.read()
            # Written aside and renamed, so a reader never sees half a request.
            with open(path + ".tmp", "wb") as f:
                f.write(earlier + request)
            os.replace(path + ".tmp", path)
        elif op == "send":
            data = step_bytes(step, port)
            chunk = max(1, int(step.get("chunk", len(data) or 1)))
            delay = float(step.get("delay_ms", 0)) / 1000.0
            try:
                for i in range(0, len(data), chunk):
                    conn.sendall(data[i:i + chunk])
                    if delay > 0 and i + chunk < len(data):
                        time.sleep(delay)
            except OSError:
                return
        elif op == "sleep":
            time.sleep(min(float(step.get("ms", 0)), 120000.0) / 1000.0)
        elif op == "close":
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    entries = script.get("connections", [])
    repeat_last = bool(script.get("repeat_last", False))

    addresses = [a for a in args.bind.split(",") if a]
    for a in addresses:
        if not a.startswith("127."):
            sys.exit("loopback addresses only")
    listeners = []
    port = 0
    for a in addresses:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((a, port))
        s.listen(16)
        port = s.getsockname()[1]
        listeners.append(s)
    print("PORT %d" % port, flush=True)

    end = time.monotonic() + args.lifetime
    index = 0
    while time.monotonic() < end:
        ready, _, _ = select.select(listeners, [], [], 0.2)
        for s in ready:
            conn, _ = s.accept()
            if index < len(entries):
                entry = entries[index]
            elif repeat_last and entries:
                entry = entries[-1]
            else:
                entry = {"steps": []}
            try:
                serve(conn, index, entry, port, args.log)
            finally:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                conn.close()
            index += 1


if __name__ == "__main__":
    main()
