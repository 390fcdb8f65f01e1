#!/usr/bin/env bash
# Builds lpa-server (release with debug info) and runs it as a satellite test server: the engine
# web server on --web-port (default 8088 here) and the test servers the parent's satellite
# configuration names. Without --parent the stand-in test server (test/peers/standin_server.py)
# is started on loopback as the parent. Extra arguments go to lpa-server. Ctrl-C stops it.
# Usage: scripts/run-server.sh [--parent HOST:PORT] [lpa-server options]
set -euo pipefail
cd "$(dirname "$0")/.."

parent=
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --parent) parent=${2:?--parent needs HOST:PORT}; shift 2 ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) args+=("$1"); shift ;;
  esac
done

source scripts/run-common.sh
build_lpa_server

standin_pid=
child_pid=
state=
trap cleanup_run EXIT

if [ -z "$parent" ]; then
  state=$(mktemp -d /tmp/lpa-run-server.XXXXXX)
  start_standin "$state"
  parent=127.0.0.1:$standin_port
  echo "parent: stand-in at $parent"
fi

have_web_port=
for a in "${args[@]+"${args[@]}"}"; do [ "$a" = --web-port ] && have_web_port=1; done
[ -n "$have_web_port" ] || args+=(--web-port 8088)
run_foreground build/bin/lpa-server --parent "$parent" "${args[@]}"
