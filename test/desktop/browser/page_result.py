#!/usr/bin/env python3
"""Waits for the test page in a headless browser to finish and prints what it saw.

The browser runs with --remote-debugging-port=0 and --user-data-dir=DIR; it writes the port it
chose to DIR/DevToolsActivePort. The page sets its title to "done " + JSON when it has finished;
the list of targets on the debugging port shows that title (HTML-escaped). Only 127.0.0.1 is
contacted.

Usage: page_result.py DIR SECONDS
Prints one line per event, "<connection> <event>" (for example "ws recv %%01..."), and exits 0;
exits 1 when the page has not finished within SECONDS.
"""
import html
import json
import os
import sys
import time
import urllib.request


def debugging_port(profile):
    try:
        with open(os.path.join(profile, "DevToolsActivePort")) as f:
            first = f.readline().strip()
    except OSError:
        return None
    return int(first) if first.isdigit() and 0 < int(first) < 65536 else None


def page_title(port):
    url = "http://127.0.0.1:%d/json/list" % port
    try:
        with urllib.request.urlopen(url, timeout=2) as answer:
            targets = json.loads(answer.read(1 << 20).decode("utf-8"))
    except (OSError, ValueError):
        return None
    for target in targets:
        if target.get("type") == "page" and target.get("url", "").startswith("http://"):
            return html.unescape(target.get("title", ""))
    return None


def main():
    profile, seconds = sys.argv[1], float(sys.argv[2])
    deadline = time.monotonic() + seconds
    port = None
    while time.monotonic() < deadline:
        port = port or debugging_port(profile)
        title = page_title(port) if port else None
        if title and title.startswith("done "):
            events = json.loads(title[len("done "):])
            for connection in ("ws", "wss"):
                for event in events.get(connection, []):
                    print(connection, event)
            return 0
        time.sleep(0.1)
    print("page did not finish within %g s (debugging port %s)" % (seconds, port))
    return 1


if __name__ == "__main__":
    sys.exit(main())
