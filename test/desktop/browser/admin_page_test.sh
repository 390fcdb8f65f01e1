#!/usr/bin/env bash
# The administration pages of lpa-server in a real browser: until a password is set the pages
# answer 403 naming `lpa-server --set-admin-password`; the command sets it beside the running
# server; headless Chromium, driven through its DevTools protocol,
# logs in, changes the agent name and the TCP MTU, sees them on the pages and in the saved
# lumoprobe.cfg, and logs out, after which the protected pages ask again. Pages of two other
# origins (http://evil.test:<port> through a host-resolver rule, and 127.0.0.1 on another port)
# submit a form to the server page on load: both get 403 and change nothing. A screenshot is
# kept in <build>/artifacts/admin_page.png.
# Usage: admin_page_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: admin_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
src=$(cd "${2:?usage: admin_page_test.sh <build>/bin <source dir>}" && pwd) || exit 1
here="$src/test/desktop/browser"
artifacts="$(dirname "$bin")/artifacts"
. "$here/lib.sh"

lib_begin admin_page_test
server="$bin/lpa-server"
[ -x "$server" ] || { echo "FAIL: $server missing"; exit 1; }
config="$work/config"
mkdir -p "$config" "$work/standin" "$work/attack" "$artifacts"
# A blank in the password: the page's form encodes it as '+'.
password="open sesame 42"
# Markup in a cached file's name: the help page must show it as text.
cached_name="tool<i>x</i>.txt"

# ---- The stand-in as parent, then lpa-server ----
# Free speed ports: lpa-server opens them, beside whatever else runs.
read -r download_port upload_port < <(free_ports 2)
start standin timeout 150 python3 -u "$src/test/peers/standin_server.py" --state "$work/standin" \
  --bind 127.0.0.1 --port 0 --lifetime 140 --download-port "$download_port" --upload-port "$upload_port" \
  --sat-file "$cached_name=hello"
wait_for_text "$work/standin.out" "PORT " 15 ||
  { echo "FAIL: stand-in did not start: $(cat "$work/standin.err")"; exit 1; }
parent_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/standin.out" | head -n 1)
start server timeout 150 "$server" --parent "127.0.0.1:$parent_port" --address 127.0.0.1 \
  --web-port 0 --config-dir "$config"
wait_for_text "$work/server.out" "READY" 20 ||
  { echo "FAIL: lpa-server did not start: $(cat "$work/server.out" "$work/server.err")"; exit 1; }
web_port=$(sed -n 's/^WEB \([0-9]*\)$/\1/p' "$work/server.out" | head -n 1)
[ -n "$web_port" ] || { echo "FAIL: no WEB line from lpa-server"; exit 1; }

# ---- Until a password is set, the pages answer 403 naming the command ----
python3 - "$web_port" >"$work/nopassword.log" 2>&1 <<'EOF' ||
import sys, urllib.error, urllib.request
try:
    urllib.request.urlopen("http://127.0.0.1:%s/tallyrun/config/server" % sys.argv[1], timeout=10)
    sys.exit("answered without a password")
except urllib.error.HTTPError as e:
    body = e.read(65536).decode("latin-1")
    assert e.code == 403 and "lpa-server --set-admin-password" in body, (e.code, body[:300])
EOF
  fail "before the password: $(tail -n 1 "$work/nopassword.log")"

# ---- The password, set by the command (read twice from standard input) beside the running
# server, which takes it at once ----
printf '%s\n%s\n' "$password" "$password" |
  timeout 60 "$server" --set-admin-password --config-dir "$config" >"$work/setpw.out" 2>&1 ||
  { echo "FAIL: --set-admin-password: $(cat "$work/setpw.out")"; exit 1; }
[ "$(stat -c %a "$config/admin-credential" 2>/dev/null)" = 600 ] ||
  fail "admin-credential is not there with mode 600"
grep -qF "$password" "$config/admin-credential" && fail "admin-credential holds the password in clear"

# ---- The other origins' page: a form to the server page, submitted on load ----
cat >"$work/attack/attack.html" <<EOF
<html><body><form id="f" method="post" action="http://127.0.0.1:$web_port/tallyrun/config/server">
<input name="agentname" value="EVIL"><input name="tcpmtu" value="600">
<input name="formtoken" value="00000000000000000000000000000000"></form>
<script>document.getElementById("f").submit();</script></body></html>
EOF
start attack timeout 150 python3 -u -c '
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()' "$work/attack"
wait_for_text "$work/attack.out" "PORT " 10 || { echo "FAIL: page server did not start"; exit 1; }
attack_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/attack.out" | head -n 1)

# ---- The browser ----
profile="$work/profile"
chromium_flags+=(--window-size=1000,900
  # evil.test is this machine; every other name fails: nothing leaves it.
  --host-resolver-rules="MAP evil.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")
start chromium timeout 120 chromium "${chromium_flags[@]}" --user-data-dir="$profile" about:blank
shot="$artifacts/admin_page.png"
rm -f "$shot"
timeout 100 python3 "$here/admin_page.py" "$profile" "$web_port" "$attack_port" "$config" \
  "$password" "$shot" "$cached_name" >"$work/page.log" 2>&1 || fail "browser steps: $(tail -n 5 "$work/page.log")"
cat "$work/page.log"
if [ -s "$shot" ] && [ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; then
  echo "screenshot: $shot"
else
  fail "screenshot $shot is not a PNG"
fi

# ---- The password never reaches the log or the configuration file ----
grep -qF "$password" "$work/server.out" "$work/server.err" && fail "the password is in lpa-server's output"
grep -qaF "$password" "$config/lumoprobe.cfg" && fail "the password is in lumoprobe.cfg"
grep -q "Sanitizer" "$work/server.err" && fail "sanitizer report: $(head -c 2000 "$work/server.err")"

if [ "$failures" -ne 0 ]; then
  echo "--- lpa-server"
  tail -n 30 "$work/server.out" "$work/server.err"
  echo "admin_page_test: $failures failures"
  exit 1
fi
echo "admin_page_test: passed"
exit 0
