#!/usr/bin/env bash
# The include-layer check: the tree as it is passes; a copy with one planted fault of each kind
# fails, naming the file:line and include of each.
# Usage: check_layers_test.sh <build>/bin <source dir>
set -u
src=$(cd "${2:?usage: check_layers_test.sh <build>/bin <source dir>}" && pwd) || exit 1
work=$(mktemp -d /tmp/lpa_layers_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! out=$(bash "$src/scripts/check-layers.sh" 2>&1); then
  fail "the tree itself fails the check:"
  echo "$out"
fi

cp -r "$src/scripts" "$src/platform" "$src/engine" "$src/desktop" "$work/"
# The line number of each planted include: the file's length plus one.
plant() {
  local file=$1 text=$2
  echo "$(($(wc -l <"$work/$file") + 1))"
  echo "$text" >>"$work/$file"
}
upward=$(plant engine/runtime/stream.cpp '#include "engine/measure/speed_api.h"')
sideways=$(plant desktop/drivers/speed_driver.cpp '  #  include "engine/agent/server_program.h"')
into_shell=$(plant desktop/server/page_message.h '#include "desktop/shell/agent.h"')
base_up=$(plant engine/runtime/codec.h '#include "engine/runtime/socket.h"')
circle=$(plant engine/runtime/clock.cpp '#include "engine/runtime/log.h"')
plant engine/runtime/byte_order.h '#include "engine/runtime/log.h"  // IWYU pragma: export' >/dev/null
plant platform/linux/wifi.cpp '#include "beside.h"' >/dev/null
plant engine/measure/speed_api.cpp '// #include "desktop/shell/agent.h"' >/dev/null

out=$(bash "$work/scripts/check-layers.sh" 2>&1)
status=$?
[ "$status" -ne 0 ] || fail "planted faults passed the check"
expect() {
  grep -qF -- "$1" <<<"$out" || fail "missing: $1"
}
refuse() {
  ! grep -qF -- "$1" <<<"$out" || fail "unexpected: $1"
}
expect "engine/runtime/stream.cpp:$upward: includes \"engine/measure/speed_api.h\""
expect "desktop/drivers/speed_driver.cpp:$sideways: includes \"engine/agent/server_program.h\""
expect "desktop/server/page_message.h:$into_shell: includes \"desktop/shell/agent.h\""
expect "engine/runtime/codec.h:$base_up: includes \"engine/runtime/socket.h\""
expect "include circle in the base"
expect "check-layers: 5 include(s) against the layers"
refuse "engine/runtime/clock.cpp:$circle"  # the circle is reported as a circle, not as a line
refuse "    byte_order"  # an exported include is no edge of a circle
refuse "wifi.cpp"
refuse "speed_api.cpp"

if [ "$failures" -ne 0 ]; then
  echo "--- check output:"
  echo "$out"
  exit 1
fi
echo "check_layers_test: ok"
