#!/usr/bin/env bash
# The stand-in site's efficiency test page in a real browser: headless Chromium loads the page
# from the stand-in test server front, the page drives the desktop agent (lpa-agent) through a
# multi-session download against the stand-in and the project's TCP speed server, and must show
# a finished test with its report id; the stand-in must have the speed report. A screenshot of
# the finished page is kept in <build>/artifacts/efficiency_page.png.
# Usage: efficiency_page_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: efficiency_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
src=$(cd "${2:?usage: efficiency_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
here="$src/test/desktop/browser"
self="$here/efficiency_page_test.sh"
artifacts="$(dirname "$bin")/artifacts"
. "$here/lib.sh"

# As root the test runs in a network namespace of its own (the windowed agent's fixed ports are
# free there, and nothing but loopback exists); otherwise the console agent takes a free port.
if [ -z "${LPA_PAGE_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] &&
   command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
   unshare --net true 2>/dev/null; then
  test_name=efficiency_page_test
  need_chromium
  exec env LPA_PAGE_NETNS=1 unshare --net -- \
    bash -c 'ip link set lo up && exec bash "$@"' netns "$self" "$bin" "$src"
fi

lib_begin efficiency_page_test openssl
agent="$bin/lpa-agent"
console="$bin/lpa-agent-console"
speed_server="$bin/lpa-server"
for f in "$agent" "$console" "$speed_server"; do
  [ -x "$f" ] || { echo "FAIL: $f missing"; exit 1; }
done
mkdir -p "$work/agent" "$work/home" "$work/config" "$work/standin" "$artifacts"
make_certificate

read -r download_port upload_port < <(free_ports 2)
start standin timeout 150 python3 -u "$src/test/peers/standin_server.py" --state "$work/standin" \
  --bind 127.0.0.1 --port 0 --lifetime 140 --download-port "$download_port" \
  --upload-port "$upload_port" --xfer 100000000000
wait_for_text "$work/standin.out" "PORT " 15 ||
  { echo "FAIL: stand-in did not start: $(cat "$work/standin.err")"; exit 1; }
site_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/standin.out" | head -n 1)
[ -n "$site_port" ] || { echo "FAIL: stand-in port not found"; exit 1; }

start speed timeout 150 "$speed_server" --parent "127.0.0.1:$site_port" --address 127.0.0.1 --web-port 0 \
  --download-port "$download_port" --upload-port "$upload_port"
wait_for_text "$work/speed.out" "READY" 15 ||
  { echo "FAIL: speed server did not start: $(cat "$work/speed.out" "$work/speed.err")"; exit 1; }

mkfifo "$work/agent.in"
exec 3<>"$work/agent.in"
start_input="$work/agent.in"
if [ -n "${LPA_PAGE_NETNS:-}" ]; then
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

profile="$work/profile"
page_url="http://127.0.0.1:$site_port/site/test.html?type=efficiency&agent=$agent_port&autostart=1&report=title&testtime=2000&numsockets=2"
chromium_flags+=(--window-size=1000,1100 --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")
start chromium timeout 120 chromium "${chromium_flags[@]}" --user-data-dir="$profile" "$page_url"
chromium_pid=$started
timeout 110 python3 "$here/page_result.py" "$profile" 100 >"$work/page.events" 2>&1 ||
  fail "page did not finish: $(cat "$work/page.events")"
shot="$artifacts/efficiency_page.png"
rm -f "$shot"
page_screenshot "$profile" "$shot" >"$work/screenshot.log" 2>&1 ||
  fail "no screenshot: $(cat "$work/screenshot.log")"
kill -TERM -- "-$chromium_pid" 2>/dev/null

events="$work/page.events"
value() { sed -n "s/^ws $1 //p" "$events" | head -n 1; }
[ "$(value banner)" = "Test complete" ] || fail "page shows '$(value banner)', not 'Test complete'"
repid=$(value repid)
[ "$repid" = 1000 ] || fail "page report id '$repid', the stand-in gave 1000"
[ "$(value channel)" = 03 ] || fail "report id on channel '$(value channel)'"
shape=$(value shape | tr ',' '\n' | grep -vx "104/01" | paste -sd, -)
[[ $shape == *"107/01,150/01,120/01" ]] || fail "message order: $shape"
value shape | tr ',' '\n' | grep -qx "104/01" || fail "no live progress message"
result=$(value result)
keys=$(tr '&' '\n' <<<"$result" | sed -n 's/=.*//p' | paste -sd, -)
[ "$keys" = "bw,qos,line,mp,ap,route,fi,auc,muc,type,tr,rmin,ravg,rmax,rnum,rsam" ] ||
  fail "result keys: $keys ($result)"
bw=$(sed -n 's/^&bw=\([0-9]*\)&.*/\1/p' <<<"$result")
[ -n "$bw" ] && [ "$bw" -gt 0 ] || fail "no speed in '$result'"
[[ $(value audit) =~ ^[0-9]+\ lines$ ]] || fail "no audit text on the page: '$(value audit)'"
grep -q "^ws error" "$events" && fail "page saw errors: $(grep "^ws error" "$events")"

reports="$work/standin/reports.jsonl"
count=$(wc -l <"$reports")
[ "$count" = 1 ] || fail "$count reports at the stand-in, expected 1"
python3 - "$reports" "$bw" >"$work/report.check" 2>&1 <<'PY' ||
import json, re, sys
report = json.loads(open(sys.argv[1]).readline())
body = report["body"]
assert report["length_ok"], "report length"
assert "plugin=speed" in body, "not the plain speed report: %r" % body[:300]
assert "&sid=site&" in body, "not the page's report: %r" % body[:300]
PY
  fail "report: $(tail -n 1 "$work/report.check")"

if [ -s "$shot" ] && [ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; then
  echo "screenshot: $shot ($(cat "$work/screenshot.log"))"
else
  fail "screenshot $shot is not a PNG"
fi
stop_agent_cleanly "$agent_pid" "$work/agent.err"

if [ "$failures" -ne 0 ]; then
  echo "--- page events"; cat "$events"
  echo "--- agent log.txt (last 40 lines)"; tail -n 40 "$work/agent/log.txt"
  echo "efficiency_page_test: $failures failures"
  exit 1
fi
echo "ok: page shows 'Test complete' with report id $repid; the stand-in has the report"
echo "efficiency_page_test: passed"
exit 0
