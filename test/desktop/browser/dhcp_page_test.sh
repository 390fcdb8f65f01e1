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

own_netns=1  # the client namespace made above
page_begin dhcp_page_test
need_files "$bin/lpa-agent"
start_standin
start_page_agent
window_size=1000,900
run_page -s dhcp_page \
  "http://127.0.0.1:$site_port/site/test.html?type=dhcp&agent=$agent_port&autostart=1&report=title&options=1%2B3%2B6&retry=1&timeo=3"

check_banner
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
check_audit_text
check_page_errors

check_report_count 1
python3 - "$reports" >"$work/report.check" 2>&1 <<'PY' ||
import json, sys
report = json.loads(open(sys.argv[1]).readline())
body = report["body"]
assert report["length_ok"], "report length"
assert "plugin=dhcp" in body and "&dhcp.offer=y&dhcp.optsreq=1%2B3%2B6&" in body, body[:400]
assert "&sid=site&" in body, "not the page's report: %r" % body[:300]
PY
  fail "report: $(tail -n 1 "$work/report.check")"

page_end "page shows 'Test complete' with report id $repid; the stand-in has the report"
