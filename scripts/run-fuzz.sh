#!/usr/bin/env bash
# Runs every fuzz target in DIR for SECONDS, several at once; fails on any crash or sanitizer report.
set -uo pipefail
dir=$1; seconds=$2
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
par=$(( $(nproc) / 2 )); [ "$par" -ge 1 ] || par=1
targets=()
for t in "$dir"/*_fuzz; do [ -x "$t" ] && targets+=("$t"); done
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets"; exit 0; fi
run_one() {
  local t=$1 name corpus
  name=$(basename "$t")
  corpus="$work/$name"; mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  if "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/$name-" \
        "$corpus" >"$work/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -c . "$corpus"/* 2>/dev/null | wc -l) inputs)"
  else
    echo "fuzz $name: FAILED"; tail -n 40 "$work/$name.log"; return 1
  fi
}
fail=0
i=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" & pids+=($!)
  i=$((i+1))
  if [ $((i % par)) -eq 0 ]; then
    for p in "${pids[@]}"; do wait "$p" || fail=1; done; pids=()
  fi
done
for p in "${pids[@]}"; do wait "$p" || fail=1; done
passed=$(( ${#targets[@]} ))
if [ $fail -ne 0 ]; then echo "fuzz: failures"; exit 1; fi
echo "fuzz: ${passed} targets clean"
