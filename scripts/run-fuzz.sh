#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over its seed corpus.
# usage: run-fuzz.sh <fuzzer> <seed-corpus-dir> <seconds>
# New inputs go to a scratch directory, so the tree's corpus stays as it is.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
work=$(mktemp -d /tmp/meshwave-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
[ -d "$seeds" ] || seeds="$work/corpus"
set +e
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=8192 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" 2>&1 | tail -n 30
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  for f in "$work"/artifacts/*; do
    [ -e "$f" ] && { echo "crashing input ($f):"; od -A d -t x1z "$f" | head -n 40; }
  done
fi
exit "$status"
