#!/usr/bin/env bash
# The stand-in site's page running the VoIP test in a real browser: headless Chromium loads the
# page ("test=voip") from the stand-in test server front, the page drives the desktop agent through
# a VoIP test (streams both ways, SIP ALG probe) against the project's VoIP and SIP servers
# (lpa-server), and must show a finished test with its report id; the stand-in must have the
# "voip" report. A screenshot is kept in <build>/artifacts/voip_page.png.
# Usage: voip_page_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: voip_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
src=$(cd "${2:?usage: voip_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
here="$src/test/desktop/browser"
self="$here/voip_page_test.sh"
artifacts="$(dirname "$bin")/artifacts"
. "$here/lib.sh"

# The windowed agent always listens on 32658 (and 32660). As root the test runs in a network
# namespace of its own, where those ports are free whatever else runs beside it and where
# nothing but loopback exists; the namespace goes with the last process in it. Otherwise the
# console agent takes a free port.
if [ -z "${LPA_VOIP_PAGE_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] &&
   command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
   unshare --net true 2>/dev/null; then
  test_name=voip_page_test
  need_chromium  # before the namespace: installing needs the package registry
  exec env LPA_VOIP_PAGE_NETNS=1 unshare --net -- \
    bash -c 'ip link set lo up && exec bash "$@"' netns "$self" "$bin" "$src"
fi

lib_begin voip_page_test openssl
agent="$bin/lpa-agent"
console="$bin/lpa-agent-console"
speed_server="$bin/lpa-server"
for f in "$agent" "$console" "$speed_server"; do
  [ -x "$f" ] || { echo "FAIL: $f missing"; exit 1; }
done
mkdir -p "$work/agent" "$work/home" "$work/config" "$work/standin" "$artifacts"
make_certificate
seconds=4

# ---- The stand-in front; its configuration points the VoIP and SIP ports at lpa-server ----
read -r voip_port upload_port sip_port < <(free_ports 3)
start standin timeout 150 python3 -u "$src/test/peers/standin_server.py" --state "$work/standin" \
  --bind 127.0.0.1 --port 0 --lifetime 140 --voip-port "$voip_port" \
  --voip-uploadport "$upload_port" --sip-port "$sip_port"
wait_for_text "$work/standin.out" "PORT " 15 ||
  { echo "FAIL: stand-in did not start: $(cat "$work/standin.err")"; exit 1; }
site_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/standin.out" | head -n 1)
[ -n "$site_port" ] || { echo "FAIL: stand-in port not found"; exit 1; }

# ---- The project's servers, with the stand-in as their parent (the speed ones on any port) ----
start speed timeout 150 "$speed_server" --parent "127.0.0.1:$site_port" --address 127.0.0.1 \
  --download-port 0 --upload-port 0 --web-port 0
wait_for_text "$work/speed.out" "READY" 15 &&
  grep -q "^LISTEN voip.upstream udp 127.0.0.1:$voip_port\$" "$work/speed.out" &&
  grep -q "^LISTEN sip.udp udp 127.0.0.1:$sip_port\$" "$work/speed.out" ||
  { echo "FAIL: servers did not start: $(cat "$work/speed.out" "$work/speed.err")"; exit 1; }

# ---- The agent: its standard input is a FIFO held open here, so no end of input stops it ----
mkfifo "$work/agent.in"
exec 3<>"$work/agent.in"
start_input="$work/agent.in"
if [ -n "${LPA_VOIP_PAGE_NETNS:-}" ]; then
  agent_port=32658
  start agent env -C "$work/agent" LPA_TLS_CERT="$work/cert.pem" LPA_TLS_KEY="$work/key.pem" \
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" timeout 150 "$agent"
else
  agent_port=$(free_base_port)
  [ -n "$agent_port" ] || { echo "FAIL: no free port for the agent"; exit 1; }
  start agent env -C "$work/agent" LPA_TLS_CERT="$work/cert.pem" LPA_TLS_KEY="$work/key.pem" \
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" timeout 150 "$console" "-p$agent_port" nogui
fi
agent_pid=$started
start_input=/dev/null
wait_for_text "$work/agent/log.txt" "WebServer active on port $agent_port" 15 ||
  { echo "FAIL: agent did not start on $agent_port"; cat "$work/agent.out" "$work/agent.err"; exit 1; }

# ---- The browser runs the page ----
profile="$work/profile"
page_url="http://127.0.0.1:$site_port/?agent=$agent_port&autostart=1&report=title&test=voip&seconds=$seconds"
chromium_flags+=(--window-size=1000,1100
  # Every name fails to resolve: nothing leaves the machine.
  --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")
start chromium timeout 120 chromium "${chromium_flags[@]}" --user-data-dir="$profile" "$page_url"
chromium_pid=$started
timeout 110 python3 "$here/page_result.py" "$profile" 100 >"$work/page.events" 2>&1 ||
  fail "page did not finish: $(cat "$work/page.events")"
shot="$artifacts/voip_page.png"
rm -f "$shot"
page_screenshot "$profile" "$shot" >"$work/screenshot.log" 2>&1 ||
  fail "no screenshot: $(cat "$work/screenshot.log")"
kill -TERM -- "-$chromium_pid" 2>/dev/null

# ---- What the page showed ----
events="$work/page.events"
value() { sed -n "s/^ws $1 //p" "$events" | head -n 1; }
[ "$(value banner)" = "Test complete" ] || fail "page shows '$(value banner)', not 'Test complete'"
repid=$(value repid)
[ "$repid" = 1000 ] || fail "page shows report id '$repid', the stand-in gave 1000"
shape=$(value shape | tr ',' '\n' | grep -vx "104/01" | paste -sd, -)
[[ $shape == *"104/01 100,106/01,107/01,150/01,120/01" ]] || fail "message order: $shape"
result=$(value "result v")
for want in "&uploss=0.0&" "&dwloss=0.0&" "&alg=N&"; do
  [[ $result == *"$want"* ]] || fail "result '$result' lacks $want"
done
[[ $result == *"&reg="[0-9]* ]] || fail "no SIP REGISTER time in '$result'"
grep -q "^ws error" "$events" && fail "page saw errors: $(grep "^ws error" "$events")"

# ---- The report at the stand-in ----
reports="$work/standin/reports.jsonl"
count=$(wc -l <"$reports")
[ "$count" = 1 ] || fail "$count reports at the stand-in, expected 1"
python3 - "$reports" >"$work/report.check" 2>&1 <<'EOF' ||
import json, sys
report = json.loads(open(sys.argv[1]).readline())
body = report["body"]
assert report["length_ok"], "report length"
assert "plugin=voip" in body and "&sid=site&" in body, "not the page's voip report: %r" % body[:300]
for key in ("&voip.loss=0.00&", "&voip.dloss=0.00&", "&voip.sipalgfw=N", "&detail.dloss="):
    assert key in body, "report lacks %s" % key
EOF
  fail "report: $(tail -n 1 "$work/report.check")"

stop_agent_cleanly "$agent_pid" "$work/agent.err"

if [ "$failures" -ne 0 ]; then
  echo "--- page events"
  cat "$events"
  echo "--- agent log.txt (last 40 lines)"
  tail -n 40 "$work/agent/log.txt"
  echo "voip_page_test: $failures failures"
  exit 1
fi
echo "ok: page shows 'Test complete' with report id $repid; the stand-in has the voip report"
echo "voip_page_test: passed"
exit 0
