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
. "$here/lib.sh"
lib_begin chromium_test openssl
[ -x "$console" ] || { echo "FAIL: $console missing"; exit 1; }
mkdir -p "$work/agent" "$work/home" "$work/config"

# ---- A throw-away certificate for 127.0.0.1 and localhost ----
make_certificate

# ---- The page server: a port of its own choosing, read from its first line ----
start http timeout 90 python3 -u -m http.server --bind 127.0.0.1 --directory "$here/page" 0
wait_for_text "$work/http.out" "Serving HTTP on 127.0.0.1 port" 10 ||
  { echo "FAIL: page server did not start: $(cat "$work/http.err")"; exit 1; }
page_port=$(sed -n 's/.*Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$work/http.out" | head -n 1)
[ -n "$page_port" ] || { echo "FAIL: page server port not found"; exit 1; }

# ---- The agent, on a free plain port P and TLS port P + 2 ----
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
chromium_flags+=(--ignore-certificate-errors-spki-list="$spki"
  # Every name but the two test hosts fails to resolve: nothing leaves the machine.
  --host-resolver-rules="MAP page.lpa.test 127.0.0.1, MAP allowed.lpa.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")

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
# A TLS handshake log entry ends in "\n ", so the next entry may begin with one blank.
refusals=$(grep -cxE " ?Upgrade refused: Origin ${refused_origin//./\\.} is not allowed" "$log")
[ "$refusals" = 2 ] || fail "log.txt holds $refusals refusals of $refused_origin, expected 2"
grep -q "Upgrade refused: Origin http://\(127\.0\.0\.1\|allowed\.lpa\.test\)" "$log" &&
  fail "an allowed origin was refused: $(grep "Upgrade refused" "$log" | head -n 3)"

# ---- The agent stops cleanly ----
stop_agent_cleanly "$agent_pid" "$work/agent.err"

if [ "$failures" -ne 0 ]; then
  echo "--- agent log.txt (last 40 lines)"
  tail -n 40 "$log"
  echo "chromium_test: $failures failures"
  exit 1
fi
echo "chromium_test: passed"
exit 0
