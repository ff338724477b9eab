#!/usr/bin/env bash
# meshgather-view redact on a large bundle, beside the floor it is held to:
# one `gzip -dc BUNDLE | gzip -1 > /dev/null` (read the bundle, write
# something as large) and `gzip -dc BUNDLE > /dev/null` on the same machine.
# Prints wall time, CPU time and peak memory of each, and the ratio.
#
# The bundle: $BUNDLE, else the shared one of bench/view_bench.sh,
# /tmp/mg-view-bench/bundle.tar.gz (made once by build/bench/view_bundle_bench
# when missing). view_bench.sh has one redact row; this script repeats the
# runs and adds the CPU time of each.
# Usage: bench/redact_bench.sh   MESHGATHER_VIEW=path (default
#   build/meshgather-view), VIEW_BUNDLE_GEN=path, RUNS=N (2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
view=${MESHGATHER_VIEW:-$root/build/meshgather-view}
gen=${VIEW_BUNDLE_GEN:-$root/build/bench/view_bundle_bench}
runs=${RUNS:-2}
measure="python3 $root/bench/measure.py"
cache=${MG_VIEW_BENCH_DIR:-/tmp/mg-view-bench}
bundle=${BUNDLE:-$cache/bundle.tar.gz}
if [ ! -f "$bundle" ]; then
  mkdir -p "$(dirname "$bundle")"
  "$gen" "$bundle" 5000 256 1024
fi

work=$(mktemp -d /tmp/redactbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "bundle: $bundle ($(stat -c %s "$bundle") bytes; $(gzip -dc "$bundle" | wc -c) bytes of tar)"
printf '%-26s %8s %8s %9s\n' case wall_s cpu_s peak_MiB
best() {  # name, command...
  local name=$1 b=
  shift
  for i in $(seq 1 "$runs"); do
    rm -f "$work/out.tar.gz"
    read -r w c r s <<<"$($measure sh -c "$*")"
    [ "$s" = 0 ] || { echo "$name failed (status $s)" >&2; exit 1; }
    printf '%-26s %8s %8s %9s\n' "$name" "$w" "$c" "$((r / 1024))"
    if [ -z "$b" ] || python3 -c "import sys; sys.exit(0 if $w < $b else 1)"; then b=$w; fi
  done
  last=$b
}
best "gzip -dc" gzip -dc "$bundle" \>/dev/null
gz=$last
best "gzip -dc | gzip -1" "gzip -dc '$bundle' | gzip -1 >/dev/null"
floor=$last
best "meshgather-view redact" "'$view' redact '$bundle' -o '$work/out.tar.gz' --report '$work/report.json' >'$work/report.txt'"
red=$last
echo "redact: $(python3 -c "print(f'{$red / $floor:.2f}')") x gzip -dc | gzip -1, $(python3 -c "print(f'{$red / $gz:.2f}')") x gzip -dc; output $(stat -c %s "$work/out.tar.gz" 2>/dev/null || echo '?') bytes"
tail -1 "$work/report.txt"
