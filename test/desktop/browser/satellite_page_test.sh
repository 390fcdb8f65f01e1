#!/usr/bin/env bash
# The stand-in site in a real browser with server= lpa-server as a satellite: headless Chromium
# loads the page from the stand-in (only the parent here), the page drives the desktop agent
# (lpa-agent) through a speed, a capacity and a VoIP test against lpa-server's web side, and each
# must show a finished test with its report id; the stand-in must have every report, relayed by
# the satellite with the agent's address. As root (a namespace of its own) also the firewall page
# (ports opened through the satellite) and the route page (traced from lpa-server, relookup relayed). Screenshots: <build>/artifacts/satellite_<test>_page.png.
# Usage: satellite_page_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: satellite_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
src=$(cd "${2:?usage: satellite_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
here="$src/test/desktop/browser"
self="$here/satellite_page_test.sh"
artifacts="$(dirname "$bin")/artifacts"
. "$here/lib.sh"

# As root in a network namespace of its own (the windowed agent's fixed ports are free there);
# otherwise the console agent on a free port.
if [ -z "${LPA_SATELLITE_PAGE_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] &&
   command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
   unshare --net true 2>/dev/null; then
  test_name=satellite_page_test
  need_chromium  # before the namespace: installing needs the package registry
  exec env LPA_SATELLITE_PAGE_NETNS=1 unshare --net -- \
    bash -c 'ip link set lo up && exec bash "$@"' netns "$self" "$bin" "$src"
fi

lib_begin satellite_page_test openssl
agent="$bin/lpa-agent"
console="$bin/lpa-agent-console"
server="$bin/lpa-server"
for f in "$agent" "$console" "$server"; do
  [ -x "$f" ] || { echo "FAIL: $f missing"; exit 1; }
done
mkdir -p "$work/agent" "$work/home" "$work/config" "$work/standin" "$work/satcfg" "$artifacts"
make_certificate

# ---- The parent: the stand-in; its own speed ports are closed ones, never lpa-server's ----
read -r dead_down dead_up < <(free_ports 2)
start standin timeout 240 python3 -u "$src/test/peers/standin_server.py" --state "$work/standin" \
  --bind 127.0.0.1 --port 0 --lifetime 230 --download-port "$dead_down" --upload-port "$dead_up" \
  --capacity-maxbw 12500000
wait_for_text "$work/standin.out" "PORT " 15 ||
  { echo "FAIL: stand-in did not start: $(cat "$work/standin.err")"; exit 1; }
site_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/standin.out" | head -n 1)
[ -n "$site_port" ] || { echo "FAIL: stand-in port not found"; exit 1; }

# ---- The satellite: lpa-server, every server on a free port ----
start satellite timeout 240 "$server" --parent "127.0.0.1:$site_port" --address 127.0.0.1 --web-port 0 \
  --config-dir "$work/satcfg" --download-port 0 --upload-port 0
wait_for_text "$work/satellite.out" "READY" 20 ||
  { echo "FAIL: lpa-server did not start: $(cat "$work/satellite.out" "$work/satellite.err")"; exit 1; }
web_port=$(sed -n 's/^WEB \([0-9]*\)$/\1/p' "$work/satellite.out" | head -n 1)
[ -n "$web_port" ] || { echo "FAIL: no WEB line: $(cat "$work/satellite.out")"; exit 1; }

# ---- The agent: its standard input is a FIFO held open here, so no end of input stops it ----
mkfifo "$work/agent.in"
exec 3<>"$work/agent.in"
start_input="$work/agent.in"
if [ -n "${LPA_SATELLITE_PAGE_NETNS:-}" ]; then
  agent_port=32658
  start agent env -C "$work/agent" LPA_TLS_CERT="$work/cert.pem" LPA_TLS_KEY="$work/key.pem" \
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" timeout 240 "$agent"
else
  agent_port=$(free_base_port)
  [ -n "$agent_port" ] || { echo "FAIL: no free port for the agent"; exit 1; }
  start agent env -C "$work/agent" LPA_TLS_CERT="$work/cert.pem" LPA_TLS_KEY="$work/key.pem" \
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" timeout 240 "$console" "-p$agent_port" nogui
fi
agent_pid=$started
start_input=/dev/null
wait_for_text "$work/agent/log.txt" "WebServer active on port $agent_port" 15 ||
  { echo "FAIL: agent did not start on $agent_port"; cat "$work/agent.out" "$work/agent.err"; exit 1; }

chromium_flags+=(--window-size=1000,1100
  # Every name fails to resolve: nothing leaves the machine.
  --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")

# run_page PAGE TEST QUERY WANTED_REPID: one page run of PAGE ("" the speed page) with server= the
# satellite; the events in $work/TEST.events; no report id check when WANTED_REPID is empty.
run_page() {
  local page=$1 test=$2 query=$3 want=$4
  local profile="$work/profile-$test" events="$work/$test.events"
  local url="http://127.0.0.1:$site_port/$page?agent=$agent_port&autostart=1&report=title&test=$test&server=127.0.0.1:$web_port$query"
  start "chromium-$test" timeout 120 chromium "${chromium_flags[@]}" --user-data-dir="$profile" "$url"
  local pid=$started
  timeout 110 python3 "$here/page_result.py" "$profile" 100 >"$events" 2>&1 ||
    { fail "$test: page did not finish: $(cat "$events")"; kill -TERM -- "-$pid" 2>/dev/null; return; }
  local shot="$artifacts/satellite_${test}_page.png"
  rm -f "$shot"
  page_screenshot "$profile" "$shot" >"$work/$test.shot" 2>&1 || fail "$test: no screenshot: $(cat "$work/$test.shot")"
  kill -TERM -- "-$pid" 2>/dev/null
  if [ -s "$shot" ] && [ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; then
    echo "screenshot: $shot"
  else
    fail "$test: screenshot $shot is not a PNG"
  fi
  value() { sed -n "s/^ws $1 //p" "$events" | head -n 1; }
  [ "$(value banner)" = "Test complete" ] || fail "$test: page shows '$(value banner)', not 'Test complete'"
  [ -z "$want" ] || [ "$(value repid)" = "$want" ] || fail "$test: page shows report id '$(value repid)', the parent gave $want"
  grep -q "^ws error" "$events" && fail "$test: page saw errors: $(grep "^ws error" "$events")"
  return 0
}

run_page "" speed "&testtime=1500" 1000
for d in d u; do
  result=$(sed -n "s/^ws result $d //p" "$work/speed.events" | head -n 1)
  [[ $result == *"&type=socket&"* ]] || fail "speed $d: result text '${result:0:200}'"
done
run_page "" capacity "&capkbs=250" 1001
for d in d u; do
  result=$(sed -n "s/^ws result $d //p" "$work/capacity.events" | head -n 1)
  bw=$(sed -n 's/.*&bw=\([0-9]*\)&.*/\1/p' <<<"$result")
  [ -n "$bw" ] && [ "$bw" -gt 1600 ] && [ "$bw" -lt 2400 ] || fail "capacity $d: '${result:0:200}'"
done
run_page "" voip "&seconds=3" 1002
result=$(sed -n "s/^ws result v //p" "$work/voip.events" | head -n 1)
[[ $result == *"&alg=N"* && $result == *"&reg="[0-9]* ]] || fail "voip: SIP results in '${result:0:300}'"

reports=3
if [ -n "${LPA_SATELLITE_PAGE_NETNS:-}" ]; then
  # Fixed ports and ICMP: only in the namespace of this test. The firewall ports are opened by
  # the satellite's open-port request; nft drops one of each protocol.
  if command -v nft >/dev/null 2>&1 && nft add table inet fw &&
     nft "add chain inet fw input { type filter hook input priority 0 ; }" &&
     nft add rule inet fw input tcp dport 5002 drop && nft add rule inet fw input udp dport 6002 drop; then
    run_page site/firewall.html firewall "&ports=5001/5002/tcp/2/1000/no%2B6001/6002/udp/2/1000/no" 1004
    events="$work/firewall.events"
    [ "$(value results)" = "op=5001:TCP;6001:UDP&bp=5002:TCP;6002:UDP&popen=2&pblock=2" ] ||
      fail "firewall results '$(value results)'"
    reports=$((reports + 2))
  else
    echo "firewall page: skipped (no nft)"
  fi
  route_first=$((1000 + reports))
  run_page site/route.html route "&pph=3&nodetimeout=1000" ""
  events="$work/route.events"
  [ "$(value repids)" = "$route_first,$((route_first + 1))" ] || fail "route report ids '$(value repids)'"
  [ "$(value 'hops from')" = "127.0.0.1" ] || fail "route hops from the server: '$(value 'hops from')'"
  [[ $(value 'names to') == hop-127-0-0-1.standin* ]] || fail "route names (relookup relayed): '$(value 'names to')'"
  reports=$((reports + 2))
fi

# ---- The reports at the parent, each relayed by the satellite with the agent's address ----
count=$(wc -l <"$work/standin/reports.jsonl")
[ "$count" = "$reports" ] || fail "$count reports at the stand-in, expected $reports"
for i in $(seq 1 "$reports"); do
  relay=$(printf '%s/standin/report-%04d.relay' "$work" "$i")
  grep -qx "ip=127.0.0.1" "$relay" 2>/dev/null && grep -qx "ip_ok=True" "$relay" ||
    fail "report $i not relayed with the agent's address: $(cat "$relay" 2>/dev/null)"
done
# The agent never met the parent's own speed ports.
grep -q "$dead_down\|$dead_up" "$work/agent/log.txt" && fail "the agent used the parent's speed ports"

stop_agent_cleanly "$agent_pid" "$work/agent.err"

if [ "$failures" -ne 0 ]; then
  for t in speed capacity voip firewall route; do echo "--- $t events"; cat "$work/$t.events" 2>/dev/null; done
  echo "--- agent log.txt (last 40 lines)"
  tail -n 40 "$work/agent/log.txt"
  echo "satellite_page_test: $failures failures"
  exit 1
fi
echo "ok: every page through the satellite shows 'Test complete'; $reports reports relayed to the parent"
echo "satellite_page_test: passed"
exit 0
