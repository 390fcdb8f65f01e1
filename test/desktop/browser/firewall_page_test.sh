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

enter_own_netns LPA_FIREWALL_PAGE_NETNS
page_begin firewall_page_test
need_files "$bin/lpa-agent" "$bin/lpa-agent-console" "$bin/lpa-server"

# ---- The stand-in front (configuration, open-port answers, reports) ----
read -r download_port upload_port tcp_a tcp_b tcp_closed udp_open udp_closed < <(free_ports 7)
start_standin --download-port "$download_port" --upload-port "$upload_port"

# ---- lpa-server with the responder's ports kept open ----
start_lpa_server -l "firewall.open udp 127.0.0.1:$udp_open" --web-port 0 \
  --open-ports "tcp:$tcp_a,tcp:$tcp_b,udp:$udp_open"

# ---- The agent, then the browser runs the page ----
start_page_agent
ports="$tcp_a/$tcp_a/tcp/1/1000/no+$tcp_b/$tcp_b/tcp/2/1000/no+$tcp_closed/$tcp_closed/tcp/1/1000/no"
ports+="+$udp_open/$udp_open/udp/2/1000/no+$udp_closed/$udp_closed/udp/1/1000/no"
run_page -s firewall_page \
  "http://127.0.0.1:$site_port/site/firewall.html?agent=$agent_port&autostart=1&report=title&ports=$ports"

# ---- What the page showed ----
check_page_basics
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

# ---- The reports at the stand-in: one per block, in order ----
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

page_end "page shows the open and blocked ports with report id $repid; the stand-in has 5 reports"
