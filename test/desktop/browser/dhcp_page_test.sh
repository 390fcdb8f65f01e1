#!/usr/bin/env bash
# The stand-in site's DHCP test page in a real browser. Two throw-away namespaces joined only to
# each other by veth: dnsmasq in one; the agent (lpa-agent), the stand-in site and report server
# and headless Chromium in the other, whose only way out is that veth. The page asks for an
# offer with options 1, 3 and 6 and must show it with its report id; the stand-in must have the
# dhcp report and dnsmasq no lease. Root only (namespaces, UDP port 68). The screenshot is kept
# in <build>/artifacts/dhcp_page.png.
# Usage: dhcp_page_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: dhcp_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
src=$(cd "${2:?usage: dhcp_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
here="$src/test/desktop/browser"
self="$here/dhcp_page_test.sh"
artifacts="$(dirname "$bin")/artifacts"
. "$here/lib.sh"
export PATH="$PATH:/usr/sbin:/sbin"

if [ -z "${LPA_DHCP_PAGE_NETNS:-}" ]; then
  test_name=dhcp_page_test
  if [ "$(id -u)" -ne 0 ]; then echo "dhcp_page_test: skipped (needs root)"; exit 0; fi
  for tool in ip dnsmasq; do
    command -v "$tool" >/dev/null 2>&1 || { echo "dhcp_page_test: skipped (needs $tool)"; exit 0; }
  done
  need_chromium  # before the namespaces: installing needs the package registry
  tag="lpa-dp$$"
  cns="$tag-c"; sns="$tag-s"; cif="lpadp$$c"; sif="lpadp$$s"
  outer=$(mktemp -d /tmp/lpa_dhcp_page.XXXXXX) || exit 1
  dns_pid=
  outer_cleanup() {
    [ -n "$dns_pid" ] && kill "$dns_pid" 2>/dev/null && wait "$dns_pid" 2>/dev/null
    ip netns del "$cns" 2>/dev/null; ip netns del "$sns" 2>/dev/null
    rm -rf "$outer"
  }
  trap outer_cleanup EXIT
  ip netns add "$cns" && ip netns add "$sns" &&
    ip -n "$cns" link add "$cif" type veth peer name "$sif" netns "$sns" &&
    ip -n "$cns" link set lo up && ip -n "$sns" link set lo up &&
    ip -n "$cns" link set "$cif" up &&
    ip -n "$sns" addr add 10.77.0.1/24 dev "$sif" && ip -n "$sns" link set "$sif" up &&
    ip -n "$cns" route add default dev "$cif" || { echo "FAIL: namespaces"; exit 1; }
  ip netns exec "$sns" dnsmasq -d --conf-file=/dev/null --port=0 --bind-interfaces \
    --interface="$sif" --no-ping --user=root --group=root --pid-file="$outer/pid" \
    --dhcp-leasefile="$outer/leases" --dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,2m \
    --dhcp-option=3,10.77.0.1 --dhcp-option=6,10.77.0.53 >"$outer/dnsmasq.log" 2>&1 &
  dns_pid=$!
  for _ in $(seq 50); do
    ip netns exec "$sns" ss -Hunl "sport = :67" | grep -q ":67" && break
    sleep 0.1
  done
  LPA_DHCP_PAGE_NETNS=1 ip netns exec "$cns" bash "$self" "$bin" "$src"
  rc=$?
  if [ "$rc" -eq 0 ] && grep -q "10.77.0." "$outer/leases" 2>/dev/null; then
    echo "FAIL: dnsmasq holds a lease: $(cat "$outer/leases")"
    rc=1
  fi
  exit "$rc"
fi

lib_begin dhcp_page_test openssl
agent="$bin/lpa-agent"
[ -x "$agent" ] || { echo "FAIL: $agent missing"; exit 1; }
mkdir -p "$work/agent" "$work/home" "$work/config" "$work/standin" "$artifacts"
make_certificate

start standin timeout 150 python3 -u "$src/test/peers/standin_server.py" --state "$work/standin" \
  --bind 127.0.0.1 --port 0 --lifetime 140
wait_for_text "$work/standin.out" "PORT " 15 ||
  { echo "FAIL: stand-in did not start: $(cat "$work/standin.err")"; exit 1; }
site_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/standin.out" | head -n 1)

mkfifo "$work/agent.in"
exec 3<>"$work/agent.in"
start_input="$work/agent.in"
agent_port=32658
start agent env -C "$work/agent" LPA_TLS_CERT="$work/cert.pem" LPA_TLS_KEY="$work/key.pem" \
  HOME="$work/home" XDG_CONFIG_HOME="$work/config" timeout 150 "$agent"
agent_pid=$started
start_input=/dev/null
wait_for_text "$work/agent/log.txt" "WebServer active on port $agent_port" 15 ||
  { echo "FAIL: agent did not start on $agent_port"; cat "$work/agent.out" "$work/agent.err"; exit 1; }

profile="$work/profile"
page_url="http://127.0.0.1:$site_port/site/test.html?type=dhcp&agent=$agent_port&autostart=1&report=title&options=1%2B3%2B6&retry=1&timeo=3"
chromium_flags+=(--window-size=1000,900 --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")
start chromium timeout 120 chromium "${chromium_flags[@]}" --user-data-dir="$profile" "$page_url"
chromium_pid=$started
timeout 110 python3 "$here/page_result.py" "$profile" 100 >"$work/page.events" 2>&1 ||
  fail "page did not finish: $(cat "$work/page.events")"
shot="$artifacts/dhcp_page.png"
rm -f "$shot"
page_screenshot "$profile" "$shot" >"$work/screenshot.log" 2>&1 ||
  fail "no screenshot: $(cat "$work/screenshot.log")"
kill -TERM -- "-$chromium_pid" 2>/dev/null

events="$work/page.events"
value() { sed -n "s/^ws $1 //p" "$events" | head -n 1; }
[ "$(value banner)" = "Test complete" ] || fail "page shows '$(value banner)', not 'Test complete'"
repid=$(value repid)
[ "$repid" = 1000 ] || fail "page report id '$repid', the stand-in gave 1000"
[ "$(value channel)" = 02 ] || fail "report id on channel '$(value channel)'"
shape=$(value shape | tr ',' '\n' | grep -vx "104/01" | paste -sd, -)
[[ $shape == *"104/01 100,107/01,150/01,120/01" ]] || fail "message order: $shape"
result=$(value result)
[[ $result == "&ip=1&optreq=1+3+6&optrec="* ]] || fail "result text '$result'"
for code in 53 54 1 3 6; do
  [[ "+${result#*&optrec=}+" == *"+$code+"* ]] || fail "option $code not received: '$result'"
done
[[ $(value audit) =~ ^[0-9]+\ lines$ ]] || fail "no audit text on the page: '$(value audit)'"
grep -q "^ws error" "$events" && fail "page saw errors: $(grep "^ws error" "$events")"

reports="$work/standin/reports.jsonl"
count=$(wc -l <"$reports")
[ "$count" = 1 ] || fail "$count reports at the stand-in, expected 1"
python3 - "$reports" >"$work/report.check" 2>&1 <<'PY' ||
import json, sys
report = json.loads(open(sys.argv[1]).readline())
body = report["body"]
assert report["length_ok"], "report length"
assert "plugin=dhcp" in body and "&dhcp.offer=y&dhcp.optsreq=1%2B3%2B6&" in body, body[:400]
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
  echo "dhcp_page_test: $failures failures"
  exit 1
fi
echo "ok: page shows 'Test complete' with report id $repid; the stand-in has the report"
echo "dhcp_page_test: passed"
exit 0
