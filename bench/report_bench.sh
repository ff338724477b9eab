#!/usr/bin/env bash
# meshgather-view report and summary on the large bundle the view benchmarks
# share (a 1 GiB container log, a 256 MiB resource list, 5,000 pods), made
# once by bench/make_view_bundle.py and cached at
# /tmp/mg-view-bench/bundle.tar.gz (MG_VIEW_BENCH_BUNDLE overrides).
# Prints, for each verb and for `gzip -dc BUNDLE > /dev/null` (the floor:
# every verb must decompress the bundle once), the best wall time of
# BENCH_RUNS runs (default 3), its CPU time and the peak memory; then each
# verb's wall and CPU time against gzip's and the page's size.
# Targets: peak memory under 64 MiB, time within 1.5x gzip -dc, page under
# 5 MiB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
view=${MESHGATHER_VIEW:-$root/build/meshgather-view}
bundle=${MG_VIEW_BENCH_BUNDLE:-/tmp/mg-view-bench/bundle.tar.gz}
runs=${BENCH_RUNS:-3}
measure="python3 $root/bench/measure.py"

if [ ! -f "$bundle" ]; then
  mkdir -p "$(dirname "$bundle")"
  echo "making $bundle (once)..." >&2
  python3 "$root/bench/make_view_bundle.py" "$bundle"
fi
work=$(mktemp -d /tmp/report-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# best wall, its cpu, max peak over the runs of one command line
best() {
  local best_wall="" best_cpu="" peak=0 line wall cpu rss rc
  for _ in $(seq 1 "$runs"); do
    line=$($measure sh -c "$1")
    read -r wall cpu rss rc <<<"$line"
    [ "$rc" = 0 ] || { echo "failed: $1" >&2; exit 1; }
    if [ -z "$best_wall" ] || python3 -c "import sys; sys.exit(0 if $wall < $best_wall else 1)"; then
      best_wall=$wall best_cpu=$cpu
    fi
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  echo "$best_wall $best_cpu $peak"
}
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b>0 else 'n/a')" "$1" "$2"; }
mib() { python3 -c "import sys; print(f'{int(sys.argv[1])/1024:.1f}')" "$1"; }

printf '%-16s %8s %8s %9s %10s %9s\n' command wall_s cpu_s peak_MiB wall/gzip cpu/gzip
read -r gw gc gp <<<"$(best "gzip -dc '$bundle' > /dev/null")"
printf '%-16s %8s %8s %9s %10s %9s\n' "gzip -dc" "$gw" "$gc" "$(mib "$gp")" 1.00 1.00
for verb in report summary summary-json; do
  case $verb in
    report) cmd="'$view' report -o '$work/page.html' '$bundle' > /dev/null" ;;
    summary) cmd="'$view' summary '$bundle' > '$work/summary.txt'" ;;
    summary-json) cmd="'$view' summary --json '$bundle' > '$work/summary.json'" ;;
  esac
  read -r w c p <<<"$(best "$cmd")"
  printf '%-16s %8s %8s %9s %10s %9s\n' "$verb" "$w" "$c" "$(mib "$p")" "$(ratio "$w" "$gw")" "$(ratio "$c" "$gc")"
done
echo "page: $(stat -c %s "$work/page.html") bytes; bundle: $(stat -c %s "$bundle") bytes"
