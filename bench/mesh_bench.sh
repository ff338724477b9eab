#!/usr/bin/env bash
# Large-mesh benchmark: for each simulated mesh, measures in one run
#   1. meshgather against it, twice (the simulated server shares the CPUs,
#      so the best of the runs is reported beside each run);
#   2. the kubectl route an operator would take instead (cluster-info dump of
#      the mesh namespace, kubectl get -A -o yaml of the served mesh types,
#      then tar czf);
#   3. single-threaded gzip -6 on the bundle's uncompressed bytes, and the
#      floor: the larger of that and the pacing of the log client's token
#      bucket (5/s, burst 10).
# Prints wall time, CPU time and peak memory of each, and the ratios:
# meshgather (best run) against gzip -6 and against the floor, its peak
# memory, and the bundle's size against gzip -6 of the same bytes.
# Usage: bench/mesh_bench.sh [mesh ...]   (many-pods big-logs many-objects pod-logs)
# MESH_BENCH_RUNS sets the number of meshgather runs (default 2);
# MESH_BENCH_KUBECTL=0 leaves the kubectl route out (its row reads 0).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${MESHGATHER:-$root/build/meshgather}
measure="python3 $root/bench/measure.py"
meshes=("$@")
[ ${#meshes[@]} -gt 0 ] || meshes=(many-pods big-logs many-objects)

mesh_args() {
  case "$1" in
    many-pods) echo "--mesh gen --pods 40 --containers 2 --log-bytes 5000000 --mesh-objects 5000 --object-namespaces 50" ;;
    big-logs) echo "--mesh gen --pods 8 --containers 1 --log-bytes 50000000 --mesh-objects 5000 --object-namespaces 50" ;;
    pod-logs) echo "--mesh gen --pods 20 --containers 2 --log-bytes 52428800 --mesh-objects 0" ;;
    many-objects) echo "--mesh gen --pods 4 --containers 1 --log-bytes 100000 --mesh-objects 20000 --object-namespaces 500" ;;
    *) echo "unknown mesh $1" >&2; exit 2 ;;
  esac
}

types="wasmplugins.v1alpha1.extensions.istio.io destinationrules.v1.networking.istio.io
envoyfilters.v1alpha3.networking.istio.io gateways.v1.networking.istio.io proxyconfigs.v1beta1.networking.istio.io
serviceentries.v1.networking.istio.io sidecars.v1.networking.istio.io virtualservices.v1.networking.istio.io
workloadentries.v1.networking.istio.io workloadgroups.v1.networking.istio.io authorizationpolicies.v1.security.istio.io
peerauthentications.v1.security.istio.io requestauthentications.v1.security.istio.io telemetries.v1.telemetry.istio.io
gatewayclasses.v1.gateway.networking.k8s.io gateways.v1.gateway.networking.k8s.io grpcroutes.v1.gateway.networking.k8s.io
httproutes.v1.gateway.networking.k8s.io referencegrants.v1beta1.gateway.networking.k8s.io
inferencepools.v1.inference.networking.k8s.io inferenceobjectives.v1alpha2.inference.networking.x-k8s.io
inferencepools.v1alpha2.inference.networking.x-k8s.io"

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b>0 else 'n/a')" "$1" "$2"; }

printf '%-13s %-10s %9s %9s %12s %s\n' mesh route wall_s cpu_s peak_MiB notes
for mesh in "${meshes[@]}"; do
  work=$(mktemp -d /tmp/meshbench.XXXXXX)
  # shellcheck disable=SC2046
  python3 "$root/tests/sim/apiserver.py" --state-dir "$work/state" $(mesh_args "$mesh") >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 1 600); do [ -f "$work/state/ready" ] && break; sleep 0.1; done
  export KUBECONFIG=$work/state/kubeconfig
  mkdir -p "$work/mg" "$work/kc"

  runs=${MESH_BENCH_RUNS:-2}
  mg_walls=()
  mg_lines=()
  for run in $(seq 1 "$runs"); do
    rm -f "$work/mg"/istio_bundle_*.tar.gz
    line=$(cd "$work/mg" && PATH="$root/tests/sim:$PATH" $measure sh -c "\"$bin\" -skip-analyze >/dev/null 2>&1")
    mg_lines+=("$line")
    read -r w _ <<<"$line"
    mg_walls+=("$w")
  done
  best=$(python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" "${mg_walls[@]}")
  # Peak memory over all runs.
  mg_rss=$(for l in "${mg_lines[@]}"; do read -r _ _ r _ <<<"$l"; echo "$r"; done | sort -n | tail -n 1)
  bundle=$(ls "$work/mg"/istio_bundle_*.tar.gz | head -n 1)
  log_requests=$(( $(grep -c '/log?' "$work/state/requests.log" || true) / runs ))

  kc_script="set -e; kubectl cluster-info dump --namespaces istio-system --output-directory $work/kc/dump >/dev/null;
    for t in $(echo $types); do kubectl get \$t -A -o yaml > $work/kc/\$t.yaml 2>/dev/null || rm -f $work/kc/\$t.yaml; done;
    tar czf $work/kc.tar.gz -C $work kc"
  if [ "${MESH_BENCH_KUBECTL:-1}" = 0 ]; then
    kc_wall=0 kc_cpu=0 kc_rss=0
    : >"$work/kc.tar.gz"
  else
    line=$($measure sh -c "$kc_script")
    read -r kc_wall kc_cpu kc_rss _ <<<"$line"
  fi

  gunzip -c "$bundle" > "$work/bundle.tar"
  line=$($measure sh -c "gzip -6 < $work/bundle.tar > $work/bundle.gz6")
  read -r gz_wall gz_cpu _ _ <<<"$line"
  pacing=$(python3 -c "n=$log_requests; print(f'{max(0, (n - 10) / 5):.2f}')")
  floor=$(python3 -c "print(max($gz_wall, $pacing))")

  mib() { python3 -c "print(f'{$1/1024:.1f}')"; }
  i=0
  for l in "${mg_lines[@]}"; do
    i=$((i + 1))
    read -r mg_wall mg_cpu r mg_status <<<"$l"
    printf '%-13s %-10s %9s %9s %12s %s\n' "$mesh" "meshgather" "$mg_wall" "$mg_cpu" "$(mib "$r")" "run $i, exit $mg_status"
  done
  printf '%-13s %-10s %9s %9s %12s %s\n' "$mesh" best "$best" "-" "$(mib "$mg_rss")" "$(stat -c %s "$bundle") bytes, $log_requests log requests"
  printf '%-13s %-10s %9s %9s %12s %s\n' "$mesh" kubectl "$kc_wall" "$kc_cpu" "$(mib "$kc_rss")" "$(stat -c %s "$work/kc.tar.gz") bytes"
  printf '%-13s %-10s %9s %9s %12s %s\n' "$mesh" "gzip -6" "$gz_wall" "$gz_cpu" "-" "$(stat -c %s "$work/bundle.gz6") bytes of $(stat -c %s "$work/bundle.tar") uncompressed"
  printf '%-13s %-10s %9s %9s %12s %s\n' "$mesh" floor "$floor" "-" "-" "pacing ${pacing}s"
  printf '%-13s ratios (best run): meshgather/gzip-6 %s (big-logs target <= 0.7, pod-logs <= 0.8), meshgather/floor %s, meshgather/kubectl %s\n' \
    "$mesh" "$(ratio "$best" "$gz_wall")" "$(ratio "$best" "$floor")" "$(ratio "$best" "$kc_wall")"
  printf '%-13s peak RSS %s MiB (target < 32), bundle size / gzip -6 size %s (target <= 1.01)\n' \
    "$mesh" "$(mib "$mg_rss")" "$(python3 -c "print(f'{$(stat -c %s "$bundle")/$(stat -c %s "$work/bundle.gz6"):.4f}')")"
  kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true
  rm -rf "$work"
done
