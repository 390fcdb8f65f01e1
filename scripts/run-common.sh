# Sourced by the scripts that build and run lpa-server in the foreground.

# Installs what running needs and builds lpa-server (release with debug info) in build/, one
# build at a time in that folder.
build_lpa_server() {
  bash scripts/deps.sh --run-only
  mkdir -p build
  (
    flock 9
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLPA_TESTS=OFF >/dev/null
    cmake --build build --target lpa-server
  ) 9>build/.build.lock
}

# start_standin STATE_DIR [stand-in options]: starts test/peers/standin_server.py on a free
# loopback port in the background; sets standin_pid and standin_port. Its output goes to
# STATE_DIR/out and STATE_DIR/err.
start_standin() {
  local dir=$1
  shift
  command -v python3 >/dev/null || { echo "python3 is needed for the stand-in server" >&2; exit 1; }
  mkdir -p -m 700 "$dir/standin"
  python3 -u test/peers/standin_server.py --state "$dir/standin" --port 0 --lifetime 86400 "$@" \
    >"$dir/out" 2>"$dir/err" &
  standin_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^PORT ' "$dir/out" 2>/dev/null && break
    sleep 0.1
  done
  standin_port=$(sed -n 's/^PORT //p' "$dir/out" | head -1)
  [ -n "$standin_port" ] || { echo "the stand-in server did not start" >&2; cat "$dir/err" >&2; exit 1; }
}

# run_foreground COMMAND...: runs it in the background so that Ctrl-C and SIGTERM reach it
# through the caller's EXIT trap (which kills $child_pid); exits with its status.
run_foreground() {
  "$@" &
  child_pid=$!
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local status=0
  wait "$child_pid" || status=$?
  child_pid=
  exit "$status"
}

# The EXIT trap of both scripts: the program, then the stand-in, then the temporary folder.
cleanup_run() {
  if [ -n "${child_pid:-}" ]; then kill "$child_pid" 2>/dev/null || true; wait "$child_pid" 2>/dev/null || true; fi
  if [ -n "${standin_pid:-}" ]; then kill "$standin_pid" 2>/dev/null || true; fi
  if [ -n "${state:-}" ]; then rm -rf "$state"; fi
}
