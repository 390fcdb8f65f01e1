#!/usr/bin/env bash
# Builds lpa-server (release with debug info) and runs the long-lived remote agent in the
# foreground, its log on standard output. With --settings FILE (or an existing
# /etc/lpa/remote-agent.conf) it is managed by the parent server that file names. Otherwise a
# stand-in managing server (test/peers/standin_server.py) is started on loopback with one task
# (an actions-only report every 15 s) and the agent's state goes to a temporary folder.
# Usage: scripts/run-remote-agent.sh [--settings FILE]      Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

settings=
while [ $# -gt 0 ]; do
  case $1 in
    --settings) settings=${2:?--settings needs FILE}; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [ -z "$settings" ] && [ -f /etc/lpa/remote-agent.conf ]; then settings=/etc/lpa/remote-agent.conf; fi

bash scripts/deps.sh --run-only
mkdir -p build
(
  flock 9
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLPA_TESTS=OFF >/dev/null
  cmake --build build --target lpa-server
) 9>build/.build.lock

standin_pid=
agent_pid=
state=
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; fi
  if [ -n "$state" ]; then rm -rf "$state"; fi
}
trap cleanup EXIT

if [ -z "$settings" ]; then
  command -v python3 >/dev/null || { echo "python3 is needed for the stand-in managing server" >&2; exit 1; }
  state=$(mktemp -d /tmp/lpa-run-remote-agent.XXXXXX)
  mkdir -m 700 "$state/standin" "$state/agent"
  printf 'status=authgranted\r\njqnid=J1\r\njqnname=demo\r\n' >"$state/auth.txt"
  : >"$state/tasks.txt"
  python3 -u test/peers/standin_server.py --state "$state/standin" --port 0 --lifetime 86400 \
    --version 8.1a --auth-file "$state/auth.txt" --tasks-file "$state/tasks.txt" \
    --jqnpass 516B9783FCA517EECBD1D064DA2D165310B19759 \
    >"$state/out" 2>"$state/err" &
  standin_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^PORT ' "$state/out" 2>/dev/null && break
    sleep 0.1
  done
  port=$(sed -n 's/^PORT //p' "$state/out" | head -1)
  [ -n "$port" ] || { echo "the stand-in managing server did not start" >&2; cat "$state/err" >&2; exit 1; }
  # The task's password is "p" (cA==); the managing server hands out its SHA-1 above.
  printf '0|15|A1|1|127.0.0.1:%s|cA==|15000|1|**testserver|N|-|0|-|-|swoa=|swob=|-|actions|Y|actiontext=hello\n' \
    "$port" >"$state/tasks.txt"
  settings=$state/agent.conf
  printf 'parent = 127.0.0.1:%s\nstate_dir = %s/agent\n' "$port" "$state" >"$settings"
  chmod 600 "$settings"
  echo "managing server: stand-in at 127.0.0.1:$port (reports kept in $state/standin)"
fi

build/bin/lpa-server --remote-agent --settings "$settings" --echo &
agent_pid=$!
trap 'exit 130' INT
trap 'exit 143' TERM
wait "$agent_pid"
status=$?
agent_pid=
exit "$status"
