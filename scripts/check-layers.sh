#!/usr/bin/env bash
# Checks the include layers of the product code: each folder includes only itself and the folders
# below it. Fails with the offending file:line and include. Reads sources only; needs no build.
#
#   platform <- engine/runtime <- engine/measure <- desktop/*, engine/agent
#   inside desktop: support <- server <- drivers <- shell
#
# apps/, test/, bench/ and fuzz/ may include anything and are not checked.
#
# Inside engine/runtime, the base (RUNTIME_BASE: codes, clock, log, threads, handle rules) includes
# no other runtime file and has no include circle; a file and its header count as one, and an
# include marked "IWYU pragma: export" (kept so that callers of a moved header still compile) is
# no edge. The files above the base (text, socket, HTTP client, configuration, report) still
# include each other in a circle.
set -uo pipefail
cd "$(dirname "$0")/.."

# Layer: the folders its files may include besides its own (lower layers only).
declare -A MAY_INCLUDE=(
  [platform]=""
  [engine/runtime]="platform"
  [engine/measure]="platform engine/runtime"
  [engine/agent]="platform engine/runtime engine/measure"
  [desktop/support]="platform engine/runtime engine/measure"
  [desktop/server]="platform engine/runtime engine/measure desktop/support"
  [desktop/drivers]="platform engine/runtime engine/measure desktop/support desktop/server"
  [desktop/shell]="platform engine/runtime engine/measure desktop/support desktop/server desktop/drivers"
)

RUNTIME_BASE="error_codes byte_order clock thread codec identity handle log"


# Sets LAYER to the layer of a path: its top folder, or top and second folder under engine/ and
# desktop/ (empty for a file right under those two).
layer_of() {
  local path=$1 top rest
  top=${path%%/*}
  LAYER=$top
  if [[ $top == engine || $top == desktop ]]; then
    rest=${path#*/}
    if [[ $rest == */* ]]; then LAYER=$top/${rest%%/*}; else LAYER=""; fi
  fi
}

failures=0
runtime_edges=""

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)"(.*)$'
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  [[ ${rest#*:} =~ $include_re ]] || continue
  include=${BASH_REMATCH[1]}
  trailer=${BASH_REMATCH[2]}
  # An include without a folder of ours names a file beside the includer.
  case $include in
    platform/* | engine/* | desktop/* | apps/* | test/* | bench/* | fuzz/*) target=$include ;;
    *) target=${file%/*}/$include ;;
  esac
  layer_of "$file"
  from=$LAYER
  layer_of "$target"
  to=$LAYER

  if [[ $from == engine/runtime && $to == engine/runtime ]]; then
    # A header and its source are one node.
    a=${file##*/}
    a=${a%.*}
    b=${target##*/}
    b=${b%.*}
    if [[ " $RUNTIME_BASE " == *" $a "* && $a != "$b" ]]; then
      if [[ " $RUNTIME_BASE " != *" $b "* ]]; then
        echo "$file:$line: includes \"$include\": the runtime base may not include $b" >&2
        failures=$((failures + 1))
      fi
      # An include kept to re-export a moved header is no edge of its own.
      [[ $trailer != *"IWYU pragma: export"* ]] && runtime_edges+="$a $b"$'\n'
    fi
  fi

  [[ -z $to || $from == "$to" ]] && continue
  if [[ -z ${MAY_INCLUDE[$from]+set} || -z ${MAY_INCLUDE[$to]+set} ]]; then
    echo "$file:$line: includes \"$include\": folder not in the layer table" >&2
    failures=$((failures + 1))
    continue
  fi
  [[ " ${MAY_INCLUDE[$from]} " == *" $to "* ]] && continue
  echo "$file:$line: includes \"$include\": $from may not include $to" >&2
  failures=$((failures + 1))
done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' \
  platform engine desktop)

# tsort names the files of a circle when there is one.
if ! cycle=$(printf '%s' "$runtime_edges" | tsort 2>&1 >/dev/null) || [[ -n $cycle ]]; then
  echo "engine/runtime: include circle in the base:" >&2
  sed -E 's/^tsort: -: input contains a loop:/  circle:/; s/^tsort: /    /' <<<"$cycle" >&2
  failures=$((failures + 1))
fi

if ((failures > 0)); then
  echo "check-layers: $failures include(s) against the layers" >&2
  exit 1
fi
echo "check-layers: ok"
