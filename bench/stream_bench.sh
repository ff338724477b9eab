#!/usr/bin/env bash
# Memory of what the cluster and istioctl decide the size of. Each case runs
# meshgather (and, with BASE set to another build's binary, that one right
# after it on the same data) against the simulated server and prints wall
# time, CPU time and peak memory:
#   list     - a resource list of LIST_MIB MiB (default 1024) of realistic
#              objects (yaml_bench's generator), served verbatim;
#   istioctl - ISTIOCTL_MIB MiB (default 1024) of proxy configuration dump
#              from a small istioctl stub;
#   bomb     - a gzip answer of about 2 MB that inflates to 2 GiB of NUL
#              bytes; checks that the error names the list and that nothing
#              but the bundle is left in the working directory.
# Usage: bench/stream_bench.sh [list istioctl bomb]
#   MESHGATHER=path (default build/meshgather), BASE=path (optional),
#   YAML_BENCH=path (default build/bench/yaml_bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${MESHGATHER:-$root/build/meshgather}
base=${BASE:-}
gen=${YAML_BENCH:-$root/build/bench/yaml_bench}
measure="python3 $root/bench/measure.py"
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(list istioctl bomb)

work=$(mktemp -d /tmp/streambench.XXXXXX)
# A small istioctl, so that the peak memory is meshgather's own (the
# simulator's stand-in is a Python process of its own size): it prints
# ISTIOCTL_BYTES bytes for proxy-config and one line otherwise.
mkdir -p "$work/bin"
cat >"$work/bin/istioctl" <<'STUB'
#!/bin/sh
case "$*" in
  *proxy-config*) head -c "${ISTIOCTL_BYTES:-0}" /dev/zero | tr '\0' 'a' ;;
  *) echo "istioctl stub: $*" ;;
esac
STUB
chmod +x "$work/bin/istioctl"
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {  # mesh file
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work/state"
  python3 "$root/tests/sim/apiserver.py" --state-dir "$work/state" --mesh "$1" >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 1 600); do [ -f "$work/state/ready" ] && break; sleep 0.1; done
  export KUBECONFIG=$work/state/kubeconfig
}

# Runs `binary` with the arguments in the fresh directory $run; prints
# "wall_s cpu_s peak_MiB status".
n=0
fresh() { n=$((n + 1)); run=$work/run.$n; mkdir -p "$run"; }
run_one() {
  local binary=$1
  shift
  local line
  line=$(cd "$run" && PATH="$work/bin:$PATH" $measure sh -c "\"$binary\" $* >out.txt 2>err.txt")
  read -r w c r s <<<"$line"
  echo "$w $c $((r / 1024)) $s"
}

entry_size() {  # bundle dir, entry name
  tar -tvzf "$1"/istio_bundle_*.tar.gz | awk -v n="$2" '$6 == n {print $3}'
}

printf '%-9s %-6s %8s %8s %9s %s\n' case build wall_s cpu_s peak_MiB notes
for c in "${cases[@]}"; do
  case $c in
    list)
      mib=${LIST_MIB:-1024}
      "$gen" --write "$work/list.json" "$mib" >/dev/null
      printf '{"base": "empty", "gzipThreshold": null, "rawLists": {"core/v1/namespaces/istio-system/configmaps": "%s"}}\n' \
        "$work/list.json" >"$work/mesh.json"
      start_server "$work/mesh.json"
      entry=k8s_resources/core/v1/namespaces/istio-system/configmaps.yaml
      for b in "$bin" ${base:+"$base"}; do
        fresh; read -r w cpu r s <<<"$(run_one "$b" -skip-analyze)"
        label=new; [ "$b" = "$bin" ] || label=base
        printf '%-9s %-6s %8s %8s %9s %s\n' list "$label" "$w" "$cpu" "$r" \
          "exit $s, ${mib} MiB JSON, YAML entry $(entry_size "$run" "$entry") bytes"
        if [ "$label" = new ]; then
          new_run=$run
        else
          cmp <(tar -xzOf "$new_run"/istio_bundle_*.tar.gz "$entry") \
            <(tar -xzOf "$run"/istio_bundle_*.tar.gz "$entry") && echo "          entries identical"
          rm -f "$run"/istio_bundle_*
        fi
      done
      rm -f "$new_run"/istio_bundle_*
      rm -f "$work/list.json"
      ;;
    istioctl)
      mib=${ISTIOCTL_MIB:-1024}
      start_server empty
      export ISTIOCTL_BYTES=$((mib << 20))
      for b in "$bin" ${base:+"$base"}; do
        fresh; read -r w cpu r s <<<"$(run_one "$b" -skip-analyze -proxy-config p.ns)"
        label=new; [ "$b" = "$bin" ] || label=base
        printf '%-9s %-6s %8s %8s %9s %s\n' istioctl "$label" "$w" "$cpu" "$r" \
          "exit $s, entry $(entry_size "$run" istioctl/proxy-config/p.ns.json) bytes"
        rm -f "$run"/istio_bundle_*
      done
      unset ISTIOCTL_BYTES
      ;;
    bomb)
      start_server empty
      printf '[{"path": "/configmaps$", "gzip_zeros": 2147483648}]\n' >"$work/state/faults.json.new"
      mv "$work/state/faults.json.new" "$work/state/faults.json"
      # The server compresses the answer on the first request: a run to
      # warm it up, not reported.
      fresh; run_one "$bin" -skip-analyze >/dev/null
      for b in "$bin" ${base:+"$base"}; do
        fresh; read -r w cpu r s <<<"$(run_one "$b" -skip-analyze)"
        label=new; [ "$b" = "$bin" ] || label=base
        err=$(grep -o 'msg="Error getting resource list" GVR="/v1, Resource=configmaps".*' "$run/err.txt" | head -n 1 || true)
        left=$(cd "$run" && ls | grep -v -e '^istio_bundle_' -e '^out.txt$' -e '^err.txt$' | tr '\n' ' ' || true)
        printf '%-9s %-6s %8s %8s %9s %s\n' bomb "$label" "$w" "$cpu" "$r" \
          "exit $s, ${err:-no error logged}; left: ${left:-nothing}"
        rm -f "$run"/istio_bundle_*
      done
      ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done
