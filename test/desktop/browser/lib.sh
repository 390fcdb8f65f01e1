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
