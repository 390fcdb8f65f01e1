#!/usr/bin/env bash
# The stand-in site's capacity choice in a real browser: headless Chromium loads the page from the
# stand-in test server front with test=capacity, the page drives the desktop agent (lpa-agent)
# through a UDP capacity test in both directions against the stand-in and the engine's UDP
# capacity server in lpa-server, and must show a finished test with its report id; the stand-in
# must have the capacity report. A screenshot is kept in <build>/artifacts/capacity_page.png.
# Usage: capacity_page_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: capacity_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
src=$(cd "${2:?usage: capacity_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
here="$src/test/desktop/browser"
self="$here/capacity_page_test.sh"
artifacts="$(dirname "$bin")/artifacts"
. "$here/lib.sh"

# The windowed agent always listens on 32658 (and 32660). As root the test runs in a network
# namespace of its own, where those ports are free whatever else runs beside it and where
# nothing but loopback exists; the namespace goes with the last process in it. Otherwise the
# console agent takes a free port.
if [ -z "${LPA_CAPACITY_PAGE_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] &&
   command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
   unshare --net true 2>/dev/null; then
  test_name=capacity_page_test
  need_chromium  # before the namespace: installing needs the package registry
  exec env LPA_CAPACITY_PAGE_NETNS=1 unshare --net -- \
    bash -c 'ip link set lo up && exec bash "$@"' netns "$self" "$bin" "$src"
fi

lib_begin capacity_page_test openssl
agent="$bin/lpa-agent"
console="$bin/lpa-agent-console"
server="$bin/lpa-server"
for f in "$agent" "$console" "$server"; do
  [ -x "$f" ] || { echo "FAIL: $f missing"; exit 1; }
done
mkdir -p "$work/agent" "$work/home" "$work/config" "$work/standin" "$artifacts"
make_certificate

# ---- The stand-in front; its configuration points the capacity port at lpa-server ----
read -r download_port upload_port capacity_port < <(free_ports 3)
start standin timeout 150 python3 -u "$src/test/peers/standin_server.py" --state "$work/standin" \
  --bind 127.0.0.1 --port 0 --lifetime 140 --download-port "$download_port" \
  --upload-port "$upload_port" --capacity-port "$capacity_port" --capacity-maxbw 12500000
wait_for_text "$work/standin.out" "PORT " 15 ||
  { echo "FAIL: stand-in did not start: $(cat "$work/standin.err")"; exit 1; }
site_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/standin.out" | head -n 1)
[ -n "$site_port" ] || { echo "FAIL: stand-in port not found"; exit 1; }

# ---- The engine's servers (lpa-server), with the stand-in as their parent ----
start servers timeout 150 "$server" --parent "127.0.0.1:$site_port" --address 127.0.0.1 --web-port 0
wait_for_text "$work/servers.out" "READY" 15 && grep -q "^LISTEN capacity.port udp 127.0.0.1:$capacity_port\$" "$work/servers.out" ||
  { echo "FAIL: lpa-server did not start: $(cat "$work/servers.out" "$work/servers.err")"; exit 1; }

# ---- The agent: its standard input is a FIFO held open here, so no end of input stops it ----
mkfifo "$work/agent.in"
exec 3<>"$work/agent.in"
start_input="$work/agent.in"
if [ -n "${LPA_CAPACITY_PAGE_NETNS:-}" ]; then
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
page_url="http://127.0.0.1:$site_port/?agent=$agent_port&autostart=1&report=title&test=capacity&capkbs=250"
chromium_flags+=(--window-size=1000,1100
  # Every name fails to resolve: nothing leaves the machine.
  --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")
start chromium timeout 120 chromium "${chromium_flags[@]}" --user-data-dir="$profile" "$page_url"
chromium_pid=$started
timeout 110 python3 "$here/page_result.py" "$profile" 100 >"$work/page.events" 2>&1 ||
  fail "page did not finish: $(cat "$work/page.events")"
shot="$artifacts/capacity_page.png"
rm -f "$shot"
page_screenshot "$profile" "$shot" >"$work/screenshot.log" 2>&1 ||
  fail "no screenshot: $(cat "$work/screenshot.log")"
kill -TERM -- "-$chromium_pid" 2>/dev/null

# ---- What the page showed ----
events="$work/page.events"
value() { sed -n "s/^ws $1 //p" "$events" | head -n 1; }
[ "$(value banner)" = "Test complete" ] || fail "page shows '$(value banner)', not 'Test complete'"
repid=$(value repid)
[[ $repid =~ ^[0-9]+$ ]] || fail "page has no report id: '$repid'"
[ "$(value detail)" = "Report id $repid" ] || fail "page detail is '$(value detail)'"
# Message order, the live progress messages left out (they may come between any two).
shape=$(value shape | tr ',' '\n' | grep -vx "104/01" | paste -sd, -)
tail_expected="107/01 init,101/01,107/01,150/01,120/01"
[[ $shape == *",101/00,$tail_expected" ]] ||
  fail "message order: $shape (expected it to end in 101/00,$tail_expected)"
value shape | tr ',' '\n' | grep -qx "104/01" || fail "no live progress message"
for d in d u; do
  result=$(sed -n "s/^ws result $d //p" "$events")
  name=$([ $d = d ] && echo down || echo up)
  [[ $result == "&dir=$name&bw="* ]] || fail "direction $d: result text '$result'"
  bw=$(sed -n 's/.*&bw=\([0-9]*\)&.*/\1/p' <<<"$result")
  # 250 kB/s is 2000 kbps.
  [ -n "$bw" ] && [ "$bw" -gt 1600 ] && [ "$bw" -lt 2400 ] || fail "direction $d: capacity in '$result'"
  [[ $result == *"&fps=1000&pps="* ]] || fail "direction $d: packet figures in '$result'"
done
[[ $(value audit) =~ ^[0-9]+\ lines$ ]] || fail "no audit text on the page: '$(value audit)'"
grep -q "^ws error" "$events" && fail "page saw errors: $(grep "^ws error" "$events")"

# ---- The report at the stand-in ----
reports="$work/standin/reports.jsonl"
count=$(wc -l <"$reports")
[ "$count" = 1 ] || fail "$count reports at the stand-in, expected 1"
bw_d=$(sed -n 's/^ws result d &dir=down&bw=\([0-9]*\)&.*/\1/p' "$events")
bw_u=$(sed -n 's/^ws result u &dir=up&bw=\([0-9]*\)&.*/\1/p' "$events")
python3 - "$reports" "$repid" "$bw_d" "$bw_u" >"$work/report.check" 2>&1 <<'EOF' ||
import json, re, sys
report = json.loads(open(sys.argv[1]).readline())
body = report["body"]
assert report["length_ok"], "report length: %r" % {k: report[k] for k in report if k != "body"}
assert "&sid=site&" in body, "not the page's report: %r" % body[:300]
assert "&plugin=capacity&" in body or body.startswith("plugin=capacity&"), "not a capacity report"
# The capacities the page showed (kbps) are the ones reported (bit/s).
for key, shown in (("dcapacity", sys.argv[3]), ("ucapacity", sys.argv[4])):
    found = re.search(r"&capacity\.%s=(\d+)&" % key, body)
    assert found and found.group(1) == shown + "000", "capacity.%s %s, the page showed %s" % (
        key, found.group(1) if found else "missing", shown)
for key in ("detail.dtg", "detail.dac", "detail.dlo", "detail.utg", "detail.uac", "detail.ulo"):
    assert "&%s=" % key in body, "no %s in the report" % key
# The stand-in answers the first report with its first report id (1000 unless told otherwise).
assert sys.argv[2] == "1000", "page shows report id %s, the stand-in gave 1000" % sys.argv[2]
EOF
  fail "report: $(tail -n 1 "$work/report.check")"

# ---- The screenshot ----
if [ -s "$shot" ] && [ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; then
  echo "screenshot: $shot ($(cat "$work/screenshot.log"))"
else
  fail "screenshot $shot is not a PNG"
fi

# ---- The agent stops cleanly ----
stop_agent_cleanly "$agent_pid" "$work/agent.err"

if [ "$failures" -ne 0 ]; then
  echo "--- page events"
  cat "$events"
  echo "--- agent log.txt (last 40 lines)"
  tail -n 40 "$work/agent/log.txt"
  echo "capacity_page_test: $failures failures"
  exit 1
fi
echo "ok: page shows 'Test complete' with report id $repid; the stand-in has the report"
echo "capacity_page_test: passed"
exit 0
