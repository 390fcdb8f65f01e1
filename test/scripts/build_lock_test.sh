#!/usr/bin/env bash
# The build lock of scripts/build-lock.sh: two builds of one folder started together run one
# after the other, builds of different folders do not wait for each other, and a failing build
# still fails its caller and frees the lock.
# Usage: build_lock_test.sh <build>/bin <source dir>
set -u
src=$(cd "${2:?usage: build_lock_test.sh <build>/bin <source dir>}" && pwd) || exit 1
work=$(mktemp -d /tmp/lpa_build_lock_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# shellcheck source=/dev/null
source "$src/scripts/build-lock.sh"

# step LOG NAME: a stand-in build that notes its start and end and stays busy in between.
step() {
  echo "start $2" >>"$1"
  sleep 0.5
  echo "end $2" >>"$1"
}

# Same folder: the second start comes only after the first end.
log="$work/same.log"
locked "$work/build" step "$log" a 2>"$work/a.err" &
first=$!
locked "$work/build" step "$log" b 2>"$work/b.err" &
second=$!
wait "$first" || fail "same folder: first build failed"
wait "$second" || fail "same folder: second build failed"
order=$(awk '{print $1}' "$log" | tr '\n' ' ')
[ "$order" = "start end start end " ] || fail "same folder: builds overlapped: $(tr '\n' ' ' <"$log")"
grep -q "waiting for another build in $work/build" "$work/a.err" "$work/b.err" ||
  fail "same folder: the waiting build did not say so"

# Different folders: both run at once.
log="$work/apart.log"
locked "$work/one" step "$log" a 2>/dev/null &
first=$!
locked "$work/two" step "$log" b 2>/dev/null &
second=$!
wait "$first" "$second"
order=$(awk '{print $1}' "$log" | tr '\n' ' ')
[ "$order" = "start start end end " ] || fail "different folders: one waited: $(tr '\n' ' ' <"$log")"

# A failing build fails its caller, and the next build gets the lock at once.
locked "$work/build" false && fail "a failing build reported success"
if ! timeout 5 bash -c "source '$src/scripts/build-lock.sh'; locked '$work/build' true" 2>"$work/c.err"; then
  fail "the lock was not freed after a failing build"
fi
[ -s "$work/c.err" ] && fail "the build after a failed one waited: $(cat "$work/c.err")"

# locked_build passes its configure and build words to CMake in their places.
mkdir -p "$work/fakebin"
cat >"$work/fakebin/cmake" <<'FAKE'
#!/usr/bin/env bash
echo "cmake $*" >>"$CMAKE_CALLS"
FAKE
chmod +x "$work/fakebin/cmake"
(
  export CMAKE_CALLS="$work/calls" PATH="$work/fakebin:$PATH"
  locked_build "$work/build" -DA=1 "-DB=two words" -- --target x -j 2
)
expected="cmake -S . -B $work/build -G Ninja -DA=1 -DB=two words
cmake --build $work/build --target x -j 2"
[ "$(cat "$work/calls")" = "$expected" ] || fail "locked_build ran: $(cat "$work/calls")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "build lock: all passed"
