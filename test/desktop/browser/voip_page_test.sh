#!/usr/bin/env bash
# The stand-in site's page running the VoIP test in a real browser: headless Chromium loads the
# page ("test=voip") from the stand-in test server front, the page drives the desktop agent through
# a VoIP test (streams both ways, SIP ALG probe) against the project's VoIP and SIP servers
# (lpa-server), and must show a finished test with its report id; the stand-in must have the
# "voip" report. A screenshot is kept in <build>/artifacts/voip_page.png.
# Usage: voip_page_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: voip_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
src=$(cd "${2:?usage: voip_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
here="$src/test/desktop/browser"
self="$here/voip_page_test.sh"
artifacts="$(dirname "$bin")/artifacts"
. "$here/lib.sh"

enter_own_netns LPA_VOIP_PAGE_NETNS
page_begin voip_page_test
need_files "$bin/lpa-agent" "$bin/lpa-agent-console" "$bin/lpa-server"
seconds=4

# ---- The stand-in front; its configuration points the VoIP and SIP ports at lpa-server ----
read -r voip_port upload_port sip_port < <(free_ports 3)
start_standin --voip-port "$voip_port" --voip-uploadport "$upload_port" --sip-port "$sip_port"

# ---- The project's servers, with the stand-in as their parent (the speed ones on any port) ----
start_lpa_server -l "voip.upstream udp 127.0.0.1:$voip_port" -l "sip.udp udp 127.0.0.1:$sip_port" \
  --download-port 0 --upload-port 0

# ---- The agent, then the browser runs the page ----
start_page_agent
run_page -s voip_page \
  "http://127.0.0.1:$site_port/?agent=$agent_port&autostart=1&report=title&test=voip&seconds=$seconds"

# ---- What the page showed ----
check_banner
repid=$(value repid)
[ "$repid" = 1000 ] || fail "page shows report id '$repid', the stand-in gave 1000"
shape=$(value shape | tr ',' '\n' | grep -vx "104/01" | paste -sd, -)
[[ $shape == *"104/01 100,106/01,107/01,150/01,120/01" ]] || fail "message order: $shape"
result=$(value "result v")
for want in "&uploss=0.0&" "&dwloss=0.0&" "&alg=N&"; do
  [[ $result == *"$want"* ]] || fail "result '$result' lacks $want"
done
[[ $result == *"&reg="[0-9]* ]] || fail "no SIP REGISTER time in '$result'"
check_page_errors

# ---- The report at the stand-in ----
check_report_count 1
python3 - "$reports" >"$work/report.check" 2>&1 <<'EOF' ||
import json, sys
report = json.loads(open(sys.argv[1]).readline())
body = report["body"]
assert report["length_ok"], "report length"
assert "plugin=voip" in body and "&sid=site&" in body, "not the page's voip report: %r" % body[:300]
for key in ("&voip.loss=0.00&", "&voip.dloss=0.00&", "&voip.sipalgfw=N", "&detail.dloss="):
    assert key in body, "report lacks %s" % key
EOF
  fail "report: $(tail -n 1 "$work/report.check")"

page_end "page shows 'Test complete' with report id $repid; the stand-in has the voip report"
