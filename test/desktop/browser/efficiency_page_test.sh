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

enter_own_netns LPA_PAGE_NETNS
page_begin efficiency_page_test
need_files "$bin/lpa-agent" "$bin/lpa-agent-console" "$bin/lpa-server"

read -r download_port upload_port < <(free_ports 2)
start_standin --download-port "$download_port" --upload-port "$upload_port" --xfer 100000000000
start_lpa_server --web-port 0 --download-port "$download_port" --upload-port "$upload_port"
start_page_agent
run_page -s efficiency_page \
  "http://127.0.0.1:$site_port/site/test.html?type=efficiency&agent=$agent_port&autostart=1&report=title&testtime=2000&numsockets=2"

check_page_basics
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

check_report_count 1
python3 - "$reports" "$bw" >"$work/report.check" 2>&1 <<'PY' ||
import json, re, sys
report = json.loads(open(sys.argv[1]).readline())
body = report["body"]
assert report["length_ok"], "report length"
assert "plugin=speed" in body, "not the plain speed report: %r" % body[:300]
assert "&sid=site&" in body, "not the page's report: %r" % body[:300]
PY
  fail "report: $(tail -n 1 "$work/report.check")"

page_end "page shows 'Test complete' with report id $repid; the stand-in has the report"
