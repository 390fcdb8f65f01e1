#!/usr/bin/env bash
# The SIP servers against an independent SIP client: Debian's baresip registers over UDP and over
# TCP with lpa-server's SIP servers (REGISTER, 407 challenge, REGISTER with its digest, 200), and
# its call gets 100 Trying and 180 Ringing (the 200 carries no To tag, so baresip drops the call).
# Everything runs on 127.0.0.1.
# Usage: sip_baresip_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: sip_baresip_test.sh <build>/bin <source dir>}" && pwd) || exit 1
src=$(cd "${2:?usage: sip_baresip_test.sh <build>/bin <source dir>}" && pwd) || exit 1
if ! command -v baresip >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive timeout 180 apt-get install -y -qq --no-install-recommends baresip >/dev/null 2>&1
  fi
  command -v baresip >/dev/null 2>&1 || { echo "sip_baresip_test: skipped (baresip cannot be installed)"; exit 0; }
fi
work=$(mktemp -d /tmp/lpa-sip-baresip.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
wait_for() {  # FILE PATTERN SECONDS
  for _ in $(seq $(($3 * 10))); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

timeout 120 python3 -u "$src/test/peers/standin_server.py" --state "$work/standin" --port 0 \
  --lifetime 110 --voip-port 0 --voip-uploadport 0 --sip-port 0 >"$work/standin.out" 2>&1 &
pids+=($!)
wait_for "$work/standin.out" "^PORT " 15 || { echo "FAIL: stand-in did not start"; exit 1; }
site=$(sed -n 's/^PORT //p' "$work/standin.out" | head -n 1)
timeout 110 "$bin/lpa-server" --parent "127.0.0.1:$site" --web-port 0 --download-port 0 --upload-port 0 \
  --voip-port 0 --voip-upload-port 0 --sip-port 0 >"$work/server.out" 2>&1 &
pids+=($!)
wait_for "$work/server.out" "^READY" 15 || { echo "FAIL: lpa-server did not start: $(cat "$work/server.out")"; exit 1; }
sip=$(sed -n 's/^LISTEN sip.udp udp 127.0.0.1://p' "$work/server.out")
[ -n "$sip" ] || { echo "FAIL: no SIP port"; exit 1; }

for transport in udp tcp; do
  dir="$work/baresip-$transport"
  mkdir -p "$dir"
  cat >"$dir/config" <<EOF
poll_method epoll
sip_listen 127.0.0.1:0
module_path /usr/lib/baresip/modules
module g711.so
module_app account.so
module_app menu.so
audio_player aufile,/dev/null
audio_source aufile,/dev/null
EOF
  echo "<sip:test@127.0.0.1:$sip;transport=$transport>;auth_pass=abcdefgh;regint=60" >"$dir/accounts"
  timeout 20 baresip -f "$dir" -t 6 -e "/dial sip:test@127.0.0.1:$sip;transport=$transport" \
    >"$dir/out" 2>&1 </dev/null
  grep -q "{0/$(tr a-z A-Z <<<"$transport")/v4} 200 OK .*\[1 binding\]" "$dir/out" ||
    fail "$transport: baresip did not register: $(tail -n 5 "$dir/out")"
  grep -q "SIP Progress: 100 Trying" "$dir/out" || fail "$transport: no 100 Trying"
  grep -q "SIP Progress: 180 Ringing" "$dir/out" || fail "$transport: no 180 Ringing"
done

if [ "$failures" -ne 0 ]; then
  echo "sip_baresip_test: $failures failures"
  exit 1
fi
echo "sip_baresip_test: passed (baresip registered over udp and tcp; calls rang)"
exit 0
