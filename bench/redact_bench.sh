#!/usr/bin/env bash
# meshgather-view redact on a large bundle, beside the floor it is held to:
# one `gzip -dc BUNDLE | gzip -1 > /dev/null` (read the bundle, write
# something as large) and `gzip -dc BUNDLE > /dev/null` on the same machine.
# Prints wall time, CPU time and peak memory of each, and the ratio.
#
# The bundle: $BUNDLE, else the shared cached one
# /tmp/mg-view-bench/bundle.tar.gz, else one made once and cached at
# /tmp/mg-view-bench/redact-bundle.tar.gz by running meshgather against the
# simulated API server: a 1 GiB generated Envoy log, a 256 MiB config map
# list (yaml_bench's generator) and 5,000 pods (without containers, so no
# log requests are paced).
# Usage: bench/redact_bench.sh   MESHGATHER_VIEW=path (default
#   build/meshgather-view), MESHGATHER=path, YAML_BENCH=path, RUNS=N (2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
view=${MESHGATHER_VIEW:-$root/build/meshgather-view}
mg=${MESHGATHER:-$root/build/meshgather}
gen=${YAML_BENCH:-$root/build/bench/yaml_bench}
runs=${RUNS:-2}
measure="python3 $root/bench/measure.py"
cache=/tmp/mg-view-bench
mkdir -p "$cache"

bundle=${BUNDLE:-}
[ -n "$bundle" ] || { [ -f "$cache/bundle.tar.gz" ] && bundle=$cache/bundle.tar.gz; } || true
if [ -z "$bundle" ]; then
  bundle=$cache/redact-bundle.tar.gz
  if [ ! -f "$bundle" ]; then
    work=$(mktemp -d /tmp/redactbench.XXXXXX)
    server=
    trap '[ -n "$server" ] && kill $server 2>/dev/null; rm -rf "$work"' EXIT
    "$gen" --write "$work/list.json" 256 >/dev/null
    python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
objects = [{"apiVersion": "v1", "kind": "Pod",
            "metadata": {"name": "istio-ingressgateway-0", "namespace": "istio-system"},
            "spec": {"containers": [{"name": "istio-proxy"}]}}]
for i in range(5000):
    objects.append({"namespace": "istio-system", "resource": "pods", "group": "",
                    "object": {"apiVersion": "v1", "kind": "Pod",
                               "metadata": {"name": f"pod-{i:05d}", "namespace": "istio-system",
                                            "uid": f"00000000-0000-4000-8000-{i:012d}",
                                            "resourceVersion": str(100000 + i)},
                               "spec": {"containers": []}}})
mesh = {"base": "empty", "gzipThreshold": None, "defaultLogBytes": 0, "objects": objects,
        "rawLists": {"core/v1/namespaces/istio-system/configmaps": f"{work}/list.json"},
        "logs": {"istio-system/istio-ingressgateway-0/istio-proxy":
                 {"generate": 1 << 30, "style": "envoy", "seed": "bench"}}}
json.dump(mesh, open(f"{work}/mesh.json", "w"))
PY
    python3 "$root/tests/sim/apiserver.py" --state-dir "$work/state" --mesh "$work/mesh.json" >"$work/server.log" 2>&1 &
    server=$!
    for _ in $(seq 1 600); do [ -f "$work/state/ready" ] && break; sleep 0.1; done
    mkdir -p "$work/out"
    (cd "$work" && PATH="$root/tests/sim:$PATH" KUBECONFIG=$work/state/kubeconfig "$mg" -dir "$work/out" >/dev/null 2>&1) || true
    mv "$work"/out/istio_bundle_*.tar.gz "$bundle.tmp" && mv "$bundle.tmp" "$bundle"
  fi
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
