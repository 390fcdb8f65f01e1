#!/usr/bin/env python3
"""Stand-in for the maker's test server front, for tests on loopback.

Answers what the engine asks of a test server over HTTP:
  GET  tallyrun/TallyrunServer/vqs                the configuration ("vqs." lines etc.)
  GET  tallyrun/TallyrunServer/vqs?satelliteid=S  the satellite configuration
  GET  tallyrun/TallyrunServer/jqnpass            the JQN password text
  GET  tallyrun/TallyrunServer/qmvcaps            404 (as a satellite answers), or "qmvver=HEX"
  GET  tallyrun/TallyrunServer/ticket/ra[?...]    ticket replies ("a,delay,y", "MAX"), scripted
  GET  tallyrun/jqn/dvkupass?user=U               the user password digest text
  POST tallyrun/TallyrunServer/report             takes a report, answers "vqsid=" and "testid="
  GET  tallyrun/plugin/route/applet/trace         a route traced back to the client: a redirect to
                                                  --trace-redirect HOST:PORT when given, else a
                                                  streamed answer (--trace-route, or two hops)
  GET  tallyrun/plugin/route/applet/relookup      names of the hop addresses in detail.ips, one
                                                  connection kept alive: per address "A,name=",
                                                  "A,nwho=", "A,geo=" lines, then "EOF"
  GET  tallyrun/plugin/firewall/openport?...      "status=ok" (the ports themselves are opened
                                                  by the test; script "openport" for failures)
  GET  tallyrun/TallyrunServer/vqs?satelliteid=S&testid=N  a client's configuration for a satellite
  GET  tallyrun/jqn/headersforsatellites          "headers=" and the satellite header lines
  GET  tallyrun/satellite/qvsslist?boarduid=...   the satellite's file list ("file=/", "size=", "getfrom=/")
  GET  tallyrun/satfiles/NAME                     a listed file
  GET  tallyrun/examples.css                      the style sheet every satellite caches
  GET  tallyrun/plugin/route/applet/relookup?ip=A,B  "<ip>,name=<name>" lines, then "EOF"
  GET  /_standin/state                            JSON of every request and report kept
  GET  /  and  /site/NAME                         the stand-in site: a speed test page (site/ beside
                                                  this file) that drives a local agent against
                                                  this server; "/?agent=PORT" names the agent port

Usage: standin_server.py --state DIR [--bind 127.0.0.1] [--port 0] [--lifetime S] [options]
Prints "PORT <n>" on stdout once it listens.

Kept for the test (written before the answer is sent):
  DIR/requests.log        one line per request: "METHOD TARGET" as received
  DIR/report-NNNN.body    the raw body of report NNNN (from 0001)
  DIR/report-NNNN.meta    "path=", "content_length=", "body_length=", "extra_bytes=", "length_ok="
  DIR/reports.jsonl       one JSON object per report (the same fields, body as Latin-1 text)
  DIR/report-NNNN.relay   for a report relayed by a satellite: "forwarded_for=", "ip=" (of the
                          "&ip=...&" body prefix), "ip_ok=" (both there and equal)

Scripts: --script ROUTE=ENTRY[|ENTRY...] gives the answers of one route in turn (the last one
repeats). ROUTE is a key of ROUTES below; ENTRY is ';'-separated items:
  status=N      answer with status N (the body is empty unless body= is given)
  body=TEXT     answer with TEXT ("\\r\\n" and "\\n" escapes are honoured)
  delay=MS      wait before answering
  close         close the connection without any answer
  nolength      answer without a Content-Length header
  split=N       send the body in pieces of N bytes (with gap=MS between them); implies nolength
  default       the route's normal answer
Example: --script "ticket=body=1,3000,y|body=00000001,MAX" --script "report=close|close|default"
"""
import argparse
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 16 * 1024 * 1024
READ_TIMEOUT = 15.0

# The site's files: only the plain files of this one folder are served, by exact name.
SITE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
SITE_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
    ".svg": "image/svg+xml",
}

# The configuration keys and the option that fills each (None: the line is left out).
CONFIG_KEYS = [
    ("vqs.version", "version"),
    ("vqs.clientip", "clientip"),
    ("vqs.plugins", "plugins"),
    ("vqs.download.port", "download_port"),
    ("vqs.upload.port", "upload_port"),
    ("vqs.xfer", "xfer"),
    ("voip.port", "voip_port"),
    ("voip.uploadport", "voip_uploadport"),
    ("voip.maxpps", "voip_maxpps"),
    ("voip.sipport", "sip_port"),
    ("capacity.port", "capacity_port"),
    ("capacity.maxbw", "capacity_maxbw"),
    ("capacity.maxpps", "capacity_maxpps"),
    ("capacity.maxxfer", "capacity_maxxfer"),
    ("video.port", "video_port"),
]


def unescape(text):
    return text.replace("\\r", "\r").replace("\\n", "\n")


def parse_entry(text):
    entry = {}
    for item in text.split(";"):
        if not item:
            continue
        name, eq, value = item.partition("=")
        if not eq:
            entry[name] = True
        elif name == "body":
            # body= takes the rest of the entry, ';' included
            entry["body"] = unescape(text[text.index("body=") + 5:])
            break
        else:
            entry[name] = int(value)
    return entry


class Script:
    """The scripted answers of one route, consumed in turn; the last one repeats."""

    def __init__(self, entries):
        self.entries = entries
        self.index = 0
        self.lock = threading.Lock()

    def next(self):
        with self.lock:
            entry = self.entries[min(self.index, len(self.entries) - 1)]
            self.index += 1
            return entry


class State:
    def __init__(self, args):
        self.args = args
        self.dir = args.state
        os.makedirs(self.dir, exist_ok=True)
        self.lock = threading.Lock()
        self.requests = []
        self.reports = []
        self.next_report_id = args.first_report_id
        self.scripts = {}
        for spec in args.script:
            route, _, entries = spec.partition("=")
            self.scripts[route] = Script([parse_entry(e) for e in entries.split("|")])
        open(os.path.join(self.dir, "requests.log"), "w").close()
        open(os.path.join(self.dir, "reports.jsonl"), "w").close()

    def log_request(self, method, target):
        with self.lock:
            self.requests.append(method + " " + target)
            with open(os.path.join(self.dir, "requests.log"), "a", encoding="latin-1") as f:
                f.write(method + " " + target + "\n")

    def keep_report(self, report, body):
        with self.lock:
            n = len(self.reports) + 1
            report["index"] = n
            self.reports.append(report)
            stem = os.path.join(self.dir, "report-%04d" % n)
            with open(stem + ".body", "wb") as f:
                f.write(body)
            with open(stem + ".meta", "w") as f:
                for key in ("path", "content_length", "body_length", "extra_bytes", "length_ok"):
                    f.write("%s=%s\n" % (key, report[key]))
            with open(os.path.join(self.dir, "reports.jsonl"), "a") as f:
                f.write(json.dumps(dict(report, body=body.decode("latin-1"))) + "\n")

    def take_report_id(self):
        with self.lock:
            n = self.next_report_id
            self.next_report_id += 1
            return n


# ---- Normal answers of each route: (status, body text) ----------------------------------------

def config_lines(handler, satellite):
    args = handler.server.state.args
    lines = []
    for key, option in CONFIG_KEYS:
        value = getattr(args, option)
        if satellite and option == "plugins" and args.satellite_plugins is not None:
            value = args.satellite_plugins
        if option == "clientip" and value is None:
            value = handler.client_address[0]
        if value is not None:
            lines.append("%s=%s" % (key, value))
    lines.extend(args.extra_line)
    return "".join(line + "\r\n" for line in lines)


def answer_vqs(handler, query):
    return 200, config_lines(handler, "satelliteid" in query)


def answer_jqnpass(handler, query):
    return 200, handler.server.state.args.jqnpass


def answer_qmvcaps(handler, query):
    qmvver = handler.server.state.args.qmvver
    if qmvver is None:
        return 404, ""
    return 200, "qmvver=%s\r\n" % qmvver


def answer_ticket(handler, query):
    return 200, handler.server.state.args.ticket


def answer_dvkupass(handler, query):
    users = dict(u.split(":", 1) for u in handler.server.state.args.user if ":" in u)
    user = query.get("user", [""])[0]
    if user not in users:
        return 404, ""
    return 200, users[user]


def answer_report(handler, query):
    state = handler.server.state
    report = handler.current_report
    if not report["length_ok"]:
        return 400, "error=length\r\n"
    report_id = state.take_report_id()
    test_id = state.args.testid if state.args.testid is not None else report_id + 1
    return 200, "vqsid=%d\r\ntestid=%d\r\n" % (report_id, test_id)


def answer_trace(handler, query):
    args = handler.server.state.args
    if args.trace_redirect:
        location = "http://%s%s" % (args.trace_redirect, handler.path)
        handler.extra_headers = [("Location", location)]
        return 302, ""
    client = query.get("url", [handler.client_address[0]])[0]
    route = args.trace_route or (
        "route=%s,,%s,2,1;10.9.0.1;2;1;3;-1;0;-;-;-;0,2;%s;4;3;5;-1;0;-;-;-;0," % (client, client, client))
    return 200, "percent=5\r\ndnstime=1\r\n%s\r\npercent=100\r\neof=OK\r\n" % route


def relookup_lines(query):
    lines = []
    for address in query.get("detail.ips", [""])[0].split(","):
        address = address.strip()
        if not address:
            continue
        lines.append("%s,name=hop-%s.standin" % (address, address.replace(".", "-")))
        lines.append("%s,nwho=AS64500 Stand-in, Ltd" % address)
        lines.append("%s,geo=Testville;XX;1.0;2.0" % address)
    lines.append("EOF")
    return "".join(line + "\r\n" for line in lines)
def answer_openport(handler, query):
    return 200, "status=ok"


# Route key, method, path (after "/tallyrun/", without the query), normal answer. First match wins.
ROUTES = [
    ("satvqs", "GET", "TallyrunServer/vqs", lambda h, q: answer_satvqs(h, q)),  # satelliteid= and testid=
    ("satellite", "GET", "TallyrunServer/vqs", answer_vqs),   # chosen when satelliteid= is given
    ("vqs", "GET", "TallyrunServer/vqs", answer_vqs),
    ("jqnpass", "GET", "TallyrunServer/jqnpass", answer_jqnpass),
    ("qmvcaps", "GET", "TallyrunServer/qmvcaps", answer_qmvcaps),
    ("ticket", "GET", "TallyrunServer/ticket/ra", answer_ticket),
    ("dvkupass", "GET", "jqn/dvkupass", answer_dvkupass),
    ("report", "POST", "TallyrunServer/report", answer_report),
    ("trace", "GET", "plugin/route/applet/trace", answer_trace),
    ("relookup", "GET", "plugin/route/applet/relookup", None),
    ("openport", "GET", "plugin/firewall/openport", answer_openport),
    ("satheaders", "GET", "jqn/headersforsatellites", lambda h, q: answer_satheaders(h, q)),
    ("qvsslist", "GET", "satellite/qvsslist", lambda h, q: answer_qvsslist(h, q)),
    ("examplescss", "GET", "examples.css", lambda h, q: answer_examples_css(h, q)),
]


def find_route(method, path, query):
    for key, route_method, route_path, answer in ROUTES:
        if method != route_method or path != route_path:
            continue
        if key == "satellite" and "satelliteid" not in query:
            continue
        if key == "satvqs" and ("satelliteid" not in query or "testid" not in query):
            continue
        return key, answer
    return None, None


# ---- The parent of a satellite (lpa-server): its pages, files and relayed reports -------------

def answer_satvqs(handler, query):
    """The configuration a satellite hands one client: the plain one and the test id."""
    test_id = query.get("testid", [""])[0]
    return 200, config_lines(handler, False) + "vqs.testid=%s\r\n" % test_id


def answer_satheaders(handler, query):
    lines = handler.server.state.args.sat_header
    return 200, "headers=" + "".join(line + "\r\n" for line in lines)


def satellite_files(args):
    """NAME -> bytes of every listed file: --sat-file NAME=TEXT and --sat-file-size NAME=BYTES."""
    files = {}
    for spec in args.sat_file:
        name, _, text = spec.partition("=")
        files[name] = unescape(text).encode("latin-1")
    for spec in args.sat_file_size:
        name, _, size = spec.partition("=")
        n = int(size)
        files[name] = (b"0123456789abcdef" * (n // 16 + 1))[:n]
    return files


def answer_qvsslist(handler, query):
    files = handler.server.state.files
    lines = ["file=/%s,size=%d,getfrom=/tallyrun/satfiles/%s" % (name, len(data), name)
             for name, data in sorted(files.items())]
    return 200, "".join(line + "\r\n" for line in lines)


def answer_satfile(handler, name):
    data = handler.server.state.files.get(name)
    if data is None:
        return handler.send_answer(404, "")
    handler.send_response_only(200)
    handler.send_header("Content-Type", "application/octet-stream")
    handler.send_header("Content-Length", str(len(data)))
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.wfile.write(data)
    handler.close_connection = True


def answer_examples_css(handler, query):
    return 200, handler.server.state.args.examples_css


def answer_relookup(handler, query):
    ips = [ip for ip in query.get("ip", [""])[0].split(",") if ip] or [handler.client_address[0]]
    names = dict(n.split("=", 1) for n in handler.server.state.args.relookup_name if "=" in n)
    return 200, "".join("%s,name=%s\n" % (ip, names.get(ip, "host-" + ip.replace(".", "-"))) for ip in ips) + "EOF\n"


def keep_relay_check(handler, report, body):
    """A relayed report carries X-Forwarded-For and starts with "&ip=<the same address>&"."""
    forwarded = handler.headers.get("X-Forwarded-For")
    if forwarded is None and not body.startswith(b"&ip="):
        return
    ip = ""
    if body.startswith(b"&ip="):
        end = body.find(b"&", 4)
        ip = body[4:end].decode("latin-1") if end > 0 else ""
    report["forwarded_for"] = forwarded or ""
    report["relay_ip"] = ip
    report["ip_ok"] = bool(ip) and ip == (forwarded or "")
    stem = os.path.join(handler.server.state.dir, "report-%04d" % report["index"])
    with open(stem + ".relay", "w") as f:
        f.write("forwarded_for=%s\nip=%s\nip_ok=%s\n" % (report["forwarded_for"], ip, report["ip_ok"]))
# ---- Managing server (remote agent): "jqn/..." and "admin/..." routes -------------------------
# Options: --auth-file F (reply lines of jqn/drovikconfig, read at each request; "taskhash=" is
# added as the SHA-1 of the task-list file unless the file holds one), --tasks-file F (the task
# list of jqn/tasks, read at each request), --agent-id, --poll (the reply's poll field),
# --parent-digest D (jqn/getinstanceid answers 403 unless pass=D), --instance-id, --testspec-id,
# --testspec-line. Every request is also kept with its time.monotonic() arrival in
# DIR/managed.log as "SECONDS METHOD TARGET". Script keys: drovikconfig, getinstanceid, tasks,
# testcompleted, logout, finished, jqninstremove, atr, testspecapp, testspec.
# GET /_standin/down?ms=N takes the listener down for N ms (at most 60000) and back on the same
# port; everything kept stays.

def add_managing_options(p):
    p.add_argument("--auth-file", default=None)
    p.add_argument("--tasks-file", default=None)
    p.add_argument("--agent-id", default="agent1")
    p.add_argument("--poll", default="60")
    p.add_argument("--parent-digest", default=None, help="default: any pass= is accepted")
    p.add_argument("--instance-id", default="inst0001")
    p.add_argument("--testspec-id", default="77")
    p.add_argument("--testspec-line", default="vqs.testspec=a|b|speed=duration=10,port=80")


def read_text_file(name):
    if not name:
        return ""
    try:
        with open(name, "r", encoding="latin-1") as f:
            return f.read()
    except OSError:
        return ""


def answer_drovikconfig(handler, query):
    import hashlib
    args = handler.server.state.args
    text = read_text_file(args.auth_file) if args.auth_file else "status=authgranted\r\n"
    if args.tasks_file and "taskhash=" not in text:
        digest = hashlib.sha1(read_text_file(args.tasks_file).encode("latin-1")).hexdigest()
        if text and not text.endswith("\n"):
            text += "\r\n"
        text += "taskhash=%s\r\n" % digest
    return 200, text


def answer_getinstanceid(handler, query):
    args = handler.server.state.args
    if args.parent_digest is not None and query.get("pass", [""])[0] != args.parent_digest:
        return 403, ""
    return 200, args.instance_id


def answer_tasks(handler, query):
    args = handler.server.state.args
    tasks = read_text_file(args.tasks_file).strip("\r\n")
    return 200, "%s,?,Y,%s,?,%s" % (args.agent_id, tasks, args.poll)


def answer_ok(handler, query):
    return 200, "ok"


def answer_atr(handler, query):
    # The body is kept as DIR/atr-NNNN.body (NNNN counts from 0001).
    length = int(handler.headers.get("Content-Length") or 0)
    body = b""
    if 0 < length <= MAX_BODY:
        body = handler.rfile.read(length)
    state = handler.server.state
    state.atr_count = getattr(state, "atr_count", 0) + 1
    with open(os.path.join(state.dir, "atr-%04d.body" % state.atr_count), "wb") as f:
        f.write(body)
    return 200, "ok"


def answer_testspec_app(handler, query):
    return 200, 'testspecid="%s\n' % handler.server.state.args.testspec_id


def answer_testspec(handler, query):
    return 200, handler.server.state.args.testspec_line + "\r\n"


MANAGING_ROUTES = [
    ("drovikconfig", "GET", "jqn/drovikconfig", answer_drovikconfig),
    ("getinstanceid", "GET", "jqn/getinstanceid", answer_getinstanceid),
    ("tasks", "GET", "jqn/tasks", answer_tasks),
    ("testcompleted", "GET", "jqn/testcompleted", answer_ok),
    ("logout", "GET", "jqn/logout", answer_ok),
    ("finished", "GET", "jqn/finished", answer_ok),
    ("jqninstremove", "GET", "admin/jqninstremove", answer_ok),
    ("atr", "POST", "admin/atr", answer_atr),
]


def answer_down(handler, query):
    try:
        ms = int(query.get("ms", ["0"])[0] or 0)
    except ValueError:
        ms = 0
    handler.server.state.bounce_ms = max(1, min(ms, 60000))
    threading.Thread(target=handler.server.shutdown, daemon=True).start()
    return 200, "down"


def serve_with_bounces(server):
    """serve_forever, re-bound on the same port after each /_standin/down."""
    while True:
        server.serve_forever(poll_interval=0.1)
        ms = getattr(server.state, "bounce_ms", 0)
        if not ms:
            return
        server.state.bounce_ms = 0
        server.socket.close()
        time.sleep(ms / 1000.0)
        server.socket = socket.socket(server.address_family, server.socket_type)
        server.server_bind()
        server.server_activate()


def find_managing_route(method, path, query):
    if method == "GET" and path == "_standin/down":
        return "down", answer_down
    if method == "GET" and path.endswith(".app") and "/" not in path:
        return "testspecapp", answer_testspec_app
    if method == "GET" and path == "TallyrunServer/vqs" and "testid" in query and "satelliteid" not in query:
        return "testspec", answer_testspec
    for key, route_method, route_path, answer in MANAGING_ROUTES:
        if method == route_method and path == route_path:
            return key, answer
    return None, None


def keep_managed_request(state, method, target):
    with state.lock:
        with open(os.path.join(state.dir, "managed.log"), "a", encoding="latin-1") as f:
            f.write("%.6f %s %s\n" % (time.monotonic(), method, target))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet: the state directory is the log
        pass

    def split_target(self):
        target = self.path
        if target.startswith("http://"):  # through a proxy: absolute form
            target = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
        path, _, query = target.partition("?")
        path = path.lstrip("/")
        if path.startswith("tallyrun/"):
            path = path[len("tallyrun/"):]
        return path, urllib.parse.parse_qs(query, keep_blank_values=True)

    def read_report_body(self):
        length_text = self.headers.get("Content-Length")
        try:
            length = int(length_text)
        except (TypeError, ValueError):
            length = -1
        body = b""
        self.connection.settimeout(READ_TIMEOUT)
        if 0 <= length <= MAX_BODY:
            while len(body) < length:
                try:
                    piece = self.rfile.read1(length - len(body))
                except (socket.timeout, OSError):
                    break
                if not piece:
                    break
                body += piece
        # Bytes beyond Content-Length mean the two passes of the body disagreed.
        extra = 0
        self.connection.settimeout(0.2)
        try:
            more = self.rfile.read1(65536)
            extra = len(more)
        except (socket.timeout, OSError):
            pass
        self.connection.settimeout(READ_TIMEOUT)
        return {
            "path": self.path.partition("?")[0],
            "content_length": length,
            "body_length": len(body),
            "extra_bytes": extra,
            "length_ok": length >= 0 and len(body) == length and extra == 0,
        }, body

    def send_answer(self, status, body, nolength=False, split=0, gap=0):
        data = body.encode("latin-1")
        self.send_response_only(status)
        self.send_header("Content-Type", "text/plain")
        for name, value in getattr(self, "extra_headers", []):
            self.send_header(name, value)
        self.extra_headers = []
        if not nolength and not split:
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if split:
            self.wfile.flush()
            for at in range(0, len(data), split):
                self.wfile.write(data[at:at + split])
                self.wfile.flush()
                if gap:
                    time.sleep(gap / 1000.0)
        else:
            self.wfile.write(data)
        self.close_connection = True

    def send_keepalive(self, body):
        data = body.encode("latin-1")
        self.send_response_only(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = False

    def send_site_file(self, name):
        """Answers GET / and GET /site/NAME; False when NAME is not a file of the site."""
        try:
            names = set(os.listdir(SITE_DIR))
        except OSError:
            names = set()
        kind = SITE_TYPES.get(os.path.splitext(name)[1])
        full = os.path.join(SITE_DIR, name)
        if name not in names or kind is None or not os.path.isfile(full):
            return False
        with open(full, "rb") as f:
            data = f.read(MAX_BODY)
        self.send_response_only(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True
        return True

    def handle_any(self, method):
        state = self.server.state
        state.log_request(method, self.path)
        path, query = self.split_target()
        if method == "GET" and (path in ("", "site", "site/") or path.startswith("site/")):
            name = path[len("site/"):] if path.startswith("site/") else ""
            if self.send_site_file(name or "index.html"):
                return
            return self.send_answer(404, "")
        if method == "GET" and path in ("/_standin/state", "_standin/state"):
            with state.lock:
                text = json.dumps({"requests": state.requests, "reports": state.reports})
            return self.send_answer(200, text)
        keep_managed_request(state, method, self.path)
        key, answer = find_managing_route(method, path, query)
        if key is None:
            key, answer = find_route(method, path, query)
        self.current_report = None
        if key == "report":
            self.current_report, body = self.read_report_body()
            state.keep_report(self.current_report, body)
            keep_relay_check(self, self.current_report, body)
        if key is None and method == "GET" and path.startswith("satfiles/"):
            return answer_satfile(self, path[len("satfiles/"):])
        if key is None:
            return self.send_answer(404, "")
        if key == "relookup":
            # "?ip=A,B": the satellite's relayed form, one answer; else the route test's
            # kept-alive lines for "detail.ips".
            if "ip" in query and "detail.ips" not in query:
                return self.send_answer(*answer_relookup(self, query))
            return self.send_keepalive(relookup_lines(query))
        script = state.scripts.get(key)
        entry = script.next() if script else {"default": True}
        if "delay" in entry:
            time.sleep(entry["delay"] / 1000.0)
        if entry.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "status" in entry or "body" in entry:
            status, body = entry.get("status", 200), entry.get("body", "")
        else:
            status, body = answer(self, query)
        self.send_answer(status, body, nolength=bool(entry.get("nolength")),
                         split=entry.get("split", 0), gap=entry.get("gap", 0))

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--state", required=True)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--lifetime", type=float, default=300.0, help="seconds before it exits")
    # Configuration reply.
    p.add_argument("--version", default="5.2c")
    p.add_argument("--clientip", default=None, help="default: the requesting address")
    p.add_argument("--plugins", default="speed,voip,route,capacity,firewall,error")
    p.add_argument("--satellite-plugins", default=None)
    p.add_argument("--download-port", default="8080")
    p.add_argument("--upload-port", default="8081")
    p.add_argument("--xfer", default="100000000")
    p.add_argument("--voip-port", default="0")
    p.add_argument("--voip-uploadport", default="0")
    p.add_argument("--voip-maxpps", default=None)
    p.add_argument("--sip-port", default="0")
    # 0: a server started from this configuration (lpa-server) takes a free port.
    p.add_argument("--capacity-port", default="0")
    p.add_argument("--capacity-maxbw", default="100000")
    p.add_argument("--capacity-maxpps", default="20000")
    p.add_argument("--capacity-maxxfer", default="50000000")
    p.add_argument("--video-port", default="554")
    p.add_argument("--extra-line", action="append", default=[], help="added to the reply as is")
    # Other routes.
    p.add_argument("--jqnpass", default="0123456789ABCDEF0123456789ABCDEF01234567")
    p.add_argument("--qmvver", default=None, help="hex; default: qmvcaps answers 404")
    p.add_argument("--ticket", default="00000001,0,n", help="normal ticket reply")
    p.add_argument("--user", action="append", default=[], help="NAME:DIGEST for dvkupass")
    p.add_argument("--first-report-id", type=int, default=1000)
    p.add_argument("--testid", type=int, default=None, help="default: report id + 1")
    p.add_argument("--script", action="append", default=[])
    p.add_argument("--trace-redirect", default=None, help="HOST:PORT of a route server")
    p.add_argument("--trace-route", default=None, help="the route= line of the trace answer")
    # As the parent of a satellite.
    p.add_argument("--sat-header", action="append", default=[], help="a satellite header line")
    p.add_argument("--sat-file", action="append", default=[], help="NAME=TEXT in the file list")
    p.add_argument("--sat-file-size", action="append", default=[], help="NAME=BYTES of filler")
    p.add_argument("--examples-css", default="body { color: #123; }\n")
    p.add_argument("--relookup-name", action="append", default=[], help="IP=NAME for relookup")
    add_managing_options(p)
    args = p.parse_args()
    for option in ("download_port", "upload_port", "xfer", "voip_port", "voip_uploadport",
                   "sip_port", "capacity_port", "capacity_maxbw", "capacity_maxpps",
                   "capacity_maxxfer", "video_port", "version", "plugins"):
        if getattr(args, option) == "":
            setattr(args, option, None)  # an empty option leaves its line out

    server = ThreadingHTTPServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    server.state = State(args)
    server.state.files = satellite_files(args)
    threading.Timer(args.lifetime, server.shutdown).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        serve_with_bounces(server)
    except KeyboardInterrupt:
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
