#!/usr/bin/env bash
# Runs meshgather against the project's simulated mesh: starts the simulated
# API server with a small mesh and the stand-in istioctl, runs the real
# build/meshgather through an ordinary kubeconfig, prints the report and the
# bundle's entries, and stops what it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${MESHGATHER:-$root/build/meshgather}
case $bin in /*) ;; *) bin=$PWD/$bin ;; esac  # the run happens in another directory
mesh=${MESH:-small}
[ -x "$bin" ] || { echo "demo: $bin is missing; build first" >&2; exit 1; }

work=$(mktemp -d /tmp/meshgather-demo.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work/state"
}
trap cleanup EXIT

python3 "$root/tests/sim/apiserver.py" --state-dir "$work/state" --mesh "$mesh" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 300); do
  [ -f "$work/state/ready" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
[ -f "$work/state/ready" ] || { echo "demo: the simulated API server did not start" >&2; exit 1; }

echo "== simulated API server at $(cat "$work/state/url"), kubeconfig $work/state/kubeconfig"
mkdir -p "$work/out"
status=0
(
  cd "$work/out"
  PATH="$root/tests/sim:$PATH" KUBECONFIG="$work/state/kubeconfig" "$bin" -dir "$work/out"
) || status=$?
echo "== meshgather exited with status $status"
bundle=$(ls "$work/out"/istio_bundle_*.tar.gz 2>/dev/null | head -n 1 || true)
if [ -n "$bundle" ]; then
  echo "== entries of $bundle"
  tar -tzvf "$bundle"
fi
echo "== the bundle stays in $work/out"
exit "$status"
