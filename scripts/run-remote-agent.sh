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

source scripts/run-common.sh
build_lpa_server

standin_pid=
child_pid=
state=
trap cleanup_run EXIT

if [ -z "$settings" ]; then
  state=$(mktemp -d /tmp/lpa-run-remote-agent.XXXXXX)
  mkdir -m 700 "$state/agent"
  printf 'status=authgranted\r\njqnid=J1\r\njqnname=demo\r\n' >"$state/auth.txt"
  : >"$state/tasks.txt"
  start_standin "$state" --version 8.1a --auth-file "$state/auth.txt" --tasks-file "$state/tasks.txt" \
    --jqnpass 516B9783FCA517EECBD1D064DA2D165310B19759
  port=$standin_port
  # The task's password is "p" (cA==); the managing server hands out its SHA-1 above.
  printf '0|15|A1|1|127.0.0.1:%s|cA==|15000|1|**testserver|N|-|0|-|-|swoa=|swob=|-|actions|Y|actiontext=hello\n' \
    "$port" >"$state/tasks.txt"
  settings=$state/agent.conf
  printf 'parent = 127.0.0.1:%s\nstate_dir = %s/agent\n' "$port" "$state" >"$settings"
  chmod 600 "$settings"
  echo "managing server: stand-in at 127.0.0.1:$port (reports kept in $state/standin)"
fi

run_foreground build/bin/lpa-server --remote-agent --settings "$settings" --echo
