# Sourced by the scripts that build. Two of them started at once (the agent in one terminal, the
# stand-in site in another) must not run CMake and Ninja in one build folder together: Ninja
# and ar are not safe against a second instance writing the same files.

# locked DIR COMMAND...: runs COMMAND while holding the lock of build folder DIR (a lock file in
# it). A second caller for the same folder waits until the first has finished.
locked() {
  local dir=$1
  shift
  mkdir -p "$dir"
  (
    if ! flock -n 9; then
      echo "waiting for another build in $dir to finish" >&2
      flock 9
    fi
    "$@"
  ) 9>"$dir/.build.lock"
}

# locked_build DIR CONFIGURE_ARGS... -- BUILD_ARGS...: configures DIR from this tree (CMake with
# Ninja, its output dropped) and builds it, both under the folder's lock.
locked_build() {
  local dir=$1
  shift
  local configure=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    configure+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  locked "$dir" _configure_and_build "$dir" "${#configure[@]}" "${configure[@]}" "$@"
}

_configure_and_build() {
  local dir=$1 count=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja "${@:1:count}" >/dev/null
  shift "$count"
  cmake --build "$dir" "$@"
}
