#!/usr/bin/env bash
# A real browser drives the agent: headless Chromium loads a test page from loopback that opens
# the plain and the TLS WebSocket port, sends the version query, two version checks and a status
# query, and records every answer. From an allowed origin the answers must be exact; from an
# origin that is not allowed both upgrades must be refused.
# Usage: chromium_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: chromium_test.sh <build>/bin <source dir>}" && pwd) || exit 1
src=$(cd "${2:?usage: chromium_test.sh <build>/bin <source dir>}" && pwd) || exit 1
here="$src/test/desktop/browser"
console="$bin/lpa-agent-console"
failures=0
pids=()     # processes started here, each the leader of its own process group
work=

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
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# ---- The browser ----
if ! command -v chromium >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing chromium"
    export DEBIAN_FRONTEND=noninteractive
    timeout 90 apt-get update -qq >/dev/null 2>&1
    timeout 180 apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1
  fi
  if ! command -v chromium >/dev/null 2>&1; then
    echo "chromium_test: skipped (chromium cannot be installed)"
    exit 0
  fi
fi
for tool in openssl python3 setsid timeout; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool missing"; exit 1; }
done
[ -x "$console" ] || { echo "FAIL: $console missing"; exit 1; }

work=$(mktemp -d /tmp/lpa_chromium_test.XXXXXX) || exit 1
mkdir -p "$work/agent" "$work/home" "$work/config"

# start NAME COMMAND...: runs COMMAND in its own session (so that its children go with it),
# output in $work/NAME.out and $work/NAME.err; sets started to its pid.
started=
start() {
  local name=$1
  shift
  setsid "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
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

# ---- A throw-away certificate for 127.0.0.1 and localhost ----
if ! openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.log" 2>&1; then
  echo "FAIL: openssl could not make the test certificate"; cat "$work/openssl.log"; exit 1
fi
spki=$(openssl x509 -in "$work/cert.pem" -pubkey -noout |
       openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)
[ -n "$spki" ] || { echo "FAIL: no SPKI hash of the test certificate"; exit 1; }

# ---- The page server: a port of its own choosing, read from its first line ----
start http timeout 90 python3 -u -m http.server --bind 127.0.0.1 --directory "$here/page" 0
wait_for_text "$work/http.out" "Serving HTTP on 127.0.0.1 port" 10 ||
  { echo "FAIL: page server did not start: $(cat "$work/http.err")"; exit 1; }
page_port=$(sed -n 's/.*Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$work/http.out" | head -n 1)
[ -n "$page_port" ] || { echo "FAIL: page server port not found"; exit 1; }

# ---- The agent, on a free plain port P and TLS port P + 2 ----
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

allowed_origin="http://allowed.lpa.test:$page_port"
refused_origin="http://page.lpa.test:$page_port"
help_url="http://127.0.0.1/lpa/support/soupdate.html"
port=
for attempt in 1 2 3; do
  base=$(free_base_port)
  [ -n "$base" ] || continue
  rm -f "$work/agent/log.txt"
  # log.txt lands in the working directory.
  start agent env -C "$work/agent" \
    LPA_TLS_CERT="$work/cert.pem" LPA_TLS_KEY="$work/key.pem" HOME="$work/home" \
    XDG_CONFIG_HOME="$work/config" LPA_ALLOWED_ORIGINS="$allowed_origin" \
    LPA_UPDATE_HELP_URL="$help_url" timeout 90 "$console" "-p$base" nogui
  agent_pid=$started
  if wait_for_text "$work/agent/log.txt" "WebServer active on port $base" 10 &&
     wait_for_text "$work/agent/log.txt" "WebServer active on port $((base + 2))" 10; then
    port=$base
    break
  fi
  echo "agent did not come up on $base and $((base + 2)) (attempt $attempt)"
  kill -TERM -- "-$agent_pid" 2>/dev/null
  sleep 1
done
[ -n "$port" ] || { echo "FAIL: agent did not start"; cat "$work/agent.err"; exit 1; }
tls_port=$((port + 2))

# ---- The browser runs ----
# browse NAME HOST: loads the page from HOST in a fresh profile; the page's events go to
# $work/NAME.events, one "<connection> <event>" a line.
chromium_flags=(--headless --disable-gpu --disable-quic --no-first-run
  --disable-background-networking --disable-component-update --disable-sync
  --ignore-certificate-errors-spki-list="$spki"
  # Every name but the two test hosts fails to resolve: nothing leaves the machine.
  --host-resolver-rules="MAP page.lpa.test 127.0.0.1, MAP allowed.lpa.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"
  # The page reports through its title, read from the debugging port (127.0.0.1 only).
  --remote-debugging-port=0)
[ "$(id -u)" -eq 0 ] && chromium_flags+=(--no-sandbox)

browse_pids=()
browse() {
  local name=$1 host=$2
  start "chromium-$name" timeout 40 chromium "${chromium_flags[@]}" \
    --user-data-dir="$work/profile-$name" \
    "http://$host:$page_port/index.html?ws=$port&wss=$tls_port"
  browse_pids+=("$started")
  (timeout 35 python3 "$here/page_result.py" "$work/profile-$name" 30 >"$work/$name.events" 2>&1) &
  browse_pids+=($!)
}
browse loopback 127.0.0.1
browse allowed allowed.lpa.test
browse refused page.lpa.test
# The waiters end by themselves within their bound; the browsers only when stopped.
for ((i = 1; i < ${#browse_pids[@]}; i += 2)); do wait "${browse_pids[$i]}"; done
for ((i = 0; i < ${#browse_pids[@]}; i += 2)); do kill -TERM -- "-${browse_pids[$i]}" 2>/dev/null; done

# ---- The answers ----
{
  for c in ws wss; do
    echo "$c open"
    echo "$c recv %%0101000999010200005.60"
    echo "$c recv %%0301000249010200005.60"
    echo "$c recv %%010100025101000000"
    echo "$c recv %%0301000249010200005.60"
    echo "$c recv %%010100055101020093An update to the test environment is required. Click here for information$help_url?cv=560&min=561&max=600"
    echo "$c recv %%0101001100080200000001"
    echo "$c close 1005"   # the agent answers a close with a close frame without status
    echo "$c end"
  done
} >"$work/expected.accepted"
{
  for c in ws wss; do
    echo "$c error"
    echo "$c close 1006"
    echo "$c end"
  done
} >"$work/expected.refused"

check_events() {
  local name=$1 expected=$2
  if diff -u "$expected" "$work/$name.events" >"$work/$name.diff"; then
    echo "ok: $name"
  else
    fail "$name: page saw other events"
    cat "$work/$name.diff"
  fi
}
check_events loopback "$work/expected.accepted"
check_events allowed "$work/expected.accepted"
check_events refused "$work/expected.refused"

log="$work/agent/log.txt"
refusals=$(grep -cxF "Upgrade refused: Origin $refused_origin is not allowed" "$log")
[ "$refusals" = 2 ] || fail "log.txt holds $refusals refusals of $refused_origin, expected 2"
grep -q "Upgrade refused: Origin http://\(127\.0\.0\.1\|allowed\.lpa\.test\)" "$log" &&
  fail "an allowed origin was refused: $(grep "Upgrade refused" "$log" | head -n 3)"

# ---- The agent stops cleanly ----
kill -TERM "$agent_pid" 2>/dev/null
status=124
for _ in $(seq 100); do
  kill -0 "$agent_pid" 2>/dev/null || { wait "$agent_pid"; status=$?; break; }
  sleep 0.1
done
[ "$status" = 0 ] || fail "agent exit status $status after SIGTERM"
grep -q "Sanitizer" "$work/agent.err" && fail "sanitizer report: $(head -c 2000 "$work/agent.err")"

if [ "$failures" -ne 0 ]; then
  echo "--- agent log.txt (last 40 lines)"
  tail -n 40 "$log"
  echo "chromium_test: $failures failures"
  exit 1
fi
echo "chromium_test: passed"
exit 0
