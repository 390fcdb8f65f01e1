#!/usr/bin/env bash
# The stand-in site's route test page in a real browser, on a router chain: client - r1 - r2 -
# r3 - r4 - server in network namespaces (r2 sends no Time Exceeded). The stand-in test server
# front and lpa-server's route server run in the server namespace; lpa-agent (the windowed
# application) and headless Chromium in the client namespace. The page runs both directions
# (the server traces back to the agent, then the agent traces to the server) and must show the
# chain's hops each way and two report ids; the stand-in must have both reports.
# Usage: route_page_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: route_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
src=$(cd "${2:?usage: route_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
here="$src/test/desktop/browser"
. "$here/lib.sh"
test_name=route_page_test

if [ "$(id -u)" -ne 0 ]; then
  echo "route_page_test: skipped (needs root: namespaces and ICMP)"
  exit 0
fi
export PATH="$PATH:/usr/sbin:/sbin"
for tool in ip nft sysctl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "route_page_test: skipped (no $tool)"; exit 0; }
done
page_begin route_page_test
need_files "$bin/lpa-agent" "$bin/lpa-server"

# ---- The chain (the same layout as test/netns/netns.h's RouterChain) ----
tag="lpa-t$$c9"
nodes=("${tag}cl" "${tag}r1" "${tag}r2" "${tag}r3" "${tag}r4" "${tag}sv")
chain_down() {
  local n
  for n in "${nodes[@]}"; do ip netns del "$n" 2>/dev/null; done
}
trap 'cleanup; chain_down' EXIT
in_ns() { local k=$1; shift; ip netns exec "${nodes[$k]}" "$@"; }
chain_up() {
  local k link
  for k in 0 1 2 3 4 5; do
    ip netns add "${nodes[$k]}" && in_ns "$k" ip link set lo up || return 1
  done
  for link in 1 2 3 4 5; do
    local left="lp$(($$ % 100000))l$link" right="lp$(($$ % 100000))r$link"
    ip link add "$left" netns "${nodes[$((link - 1))]}" type veth peer name "$right" netns "${nodes[$link]}" &&
      in_ns $((link - 1)) ip addr add "10.240.$link.1/24" dev "$left" &&
      in_ns "$link" ip addr add "10.240.$link.2/24" dev "$right" &&
      in_ns $((link - 1)) ip link set "$left" up && in_ns "$link" ip link set "$right" up || return 1
  done
  for k in 1 2 3 4; do
    in_ns "$k" sysctl -q -w net.ipv4.ip_forward=1 && in_ns "$k" sysctl -q -w net.ipv4.icmp_ratelimit=0 &&
      in_ns "$k" ip route add default via "10.240.$((k + 1)).2" || return 1
    local j
    for ((j = 1; j < k; j++)); do in_ns "$k" ip route add "10.240.$j.0/24" via "10.240.$k.1" || return 1; done
  done
  in_ns 0 ip route add default via 10.240.1.2 && in_ns 5 ip route add default via 10.240.5.1 &&
    in_ns 5 sysctl -q -w net.ipv4.icmp_ratelimit=0 &&
    in_ns 2 nft add table inet lpa_chain &&
    in_ns 2 nft "add chain inet lpa_chain out { type filter hook output priority 0 ; }" &&
    in_ns 2 nft add rule inet lpa_chain out icmp type time-exceeded drop
}
chain_up || { echo "FAIL: the router chain could not be made"; exit 1; }
server=10.240.5.2
host=$server
own_netns=1  # the client namespace has its own 32658

# ---- The server side: the stand-in front (its trace answer is a redirect to the route server)
# and lpa-server with the route server on port 8090, both in the server namespace ----
start_standin -n "${nodes[5]}" --trace-redirect "$server:8090" --download-port "" --upload-port ""
start_lpa_server -n "${nodes[5]}" -l "route.http tcp $server:8090" \
  --web-port 0 --download-port 0 --upload-port 0 --route-port 8090

# ---- The agent in the client namespace, and the browser there too ----
start_page_agent -n "${nodes[0]}" LPA_ALLOWED_ORIGINS="http://$server:$site_port"
# The page comes from the chain's server address and talks to the agent on 127.0.0.1.
run_page -n "${nodes[0]}" \
  "http://$server:$site_port/site/route.html?agent=32658&autostart=1&report=title&pph=3&nodetimeout=1000" \
  --disable-features=BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults

# ---- What the page showed ----
[ "$(value banner)" = "Test complete" ] || fail "page shows '$(value banner)': $(value detail)"
[ "$(value repids)" = "1000,1001" ] || fail "report ids '$(value repids)', expected 1000,1001"
[ "$(value 'hops from')" = "10.240.5.1,10.240.4.1,,10.240.2.1,10.240.1.1" ] ||
  fail "hops from the server: '$(value 'hops from')'"
[ "$(value 'hops to')" = "10.240.1.2,,10.240.3.2,10.240.4.2,10.240.5.2" ] ||
  fail "hops to the server: '$(value 'hops to')'"
[[ $(value 'names from') == hop-10-240-5-1.standin,* ]] || fail "names from the server: '$(value 'names from')'"
[[ $(value 'names to') == hop-10-240-1-2.standin,* ]] || fail "names to the server: '$(value 'names to')'"
live=$(value live)
[[ $live =~ ^[0-9]+$ ]] && [ "$live" -gt 0 ] || fail "no live hop data on the page"
shape=$(value shape)
[[ $shape == *"107 from"*"120"*"107 to"*"120" ]] || fail "message order: $shape"
check_page_errors

# ---- The reports at the stand-in ----
check_report_count 2
python3 - "$reports" >"$work/report.check" 2>&1 <<'EOF' ||
import json, sys, urllib.parse
reports = [json.loads(line) for line in open(sys.argv[1])]
for r in reports:
    assert r["length_ok"], "report length"
keys = [dict(urllib.parse.parse_qsl(r["body"], keep_blank_values=True)) for r in reports]
assert keys[0]["route.ipto"] == "10.240.1.1", keys[0]["route.ipto"]
assert keys[0]["detail.ips"] == "10.240.5.1,10.240.4.1,?,10.240.2.1,10.240.1.1,", keys[0]["detail.ips"]
assert keys[1]["route.ipto"] == "10.240.5.2", keys[1]["route.ipto"]
assert keys[1]["detail.ips"] == "10.240.1.2,?,10.240.3.2,10.240.4.2,10.240.5.2,", keys[1]["detail.ips"]
EOF
  fail "reports: $(tail -n 1 "$work/report.check")"

page_end "both directions with the chain's hops and report ids $(value repids)"
