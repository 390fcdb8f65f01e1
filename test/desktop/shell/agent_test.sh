#!/usr/bin/env bash
# Starts the agent as a user would, in a scratch working directory, and leaves it every way there
# is: each way stops the agent and ends the process with status 0.
# Usage: agent_test.sh <build>/bin <source dir>
set -u
bin=$(cd "${1:?usage: agent_test.sh <build>/bin <source dir>}" && pwd) || exit 1
agent="$bin/lpa-agent"
console="$bin/lpa-agent-console"
header="LPA V5.60 (Build 56001) is running"
work=$(mktemp -d /tmp/lpa_agent_test.XXXXXX)
failures=0
pids=()

# The agent keeps its generated TLS pair in the user's configuration folder: here one of its
# own, so that runs in parallel (or a user's own agent) share nothing with it.
mkdir -p "$work/home" "$work/config"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config"

# The application always listens on 32658 and 32660 (it ignores its command line). As root it
# runs in a network namespace of its own (gone with the process), so that nothing else on the
# machine holding those ports can get in its way.
isolate=()
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  isolate=(unshare --net sh -c 'ip link set lo up && exec "$@"' isolate)
fi

cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# wait_for_text FILE TEXT: up to 10 s for TEXT to appear in FILE.
wait_for_text() {
  for _ in $(seq 100); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_exit PID: up to 10 s for the process to end; sets status to its exit status (124 when it
# did not end).
status=
wait_exit() {
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    status=124
    return
  fi
  wait "$1"
  status=$?
}

count() { grep -cxF -- "$2" "$1" 2>/dev/null || true; }

# run_case NAME HOW STOP_LINES [ARGS...]: starts the application in a fresh directory with its
# standard input on a FIFO, waits for the window and the log, leaves it by HOW and checks the
# status, one start and the StopSoftwareAgent lines of the hooks that way passes.
run_case() {
  local name=$1 how=$2 stop_lines=$3 failures_before=$failures
  shift 3
  local dir="$work/$name"
  mkdir -p "$dir"
  echo "left over from an earlier run" >"$dir/log.txt"
  mkfifo "$dir/in"
  (cd "$dir" && exec "${isolate[@]}" timeout 30 "$agent" "$@" <"$dir/in" >"$dir/out" 2>"$dir/err") &
  local pid=$!
  pids+=("$pid")
  exec 3>"$dir/in"  # keeps standard input open until the case closes it
  if ! wait_for_text "$dir/out" "$header"; then
    fail "$name: no header on standard output"
  fi
  if ! wait_for_text "$dir/log.txt" "LPA Version 5.60"; then
    fail "$name: log.txt not begun"
  fi
  local first
  first=$(head -n 1 "$dir/log.txt")
  [ "$first" = "Starting Websocket Server on port 32658" ] ||
    fail "$name: log.txt begins with '$first'"
  # A signal case keeps standard input open until the end, so that only the signal leads out.
  case $how in
    q) printf 'xq' >&3 ;;
    enter) printf '\n' >&3 ;;
    eof) exec 3>&- ;;
    *) kill "-$how" "$pid" ;;
  esac
  wait_exit "$pid"
  exec 3>&-
  [ "$status" = 0 ] || fail "$name: exit status $status"
  grep -qF "LPA thread started OK" "$dir/out" || fail "$name: agent thread not reported started"
  [ "$(count "$dir/log.txt" StartSoftwareAgent)" = 1 ] || fail "$name: started more than once"
  local stops
  stops=$(count "$dir/log.txt" StopSoftwareAgent)
  [ "$stops" = "$stop_lines" ] || fail "$name: $stops StopSoftwareAgent lines, expected $stop_lines"
  [ "$(tail -n 1 "$dir/log.txt")" = StopSoftwareAgent ] || fail "$name: log does not end stopped"
  grep -q "left over" "$dir/log.txt" && fail "$name: log.txt not emptied at start"
  grep -q "Sanitizer" "$dir/err" && fail "$name: sanitizer report: $(cat "$dir/err")"
  [ "$failures" = "$failures_before" ] && echo "ok: $name"
}

# Termination request: should-terminate and will-terminate. STOP (q, Enter, end of input):
# the button, then the same two. Closing the window (SIGHUP): four hooks.
run_case sigterm TERM 2
run_case sigint INT 2
run_case q q 3
run_case enter enter 3
run_case eof eof 3
run_case sighup HUP 4
# The application ignores its command line: the ports stay 32658 and 32660.
run_case clamped TERM 2 -p40000 nogui
grep -qxF "Starting Websocket Server on port 32660" "$work/clamped/log.txt" ||
  fail "clamped: TLS port is not 32660"

# Console build: '?' prints the usage and ends with 0 before any thread starts.
mkdir -p "$work/usage"
(cd "$work/usage" && timeout 10 "$console" -p40000 '?' </dev/null >out 2>err)
status=$?
[ "$status" = 0 ] || fail "console usage: exit status $status"
grep -qxF "LPA V5.60" "$work/usage/out" || fail "console usage: no version line"
grep -qF -- "-p = Sets Websocket server port (default=40000)" "$work/usage/out" ||
  fail "console usage: no option line"
grep -qF "LPA thread started" "$work/usage/out" && fail "console usage: a thread was started"
[ -e "$work/usage/log.txt" ] && fail "console usage: log.txt written"
[ "$failures" = 0 ] && echo "ok: console usage"

# console_case NAME FILE TEXT HOW LOG_LINES [ARGS...]: starts the console build in a fresh
# directory (in the namespace of its own, when there is one) with its standard input on a FIFO,
# waits for TEXT in the directory's FILE, leaves it by HOW (keys to type, or a signal as -NAME)
# and checks the status, one stop and each line of LOG_LINES (newline-separated) in log.txt.
console_case() {
  local name=$1 file=$2 text=$3 how=$4 log_lines=$5 failures_before=$failures
  shift 5
  local dir="$work/$name"
  mkdir -p "$dir"
  mkfifo "$dir/in"
  (cd "$dir" && exec "${isolate[@]}" timeout 30 "$console" "$@" <"$dir/in" >"$dir/out" 2>"$dir/err") &
  local pid=$!
  pids+=("$pid")
  exec 3>"$dir/in"
  wait_for_text "$dir/$file" "$text" || fail "$name: no '$text' in $file"
  case $how in
    -*) kill "$how" "$pid" ;;
    *) printf '%s' "$how" >&3 ;;
  esac
  wait_exit "$pid"
  exec 3>&-
  [ "$status" = 0 ] || fail "$name: exit status $status"
  [ "$(count "$dir/log.txt" StopSoftwareAgent)" = 1 ] || fail "$name: not stopped once"
  local line
  while IFS= read -r line; do
    [ -z "$line" ] || grep -qxF -- "$line" "$dir/log.txt" || fail "$name: no '$line' in log.txt"
  done <<<"$log_lines"
  grep -q "Sanitizer" "$dir/err" && fail "$name: sanitizer report: $(cat "$dir/err")"
  [ "$failures" = "$failures_before" ] && echo "ok: $name"
}

# Options: ports from -p, words without effect accepted; stopped by SIGTERM.
console_case console_sigterm log.txt "LPA Version 5.60" -TERM \
  "Starting Websocket Server on port 40000
Starting Websocket Server on port 40002" \
  -p40000 nogui quiet -psS -po1 -puU -ppP
# Reading keys: 'q' stops the agent once and ends the process; other keys do nothing.
console_case console_q out "q = quit" sbq ""
# Reading keys, stopped by SIGTERM while it waits for a key.
console_case console_keys_sigterm out "q = quit" -TERM ""

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all agent start-up checks passed"
