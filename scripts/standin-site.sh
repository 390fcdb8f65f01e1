#!/usr/bin/env bash
# Starts the stand-in test site on loopback: the stand-in test server front (configuration, ticket,
# report, and the test page) and the project's servers (lpa-server: TCP speed, UDP capacity)
# behind it, then prints the page's addresses (speed test, and the UDP capacity test). Open it in a browser next to a running agent (scripts/run-agent.sh) and press
# "Start test". Ctrl-C stops everything.
# Usage: scripts/standin-site.sh [--port N] [--agent-port N] [--state DIR]
#   --port        the stand-in's HTTP port (default 8000; 0 takes a free one)
#   --agent-port  the agent's WebSocket port the page connects to (default 32658)
#   --state       keep the stand-in's files (requests.log, reports) in DIR instead of a temp dir
set -euo pipefail
cd "$(dirname "$0")/.."

port=8000
agent_port=32658
state=
while [ $# -gt 0 ]; do
  case $1 in
    --port) port=${2:?--port needs a number}; shift 2 ;;
    --agent-port) agent_port=${2:?--agent-port needs a number}; shift 2 ;;
    --state) state=${2:?--state needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
done
for n in "$port" "$agent_port"; do
  [[ $n =~ ^[0-9]{1,5}$ ]] && [ "$n" -le 65535 ] || { echo "not a port: $n" >&2; exit 2; }
done

source scripts/build-lock.sh
bash scripts/deps.sh --run-only
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }
locked_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLPA_TESTS=OFF -- --target lpa-server

made_state=
if [ -z "$state" ]; then
  state=$(mktemp -d /tmp/lpa-standin-site.XXXXXX)
  made_state=1
fi
mkdir -p "$state"
pids=()
stopping=
cleanup() {
  [ -n "$stopping" ] && return
  stopping=1
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  local reports
  reports=$(wc -l <"$state/reports.jsonl" 2>/dev/null || echo 0)
  echo
  echo "stand-in site stopped ($reports reports received)"
  [ -n "$made_state" ] && rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# wait_for_line FILE PATTERN: up to 15 s for a line matching PATTERN; prints it.
wait_for_line() {
  local line
  for _ in $(seq 150); do
    line=$(grep -m 1 -E -- "$2" "$1" 2>/dev/null || true)
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.1
  done
  return 1
}

# Free loopback ports for the speed server's download and upload listeners, the UDP capacity
# server and the VoIP (upstream, downstream) and SIP servers, announced to the agent by the
# stand-in's configuration ("vqs.download.port", "vqs.upload.port", "capacity.port", "voip.port",
# "voip.uploadport", "voip.sipport").
read -r download_port upload_port capacity_port voip_port voip_upload_port sip_port < <(python3 - <<'EOF'
import socket
held = []
for _ in range(6):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
)

# A transfer limit far beyond what loopback moves in a test, so that every test runs its full time.
python3 -u test/peers/standin_server.py --state "$state" --bind 127.0.0.1 --port "$port" \
  --lifetime 604800 --download-port "$download_port" --upload-port "$upload_port" \
  --xfer 100000000000 --capacity-port "$capacity_port" --capacity-maxbw 12500000 \
  --voip-port "$voip_port" --voip-uploadport "$voip_upload_port" --sip-port "$sip_port" \
  >"$state/standin.out" 2>"$state/standin.err" </dev/null &
pids+=($!)
if ! line=$(wait_for_line "$state/standin.out" '^PORT [0-9]+$'); then
  echo "the stand-in did not start:" >&2
  cat "$state/standin.err" >&2
  exit 1
fi
site_port=${line#PORT }

# Firewall page: one TCP and one UDP port that lpa-server's firewall responder keeps open.
read -r fw_tcp fw_udp < <(python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
fw_page="http://127.0.0.1:$site_port/site/firewall.html?agent=$agent_port&ports=$fw_tcp/$fw_tcp/tcp/1/1000/no%2B$fw_udp/$fw_udp/udp/1/1000/no"

build/bin/lpa-server --parent "127.0.0.1:$site_port" --address 127.0.0.1 --web-port 0 \
  --open-ports "tcp:$fw_tcp,udp:$fw_udp" \
  >"$state/server.out" 2>"$state/server.err" </dev/null &
pids+=($!)
if ! wait_for_line "$state/server.out" '^READY$' >/dev/null; then
  echo "lpa-server did not start:" >&2
  cat "$state/server.err" >&2
  exit 1
fi

cat <<EOF

Stand-in site running on loopback:
  page              http://127.0.0.1:$site_port/?agent=$agent_port
  firewall page     $fw_page
  capacity page     http://127.0.0.1:$site_port/?agent=$agent_port&test=capacity
  VoIP test page    http://127.0.0.1:$site_port/?agent=$agent_port&test=voip
  test server       127.0.0.1:$site_port (configuration, ticket, report)
  TCP speed server  download 127.0.0.1:$download_port, upload 127.0.0.1:$upload_port
  capacity server   UDP 127.0.0.1:$capacity_port
  VoIP servers      upstream udp 127.0.0.1:$voip_port, downstream udp 127.0.0.1:$voip_upload_port
  SIP servers       tcp and udp 127.0.0.1:$sip_port
  reports           $state/reports.jsonl

Start the agent in another terminal (scripts/run-agent.sh), open the page and press "Start test".
Press Ctrl-C to stop.
EOF

# Runs until Ctrl-C, or until one of the two servers ends.
while kill -0 "${pids[0]}" 2>/dev/null && kill -0 "${pids[1]}" 2>/dev/null; do
  sleep 1
done
echo "a server ended; stopping" >&2
exit 1
