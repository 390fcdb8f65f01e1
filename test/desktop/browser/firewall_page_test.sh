#!/usr/bin/env bash
# The stand-in site's firewall page in a real browser: headless Chromium loads the page from the
# stand-in test server front, the page drives the desktop agent (lpa-agent) through a firewall
# test of five ports: two TCP and one UDP port that lpa-server's firewall responder keeps open
# (--open-ports), one TCP and one UDP port where nothing listens. The page must show the open
# and blocked ports and a report id, and the stand-in must hold one report per port block. A
# screenshot of the finished page is kept in <build>/artifacts/firewall_page.png.
# Usage: firewall_page_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: firewall_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
src=$(cd "${2:?usage: firewall_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
here="$src/test/desktop/browser"
self="$here/firewall_page_test.sh"
artifacts="$(dirname "$bin")/artifacts"
. "$here/lib.sh"

# As root the test runs in a network namespace of its own (the agent's fixed ports are free
# there and nothing but loopback exists); otherwise the console agent takes a free port.
if [ -z "${LPA_FIREWALL_PAGE_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] &&
   command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
   unshare --net true 2>/dev/null; then
  test_name=firewall_page_test
  need_chromium
  exec env LPA_FIREWALL_PAGE_NETNS=1 unshare --net -- \
    bash -c 'ip link set lo up && exec bash "$@"' netns "$self" "$bin" "$src"
fi

lib_begin firewall_page_test openssl
agent="$bin/lpa-agent"
console="$bin/lpa-agent-console"
server="$bin/lpa-server"
for f in "$agent" "$console" "$server"; do
  [ -x "$f" ] || { echo "FAIL: $f missing"; exit 1; }
done
mkdir -p "$work/agent" "$work/home" "$work/config" "$work/standin" "$artifacts"
make_certificate

# ---- The stand-in front (configuration, open-port answers, reports) ----
read -r download_port upload_port tcp_a tcp_b tcp_closed udp_open udp_closed < <(free_ports 7)
start standin timeout 150 python3 -u "$src/test/peers/standin_server.py" --state "$work/standin" \
  --bind 127.0.0.1 --port 0 --lifetime 140 --download-port "$download_port" \
  --upload-port "$upload_port"
wait_for_text "$work/standin.out" "PORT " 15 ||
  { echo "FAIL: stand-in did not start: $(cat "$work/standin.err")"; exit 1; }
site_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/standin.out" | head -n 1)
[ -n "$site_port" ] || { echo "FAIL: stand-in port not found"; exit 1; }

# ---- lpa-server with the responder's ports kept open ----
start server timeout 150 "$server" --parent "127.0.0.1:$site_port" --address 127.0.0.1 --web-port 0 \
  --open-ports "tcp:$tcp_a,tcp:$tcp_b,udp:$udp_open"
wait_for_text "$work/server.out" "READY" 15 &&
  grep -q "^LISTEN firewall.open udp 127.0.0.1:$udp_open\$" "$work/server.out" ||
  { echo "FAIL: lpa-server did not open the ports: $(cat "$work/server.out" "$work/server.err")"; exit 1; }

# ---- The agent ----
mkfifo "$work/agent.in"
exec 3<>"$work/agent.in"
start_input="$work/agent.in"
if [ -n "${LPA_FIREWALL_PAGE_NETNS:-}" ]; then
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
ports="$tcp_a/$tcp_a/tcp/1/1000/no+$tcp_b/$tcp_b/tcp/2/1000/no+$tcp_closed/$tcp_closed/tcp/1/1000/no"
ports+="+$udp_open/$udp_open/udp/2/1000/no+$udp_closed/$udp_closed/udp/1/1000/no"
profile="$work/profile"
page_url="http://127.0.0.1:$site_port/site/firewall.html?agent=$agent_port&autostart=1&report=title&ports=$ports"
chromium_flags+=(--window-size=1000,1100
  --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")
start chromium timeout 120 chromium "${chromium_flags[@]}" --user-data-dir="$profile" "$page_url"
chromium_pid=$started
timeout 110 python3 "$here/page_result.py" "$profile" 100 >"$work/page.events" 2>&1 ||
  fail "page did not finish: $(cat "$work/page.events")"
shot="$artifacts/firewall_page.png"
rm -f "$shot"
page_screenshot "$profile" "$shot" >"$work/screenshot.log" 2>&1 ||
  fail "no screenshot: $(cat "$work/screenshot.log")"
kill -TERM -- "-$chromium_pid" 2>/dev/null

# ---- What the page showed ----
events="$work/page.events"
value() { sed -n "s/^ws $1 //p" "$events" | head -n 1; }
[ "$(value banner)" = "Test complete" ] || fail "page shows '$(value banner)', not 'Test complete'"
repid=$(value repid)
[ "$repid" = 1004 ] || fail "page shows report id '$repid', expected the last block's, 1004"
[ "$(value start)" = "ptbt=5" ] || fail "start text '$(value start)'"
progress=$(value progress)
[[ $progress =~ ^[0-9]+$ ]] && [ "$progress" -ge 2 ] || fail "progress messages: '$progress'"
sorted() { tr ' ' '\n' | sort -n | paste -sd' ' -; }
read -r t1 t2 <<<"$(echo "$tcp_a $tcp_b" | sorted)"
want="op=$t1:TCP;$t2:TCP;$udp_open:UDP&bp=$tcp_closed:TCP;$udp_closed:UDP&popen=3&pblock=2"
[ "$(value results)" = "$want" ] || fail "results '$(value results)', expected '$want'"
last=$(value last)
[[ $last == "100po=3&pb=2&blk=comp&vqsids=1000|1001|1002|1003|1004" ]] ||
  fail "final summary '$last'"
shape=$(value shape)
[[ $shape == *"104/01 summary,107/01,150/01,120/01" ]] || fail "message order: $shape"
[[ $(value audit) =~ ^[0-9]+\ lines$ ]] || fail "no audit text on the page: '$(value audit)'"
grep -q "^ws error" "$events" && fail "page saw errors: $(grep "^ws error" "$events")"

# ---- The reports at the stand-in: one per block, in order ----
reports="$work/standin/reports.jsonl"
python3 - "$reports" "$tcp_a" "$tcp_b" "$tcp_closed" "$udp_open" "$udp_closed" \
  >"$work/report.check" 2>&1 <<'EOF' ||
import json, sys
reports = [json.loads(line) for line in open(sys.argv[1])]
assert len(reports) == 5, "%d reports" % len(reports)
want = [(sys.argv[2], "tcp", 1), (sys.argv[3], "tcp", 1), (sys.argv[4], "tcp", 0),
        (sys.argv[5], "udp", 1), (sys.argv[6], "udp", 0)]
for report, (port, proto, is_open) in zip(reports, want):
    body = report["body"]
    assert report["length_ok"], "report length"
    assert "&sid=site&" in body, body[:200]
    for item in ("&firewall.ports=%s&" % port, "&firewall.protocol=%s" % proto,
                 "&firewall.popen=%d&" % is_open, "&firewall.pblock=%d&" % (1 - is_open)):
        assert item in body, "%s not in %s" % (item, body[:600])
EOF
  fail "reports: $(tail -n 1 "$work/report.check")"

if [ -s "$shot" ] && [ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; then
  echo "screenshot: $shot ($(cat "$work/screenshot.log"))"
else
  fail "screenshot $shot is not a PNG"
fi

stop_agent_cleanly "$agent_pid" "$work/agent.err"

if [ "$failures" -ne 0 ]; then
  echo "--- page events"
  cat "$events"
  echo "--- agent log.txt (last 40 lines)"
  tail -n 40 "$work/agent/log.txt"
  echo "firewall_page_test: $failures failures"
  exit 1
fi
echo "ok: page shows the open and blocked ports with report id $repid; the stand-in has 5 reports"
echo "firewall_page_test: passed"
exit 0
