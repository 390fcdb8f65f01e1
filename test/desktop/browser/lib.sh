# shellcheck shell=bash
# Shared pieces of the real-browser tests; sourced by the *_test.sh scripts of this folder.
# The sourcing script sets bin and src, calls lib_begin NAME, and uses:
#   fail TEXT                       counts a failure
#   start NAME COMMAND...           runs COMMAND in a session of its own (stdin: $start_input,
#                                   /dev/null unless set), output in $work/NAME.out and .err
#   wait_for_text FILE TEXT SECONDS
#   free_base_port                  a loopback port P with P + 2 also free
#   free_ports N                    N free loopback ports
#   make_certificate                $work/cert.pem and $work/key.pem for 127.0.0.1; sets spki
#   chromium_flags                  the flags every browser run gets (set by lib_begin)
#   page_screenshot PROFILE FILE    PNG of the page in the browser that runs with PROFILE
# and, for the page tests (a stand-in site, lpa-server, the agent and the browser):
#   enter_own_netns VAR             re-runs the script in a network namespace of its own (root)
#   page_begin NAME                 lib_begin, the work folders and the certificate
#   start_standin [-n NS] ARGS...   the stand-in front on $host; sets site_port
#   start_lpa_server [-n NS] [-l LISTEN]... ARGS...   lpa-server with the stand-in as its parent
#   start_page_agent [-n NS] [ENV=VALUE]...           the agent; sets agent_port and agent_pid
#   run_page [-n NS] [-s SHOT] URL [FLAGS...]         the browser on URL; sets events
#   value KEY                       what the page reported under KEY
#   check_page_basics               banner, audit text and no errors (check_banner, check_page_errors)
#   check_report_count N
#   page_end OK_TEXT                screenshot check, clean agent stop, verdict; exits
# Everything started with start is stopped, and $work removed, when the script exits.

failures=0
pids=()     # processes started here, each the leader of its own process group
work=
test_name=
start_input=/dev/null

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 30); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null
  done
  [ -n "$work" ] && rm -rf "$work"
}

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# need_chromium: installs chromium when it is missing and we are root; exits 0 with a "skipped"
# line when it cannot be had.
need_chromium() {
  command -v chromium >/dev/null 2>&1 && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing chromium"
    export DEBIAN_FRONTEND=noninteractive
    timeout 90 apt-get update -qq >/dev/null 2>&1
    timeout 180 apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1
  fi
  if ! command -v chromium >/dev/null 2>&1; then
    echo "$test_name: skipped (chromium cannot be installed)"
    exit 0
  fi
}

# lib_begin NAME TOOLS...: checks the browser and the tools, makes $work, sets the trap.
lib_begin() {
  test_name=$1
  shift
  need_chromium
  local tool
  for tool in python3 setsid timeout "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool missing"; exit 1; }
  done
  work=$(mktemp -d "/tmp/lpa_${test_name}.XXXXXX") || exit 1
  trap cleanup EXIT
  chromium_flags=(--headless --disable-gpu --disable-quic --no-first-run
    --disable-background-networking --disable-component-update --disable-sync
    # The page reports through its title, read from the debugging port (127.0.0.1 only).
    --remote-debugging-port=0)
  [ "$(id -u)" -eq 0 ] && chromium_flags+=(--no-sandbox)
}

# start NAME COMMAND...: runs COMMAND in its own session (so that its children go with it),
# output in $work/NAME.out and $work/NAME.err; sets started to its pid.
started=
start() {
  local name=$1
  shift
  setsid "$@" >"$work/$name.out" 2>"$work/$name.err" <"$start_input" &
  started=$!
  pids+=("$started")
}

# wait_for_text FILE TEXT SECONDS
wait_for_text() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

free_base_port() {
  python3 - <<'EOF'
import random, socket
def free(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(200):
    p = random.randrange(20000, 32000)
    if free(p) and free(p + 2):
        print(p)
        break
EOF
}

# free_ports N: N distinct free loopback ports on one line.
free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
}

# make_certificate: a throw-away certificate for 127.0.0.1 and localhost; spki = its SPKI hash.
spki=
make_certificate() {
  command -v openssl >/dev/null 2>&1 || { echo "FAIL: openssl missing"; exit 1; }
  if ! openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj "/CN=127.0.0.1" \
      -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
      -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.log" 2>&1; then
    echo "FAIL: openssl could not make the test certificate"; cat "$work/openssl.log"; exit 1
  fi
  spki=$(openssl x509 -in "$work/cert.pem" -pubkey -noout |
         openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)
  [ -n "$spki" ] || { echo "FAIL: no SPKI hash of the test certificate"; exit 1; }
}

# page_screenshot PROFILE FILE: the whole page of the browser started with --user-data-dir=PROFILE
# and --remote-debugging-port=0, as PNG, through the DevTools protocol on 127.0.0.1.
page_screenshot() {
  timeout 30 python3 - "$1" "$2" <<'EOF'
import base64, json, os, socket, struct, sys, urllib.request

profile, out = sys.argv[1], sys.argv[2]
MAX_MESSAGE = 64 << 20
with open(os.path.join(profile, "DevToolsActivePort")) as f:
    port = int(f.readline().strip())
with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as answer:
    targets = json.loads(answer.read(1 << 20).decode("utf-8"))
page = next(t for t in targets
            if t.get("type") == "page" and t.get("url", "").startswith("http://"))
url = page["webSocketDebuggerUrl"]
prefix = "ws://127.0.0.1:%d/" % port
if not url.startswith(prefix):
    sys.exit("unexpected debugger address " + url)

sock = socket.create_connection(("127.0.0.1", port), timeout=10)
key = base64.b64encode(os.urandom(16)).decode()
sock.sendall(("GET /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
              % (url[len(prefix):], port, key)).encode())
pending = b""
while b"\r\n\r\n" not in pending:
    chunk = sock.recv(4096)
    if not chunk or len(pending) > 65536:
        sys.exit("no WebSocket answer from the browser")
    pending += chunk
head, pending = pending.split(b"\r\n\r\n", 1)
if b" 101 " not in head.split(b"\r\n")[0]:
    sys.exit("browser refused the WebSocket: %r" % head[:200])

def take(n):
    global pending
    while len(pending) < n:
        chunk = sock.recv(1 << 20)
        if not chunk:
            sys.exit("browser closed the connection")
        pending += chunk
    data, pending = pending[:n], pending[n:]
    return data

def send(message):
    data = json.dumps(message).encode()
    n = len(data)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    mask = os.urandom(4)
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

def receive():
    message = b""
    while True:
        b0, b1 = take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", take(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", take(8))[0]
        if len(message) + n > MAX_MESSAGE:
            sys.exit("message too large")
        message += take(n)
        if b0 & 0x80:
            return json.loads(message.decode("utf-8"))

def call(ident, method, params):
    send({"id": ident, "method": method, "params": params})
    for _ in range(1000):  # events are not enabled; anything else is skipped
        answer = receive()
        if answer.get("id") == ident:
            if "error" in answer:
                sys.exit("%s failed: %s" % (method, answer["error"]))
            return answer["result"]
    sys.exit("no answer to " + method)

metrics = call(1, "Page.getLayoutMetrics", {})
size = metrics.get("cssContentSize") or metrics["contentSize"]
width = min(max(int(size["width"]), 100), 4000)
height = min(max(int(size["height"]), 100), 8000)
shot = call(2, "Page.captureScreenshot", {
    "format": "png", "captureBeyondViewport": True,
    "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
with open(out, "wb") as f:
    f.write(base64.b64decode(shot["data"]))
print("screenshot %dx%d" % (width, height))
EOF
}

# Sends SIGTERM to the agent PID and expects exit status 0 within 10 s and no sanitizer report in
# its standard error file ERR.
stop_agent_cleanly() {
  local pid=$1 err=$2 status=124
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; status=$?; break; }
    sleep 0.1
  done
  [ "$status" = 0 ] || fail "agent exit status $status after SIGTERM"
  grep -q "Sanitizer" "$err" && fail "sanitizer report: $(head -c 2000 "$err")"
  return 0
}

# ---- Page tests ----
host=127.0.0.1   # where the stand-in and lpa-server listen
own_netns=       # set when the script runs in a network namespace of its own

# enter_own_netns VAR: as root, re-runs the script ($self "$bin" "$src") in a network namespace
# of its own with VAR=1, where the windowed agent's fixed ports (32658, 32660) are free whatever
# else runs beside it and nothing but loopback exists; the namespace goes with the last process
# in it. Inside (VAR set) it sets own_netns; without root the console agent takes a free port.
enter_own_netns() {
  local var=$1
  if [ -n "${!var:-}" ]; then
    own_netns=1
    return 0
  fi
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
     unshare --net true 2>/dev/null; then
    test_name=$(basename "$self" .sh)
    need_chromium  # before the namespace: installing needs the package registry
    exec env "$var=1" unshare --net -- \
      bash -c 'ip link set lo up && exec bash "$@"' netns "$self" "$bin" "$src"
  fi
}

# page_begin NAME: lib_begin NAME openssl, the agent's and the stand-in's folders, the certificate.
page_begin() {
  lib_begin "$1" openssl
  mkdir -p "$work/agent" "$work/home" "$work/config" "$work/standin" ${artifacts:+"$artifacts"}
  make_certificate
  reports="$work/standin/reports.jsonl"
}

# need_files FILE...: exits with a failure when one is not an executable file.
need_files() {
  local f
  for f in "$@"; do
    [ -x "$f" ] || { echo "FAIL: $f missing"; exit 1; }
  done
}

# set_prefix NS: in $prefix, the command prefix that runs in namespace NS (none for "").
prefix=()
set_prefix() {
  prefix=()
  [ -n "$1" ] && prefix=(ip netns exec "$1")
  return 0
}

# start_standin [-n NS] ARGS...: the stand-in test server front on $host (any port, state in
# $work/standin) with ARGS; waits for its port line and sets site_port.
site_port=
start_standin() {
  local ns=
  [ "${1:-}" = -n ] && { ns=$2; shift 2; }
  set_prefix "$ns"
  start standin "${prefix[@]}" timeout 150 python3 -u "$src/test/peers/standin_server.py" \
    --state "$work/standin" --bind "$host" --port 0 --lifetime 140 "$@"
  wait_for_text "$work/standin.out" "PORT " 15 ||
    { echo "FAIL: stand-in did not start: $(cat "$work/standin.err")"; exit 1; }
  site_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/standin.out" | head -n 1)
  [ -n "$site_port" ] || { echo "FAIL: stand-in port not found"; exit 1; }
}

# start_lpa_server [-n NS] [-l LISTEN]... ARGS...: lpa-server on $host with the stand-in as its
# parent and ARGS; waits for READY and a "LISTEN <LISTEN>" line for each -l, else exits.
start_lpa_server() {
  local ns= listens=() l
  while [ $# -gt 0 ]; do
    case $1 in
      -n) ns=$2; shift 2 ;;
      -l) listens+=("$2"); shift 2 ;;
      *) break ;;
    esac
  done
  set_prefix "$ns"
  # A free web port unless the caller names one: page tests run side by side.
  start server "${prefix[@]}" timeout 150 "$bin/lpa-server" --parent "$host:$site_port" \
    --address "$host" --web-port 0 "$@"
  local ok=1
  wait_for_text "$work/server.out" "READY" 15 || ok=
  for l in "${listens[@]}"; do
    [ -n "$ok" ] && grep -qxF "LISTEN $l" "$work/server.out" || ok=
  done
  [ -n "$ok" ] ||
    { echo "FAIL: lpa-server did not start: $(cat "$work/server.out" "$work/server.err")"; exit 1; }
}

# start_page_agent [-n NS] [ENV=VALUE]...: the agent with ENV, its standard input a FIFO held
# open here (so no end of input stops it). In a namespace of its own the windowed agent on its
# fixed 32658, otherwise the console agent on a free port. Sets agent_port and agent_pid.
agent_port=
agent_pid=
start_page_agent() {
  local ns=
  [ "${1:-}" = -n ] && { ns=$2; shift 2; }
  set_prefix "$ns"
  mkfifo "$work/agent.in"
  exec 3<>"$work/agent.in"
  start_input="$work/agent.in"
  local env=(env -C "$work/agent" LPA_TLS_CERT="$work/cert.pem" LPA_TLS_KEY="$work/key.pem"
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" "$@")
  if [ -n "$own_netns" ]; then
    agent_port=32658
    start agent "${prefix[@]}" "${env[@]}" timeout 150 "$bin/lpa-agent"
  else
    agent_port=$(free_base_port)
    [ -n "$agent_port" ] || { echo "FAIL: no free port for the agent"; exit 1; }
    start agent "${prefix[@]}" "${env[@]}" timeout 150 "$bin/lpa-agent-console" "-p$agent_port" nogui
  fi
  agent_pid=$started
  start_input=/dev/null
  wait_for_text "$work/agent/log.txt" "WebServer active on port $agent_port" 15 ||
    { echo "FAIL: agent did not start on $agent_port"; cat "$work/agent.out" "$work/agent.err"; exit 1; }
}

# run_page [-n NS] [-s SHOT] URL [FLAGS...]: headless Chromium (FLAGS added) on URL until the page
# reports its end in its title; its events in $events. Every name but $host and 127.0.0.1 fails
# to resolve: nothing leaves the machine. With -s, a screenshot in $artifacts/SHOT.png ($shot).
events=
shot=
window_size=1000,1100
run_page() {
  local ns= name=
  while [ $# -gt 0 ]; do
    case $1 in
      -n) ns=$2; shift 2 ;;
      -s) name=$2; shift 2 ;;
      *) break ;;
    esac
  done
  set_prefix "$ns"
  local url=$1
  shift
  local rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"
  [ "$host" != 127.0.0.1 ] && rules+=", EXCLUDE $host"
  local profile="$work/profile"
  events="$work/page.events"
  start chromium "${prefix[@]}" timeout 120 chromium "${chromium_flags[@]}" \
    --window-size="$window_size" --host-resolver-rules="$rules" "$@" --user-data-dir="$profile" "$url"
  local chromium_pid=$started
  "${prefix[@]}" timeout 110 python3 "$here/page_result.py" "$profile" 100 >"$events" 2>&1 ||
    fail "page did not finish: $(cat "$events")"
  if [ -n "$name" ]; then
    shot="$artifacts/$name.png"
    rm -f "$shot"
    page_screenshot "$profile" "$shot" >"$work/screenshot.log" 2>&1 ||
      fail "no screenshot: $(cat "$work/screenshot.log")"
  fi
  kill -TERM -- "-$chromium_pid" 2>/dev/null
}

# value KEY: the first value the page reported under KEY.
value() { sed -n "s/^ws $1 //p" "$events" | head -n 1; }

# check_page_basics: the page shows "Test complete", its audit text, and saw no errors.
check_page_basics() {
  check_banner
  check_audit_text
  check_page_errors
}
check_audit_text() {
  [[ $(value audit) =~ ^[0-9]+\ lines$ ]] || fail "no audit text on the page: '$(value audit)'"
}
check_banner() {
  [ "$(value banner)" = "Test complete" ] || fail "page shows '$(value banner)', not 'Test complete'"
}
check_page_errors() {
  grep -q "^ws error" "$events" && fail "page saw errors: $(grep "^ws error" "$events")"
  return 0
}

# check_report_count N: the stand-in holds N reports.
reports=
check_report_count() {
  local count
  count=$(wc -l <"$reports")
  [ "$count" = "$1" ] || fail "$count reports at the stand-in, expected $1"
}

# page_end OK_TEXT: the screenshot is a PNG (when taken), the agent stops cleanly; then the verdict,
# with the page's events, the stand-in's requests and the agent's log on failure. Exits.
page_end() {
  if [ -n "$shot" ]; then
    if [ -s "$shot" ] && [ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; then
      echo "screenshot: $shot ($(cat "$work/screenshot.log"))"
    else
      fail "screenshot $shot is not a PNG"
    fi
  fi
  stop_agent_cleanly "$agent_pid" "$work/agent.err"
  if [ "$failures" -ne 0 ]; then
    echo "--- page events"; cat "$events"
    echo "--- stand-in requests"; cat "$work/standin/requests.log"
    echo "--- agent log.txt (last 40 lines)"; tail -n 40 "$work/agent/log.txt"
    echo "$test_name: $failures failures"
    exit 1
  fi
  echo "ok: $1"
  echo "$test_name: passed"
  exit 0
}
