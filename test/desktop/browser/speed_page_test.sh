#!/usr/bin/env bash
# The stand-in site's speed test page in a real browser: headless Chromium loads the page from the
# stand-in test server front, the page drives the desktop agent (lpa-agent, the windowed
# application) through a speed test in both directions against the stand-in and the project's
# TCP speed server, and must show a finished test with its report id; the stand-in must have the
# report. A screenshot of the finished page is kept in <build>/artifacts/speed_page.png.
# Usage: speed_page_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: speed_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
src=$(cd "${2:?usage: speed_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
here="$src/test/desktop/browser"
self="$here/speed_page_test.sh"
artifacts="$(dirname "$bin")/artifacts"
. "$here/lib.sh"

enter_own_netns LPA_SPEED_PAGE_NETNS
page_begin speed_page_test
need_files "$bin/lpa-agent" "$bin/lpa-agent-console" "$bin/lpa-server"
test_time=3000

# ---- The stand-in front; its configuration points the speed ports at the TCP speed server ----
# Its transfer limit is far beyond what loopback moves in the test time: each direction runs its
# full time, with live progress on the page.
read -r download_port upload_port < <(free_ports 2)
start_standin --download-port "$download_port" --upload-port "$upload_port" --xfer 100000000000

# ---- The project's TCP speed server, with the stand-in as its parent ----
start_lpa_server -l "speed.download tcp 127.0.0.1:$download_port" --web-port 0

# ---- The agent, then the browser runs the page ----
start_page_agent
run_page -s speed_page \
  "http://127.0.0.1:$site_port/?agent=$agent_port&autostart=1&report=title&testtime=$test_time"

# ---- What the page showed ----
check_page_basics
repid=$(value repid)
[[ $repid =~ ^[0-9]+$ ]] || fail "page has no report id: '$repid'"
[ "$(value detail)" = "Report id $repid" ] || fail "page detail is '$(value detail)'"
# Message order, the live progress messages left out (they may come between any two).
shape=$(value shape | tr ',' '\n' | grep -vx "104/01" | paste -sd, -)
tail_expected="104/01 100,107/01 init,101/01,104/01 100,107/01,150/01,120/01"
[[ $shape == *",101/00,$tail_expected" ]] ||
  fail "message order: $shape (expected it to end in 101/00,$tail_expected)"
value shape | tr ',' '\n' | grep -qx "104/01" || fail "no live progress message"
for d in d u; do
  result=$(sed -n "s/^ws result $d //p" "$events")
  [[ $result == "&dir=$d&bw="* ]] || fail "direction $d: result text '$result'"
  bw=$(sed -n 's/.*&bw=\([0-9]*\)&.*/\1/p' <<<"$result")
  [ -n "$bw" ] && [ "$bw" -gt 0 ] || fail "direction $d: no speed in '$result'"
  [[ $result == *"&type=socket"* ]] || fail "direction $d: not a socket test: '$result'"
done

# ---- The report at the stand-in ----
check_report_count 1
bw_d=$(sed -n 's/^ws result d &dir=d&bw=\([0-9]*\)&.*/\1/p' "$events")
bw_u=$(sed -n 's/^ws result u &dir=u&bw=\([0-9]*\)&.*/\1/p' "$events")
python3 - "$reports" "$repid" "$bw_d" "$bw_u" >"$work/report.check" 2>&1 <<'EOF' ||
import json, re, sys
report = json.loads(open(sys.argv[1]).readline())
body = report["body"]
assert report["length_ok"], "report length: %r" % {k: report[k] for k in report if k != "body"}
assert "&sid=site&" in body, "not the page's report: %r" % body[:300]
# The speeds the page showed are the speeds reported (kbps; a scaled value has "000" appended).
for key, shown in (("dspeed", sys.argv[3]), ("uspeed", sys.argv[4])):
    found = re.search(r"&dvk\.%s=(\d+)&" % key, body)
    assert found and found.group(1) in (shown, shown + "000"), "dvk.%s %s, the page showed %s" % (
        key, found.group(1) if found else "missing", shown)
# The stand-in answers the first report with its first report id (1000 unless told otherwise).
assert sys.argv[2] == "1000", "page shows report id %s, the stand-in gave 1000" % sys.argv[2]
EOF
  fail "report: $(tail -n 1 "$work/report.check")"

page_end "page shows 'Test complete' with report id $repid; the stand-in has the report"
