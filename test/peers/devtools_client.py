#!/usr/bin/env python3
"""A small client of Chromium's DevTools protocol (Python 3 standard library only).

The browser is started with --remote-debugging-port=0 and --user-data-dir=PROFILE; it writes the
port it took into PROFILE/DevToolsActivePort. DevTools(profile) attaches to the first page target
over the WebSocket code of ws_client.py (127.0.0.1 only) and offers what the browser tests need:
commands by id, events kept in order, page loads, script values, screenshots.
"""
import base64
import hashlib
import json
import os
import sys
import time
import types
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ws_client  # noqa: E402

MAX_MESSAGE = 64 << 20
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class DevToolsError(Exception):
    pass


def debugging_port(profile, seconds=15.0):
    path = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                line = f.readline().strip()
            if line.isdigit():
                return int(line)
        except OSError:
            pass
        time.sleep(0.1)
    raise DevToolsError("no DevToolsActivePort in %s" % profile)


class DevTools:
    def __init__(self, profile, timeout=20.0):
        self.port = debugging_port(profile)
        self.timeout = timeout
        self.events = []
        self.next_id = 0
        url = self._page_url()
        prefix = "ws://127.0.0.1:%d/" % self.port
        if not url.startswith(prefix):
            raise DevToolsError("unexpected debugger address " + url)
        args = types.SimpleNamespace(port=self.port, timeout=timeout, tls=False, rcvbuf=None)
        self.conn = ws_client.Conn(args)
        key = base64.b64encode(os.urandom(16)).decode()
        self.conn.send(("GET /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                        % (url[len(prefix):], self.port, key)).encode())
        status, headers = self.conn.read_head()
        if status is None or " 101 " not in status + " ":
            raise DevToolsError("browser refused the WebSocket: %r" % status)
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        if headers.get("Sec-WebSocket-Accept") != accept:
            raise DevToolsError("bad WebSocket accept %r" % headers)

    def _page_url(self):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % self.port, timeout=5) as a:
                    targets = json.loads(a.read(1 << 20).decode("utf-8"))
                for t in targets:
                    if t.get("type") == "page" and t.get("webSocketDebuggerUrl"):
                        return t["webSocketDebuggerUrl"]
            except OSError:
                pass
            time.sleep(0.2)
        raise DevToolsError("no page target")

    # ---- messages ----
    def _send(self, message):
        self.conn.send(ws_client.frame(1, json.dumps(message).encode()))

    def _receive(self, deadline):
        message = b""
        while True:
            self.conn.args.timeout = max(0.1, deadline - time.monotonic())
            try:
                fin, opcode, payload, _ = self.conn.read_frame()
            except (ws_client.Fail, OSError) as e:
                raise DevToolsError("browser connection: %s" % e)
            if opcode == 8:
                raise DevToolsError("browser closed the connection")
            if opcode in (9, 10):
                continue
            message += payload
            if len(message) > MAX_MESSAGE:
                raise DevToolsError("message too large")
            if fin:
                return json.loads(message.decode("utf-8"))

    def call(self, method, params=None, timeout=None):
        self.next_id += 1
        ident = self.next_id
        self._send({"id": ident, "method": method, "params": params or {}})
        deadline = time.monotonic() + (timeout or self.timeout)
        for _ in range(100000):
            if time.monotonic() > deadline:
                break
            answer = self._receive(deadline)
            if answer.get("id") == ident:
                if "error" in answer:
                    raise DevToolsError("%s failed: %s" % (method, answer["error"]))
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)
        raise DevToolsError("no answer to " + method)

    def wait_event(self, method, timeout=None, match=None):
        """The first kept or coming event named method (for which match holds); it is taken."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for i, e in enumerate(self.events):
                if e["method"] == method and (match is None or match(e.get("params", {}))):
                    return self.events.pop(i)["params"]
            if time.monotonic() > deadline:
                raise DevToolsError("no %s event" % method)
            answer = self._receive(deadline)
            if "method" in answer:
                self.events.append(answer)

    # ---- pages ----
    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise DevToolsError("script failed: %s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def navigate(self, url):
        self.events = [e for e in self.events if e["method"] != "Page.loadEventFired"]
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def run_and_wait_load(self, expression):
        """Runs a script that navigates (a form submit) and waits for the new page's load."""
        self.events = [e for e in self.events if e["method"] != "Page.loadEventFired"]
        self.evaluate(expression)
        self.wait_event("Page.loadEventFired")

    def location(self):
        return self.evaluate("location.href")

    def screenshot(self, out):
        metrics = self.call("Page.getLayoutMetrics")
        size = metrics.get("cssContentSize") or metrics["contentSize"]
        width = min(max(int(size["width"]), 100), 4000)
        height = min(max(int(size["height"]), 100), 8000)
        shot = self.call("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
        with open(out, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        return width, height

    def close(self):
        self.conn.close()
