#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# over its committed seed corpus (fuzz/corpus/<name>/). A crash fails the
# script and leaves the reproducer in fuzz/out/<name>/.
# Usage: fuzz/run.sh [seconds per target, default 60] [target ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMESHGATHER_FUZZ=ON -DMESHGATHER_BUILD_TESTS=OFF -DMESHGATHER_BUILD_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cc; do targets+=("$(basename "$f" .cc)"); done
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  corpus=$root/fuzz/corpus/$name
  out=$root/fuzz/out/$name
  mkdir -p "$corpus" "$out"
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "== fuzzing $t for ${secs}s"
  "$build/$t" -max_total_time="$secs" -artifact_prefix="$out/" -print_final_stats=1 "$work" 2>"$out/log" \
    || { tail -n 40 "$out/log"; echo "fuzz: $t found a failure, see $out" >&2; exit 1; }
  grep -E 'stat::number_of_executed_units' "$out/log" || true
  rm -rf "$work"
done
echo "fuzz: all targets ran without failures"
