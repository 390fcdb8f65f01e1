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

enter_own_netns LPA_CAPACITY_PAGE_NETNS
page_begin capacity_page_test
need_files "$bin/lpa-agent" "$bin/lpa-agent-console" "$bin/lpa-server"

# ---- The stand-in front; its configuration points the capacity port at lpa-server ----
read -r download_port upload_port capacity_port < <(free_ports 3)
start_standin --download-port "$download_port" --upload-port "$upload_port" \
  --capacity-port "$capacity_port" --capacity-maxbw 12500000

# ---- The engine's servers (lpa-server), with the stand-in as their parent ----
start_lpa_server -l "capacity.port udp 127.0.0.1:$capacity_port" --web-port 0

# ---- The agent, then the browser runs the page ----
start_page_agent
run_page -s capacity_page \
  "http://127.0.0.1:$site_port/?agent=$agent_port&autostart=1&report=title&test=capacity&capkbs=250"

# ---- What the page showed ----
check_page_basics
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

# ---- The report at the stand-in ----
check_report_count 1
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

page_end "page shows 'Test complete' with report id $repid; the stand-in has the report"
