#!/usr/bin/env bash
# Runs every built fuzz target for a few seconds on its seed corpus: build-folder seconds.
set -euo pipefail
build=$1
seconds=${2:-5}
shopt -s nullglob
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  seeds="$build/fuzz/seeds/$name"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzz smoke: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 "$corpus" 2>"$corpus.log" || {
    tail -40 "$corpus.log"; echo "fuzz smoke: $name failed"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
