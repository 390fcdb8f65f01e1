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

bash scripts/deps.sh --run-only
mkdir -p build
# One build at a time in the shared folder.
(
  flock 9
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLPA_TESTS=OFF >/dev/null
  cmake --build build --target lpa-server
) 9>build/.build.lock

standin_pid=
server_pid=
state=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; fi
  if [ -n "$state" ]; then rm -rf "$state"; fi
}
trap cleanup EXIT

if [ -z "$parent" ]; then
  command -v python3 >/dev/null || { echo "python3 is needed for the stand-in parent" >&2; exit 1; }
  state=$(mktemp -d /tmp/lpa-run-server.XXXXXX)
  python3 -u test/peers/standin_server.py --state "$state" --port 0 --lifetime 86400 >"$state/out" 2>"$state/err" &
  standin_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^PORT ' "$state/out" 2>/dev/null && break
    sleep 0.1
  done
  port=$(sed -n 's/^PORT //p' "$state/out" | head -1)
  [ -n "$port" ] || { echo "the stand-in parent did not start" >&2; cat "$state/err" >&2; exit 1; }
  parent=127.0.0.1:$port
  echo "parent: stand-in at $parent"
fi

have_web_port=
for a in "${args[@]+"${args[@]}"}"; do [ "$a" = --web-port ] && have_web_port=1; done
[ -n "$have_web_port" ] || args+=(--web-port 8088)
# In the background so that Ctrl-C and SIGTERM reach it through the trap, and the stand-in goes too.
build/bin/lpa-server --parent "$parent" "${args[@]}" &
server_pid=$!
trap 'exit 130' INT
trap 'exit 143' TERM
wait "$server_pid"
status=$?
server_pid=
exit "$status"
