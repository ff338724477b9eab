#!/usr/bin/env bash
# meshgather-view benchmark on one large bundle, made once and cached at
# /tmp/mg-view-bench/bundle.tar.gz by build/bench/view_bundle_bench: 5,000
# pods, a 256 MiB list of config maps and a 1 GiB container log (the last
# entry but one). A bundle already there is used as it is. Prints, beside the
# time of one `gzip -dc BUNDLE >/dev/null`:
#   serve: time to the first answer (from the start of `meshgather-view
#          serve` to a /version answer), its peak memory (ru_maxrss over its
#          whole life), `kubectl logs --tail=100` of the largest container
#          log (1 GiB; its name is found once and kept beside the bundle),
#          the same log request with curl (the server alone: time to the
#          first byte with --tail=100, and the whole 1 GiB), and `kubectl get
#          pods -A` (5,000 pods) against the served bundle and against the
#          simulated API server holding 5,000 pods (best of 3, discovery
#          cache warm). `kubectl version --client` is the floor of every
#          kubectl row (its own start-up).
# Run it niced on a shared machine: nice bench/view_bench.sh
# MG_VIEW_BENCH_DIR moves the cache; rm it to make the bundle anew.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
view=${MESHGATHER_VIEW:-$root/build/meshgather-view}
gen=${VIEW_BUNDLE_GEN:-$root/build/bench/view_bundle_bench}
cache=${MG_VIEW_BENCH_DIR:-/tmp/mg-view-bench}
bundle=$cache/bundle.tar.gz
kubectl=${KUBECTL:-kubectl}
for b in "$view" "$gen"; do [ -x "$b" ] || { echo "view_bench: $b is missing; build first" >&2; exit 1; }; done

mkdir -p "$cache"
if [ ! -f "$bundle" ]; then
  echo "making $bundle (once) ..." >&2
  "$gen" "$bundle" 5000 256 1024
fi

work=$(mktemp -d /tmp/mg-view-bench-run.XXXXXX)
serve_pid= sim_pid=
cleanup() {
  [ -n "$serve_pid" ] && kill -INT "$serve_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }
elapsed() { python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.2f}")' "$1" "$2"; }
# Best wall time of N runs of a command (output discarded).
best_of() {
  local n=$1 best= t0 t1 d; shift
  for _ in $(seq "$n"); do
    t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now)
    d=$(elapsed "$t0" "$t1")
    if [ -z "$best" ] || python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' "$d" "$best"; then best=$d; fi
  done
  echo "$best"
}

bundle_mib=$(( $(stat -c %s "$bundle") / 1048576 ))
gzip_s=$(best_of 1 sh -c "gzip -dc '$bundle' > /dev/null")

# --- serve ---
t0=$(now)
/usr/bin/time -f "%M" -o "$work/serve.maxrss" "$view" serve "$bundle" >"$work/serve.out" 2>"$work/serve.err" &
time_pid=$!
for _ in $(seq 1 6000); do
  grep -q "export KUBECONFIG=" "$work/serve.out" 2>/dev/null && break
  kill -0 "$time_pid" 2>/dev/null || { cat "$work/serve.err" >&2; exit 1; }
  sleep 0.02
done
kubeconfig=$(sed -n 's/.*export KUBECONFIG=//p' "$work/serve.out")
serve_pid=$(pgrep -P "$time_pid" -f "meshgather-view serve" | head -n 1)
url=$(sed -n 's/^ *server: //p' "$kubeconfig")
token=$(sed -n 's/^ *token: //p' "$kubeconfig")
sed -n 's/^ *certificate-authority-data: //p' "$kubeconfig" | base64 -d >"$work/ca.pem"
until curl -sf --cacert "$work/ca.pem" -H "Authorization: Bearer $token" "$url/version" >/dev/null; do sleep 0.02; done
t1=$(now)
first_s=$(elapsed "$t0" "$t1")

# pod_logs/<ns>/<pod>/<container>.log of the largest log.
if [ ! -s "$bundle.largest-log" ]; then
  tar -tzvf "$bundle" | awk '$6 ~ /^pod_logs\// {print $3, $6}' | sort -n | tail -n 1 | cut -d' ' -f2 >"$bundle.largest-log"
fi
IFS=/ read -r _ log_ns last log_file <"$bundle.largest-log"
log_container=${log_file%.log}
kc=(env KUBECACHEDIR="$work/kcache-served" "$kubectl" --kubeconfig "$kubeconfig")
"${kc[@]}" get pods -A >/dev/null  # warms the discovery cache
tail_s=$(best_of 3 "${kc[@]}" logs -n "$log_ns" "$last" -c "$log_container" --tail=100)
log_url="$url/api/v1/namespaces/$log_ns/pods/$last/log?container=$log_container"
curl_log=(curl -sf --cacert "$work/ca.pem" -H "Authorization: Bearer $token" -o /dev/null)
tail_first_byte_s=$(best_of 3 "${curl_log[@]}" "$log_url&tailLines=100")
whole_s=$(best_of 1 "${curl_log[@]}" "$log_url")
client_s=$(best_of 3 "$kubectl" version --client)
pods_served_s=$(best_of 3 "${kc[@]}" get pods -A)
pods_served_n=$("${kc[@]}" get pods -A --no-headers | wc -l)

kill -INT "$serve_pid"; wait "$time_pid" || true; serve_pid=
serve_mib=$(( $(cat "$work/serve.maxrss") / 1024 ))

# --- the simulated API server with the same number of pods ---
python3 "$root/tests/sim/apiserver.py" --state-dir "$work/sim" --mesh gen --pods 5000 --containers 1 \
  --mesh-objects 0 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 600); do [ -f "$work/sim/ready" ] && break; sleep 0.1; done
ks=(env KUBECACHEDIR="$work/kcache-sim" "$kubectl" --kubeconfig "$work/sim/kubeconfig")
"${ks[@]}" get pods -A >/dev/null
pods_sim_s=$(best_of 3 "${ks[@]}" get pods -A)
pods_sim_n=$("${ks[@]}" get pods -A --no-headers | wc -l)
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=

ratio() { python3 -c 'import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f"{a/b:.2f}" if b > 0 else "n/a")' "$1" "$2"; }
echo "bundle: $bundle (${bundle_mib} MiB compressed)"
printf '%-44s %10s %s\n' measurement value notes
printf '%-44s %9ss %s\n' "gzip -dc BUNDLE >/dev/null" "$gzip_s" "the yardstick"
printf '%-44s %9ss %s\n' "serve: first answer" "$first_s" "$(ratio "$first_s" "$gzip_s") x gzip -dc (target <= 1.5)"
printf '%-44s %8sMiB %s\n' "serve: peak memory" "$serve_mib" "(target < 64 MiB)"
printf '%-44s %9ss %s\n' "serve: kubectl logs --tail=100 (1 GiB log)" "$tail_s" "best of 3"
printf '%-44s %9ss %s\n' "serve: curl of that log, --tail=100" "$tail_first_byte_s" "best of 3: the server alone"
printf '%-44s %9ss %s\n' "serve: curl of that log, whole (1 GiB)" "$whole_s" ""
printf '%-44s %9ss %s\n' "kubectl version --client" "$client_s" "best of 3: kubectl's own start-up"
printf '%-44s %9ss %s\n' "serve: kubectl get pods -A ($pods_served_n)" "$pods_served_s" "best of 3"
printf '%-44s %9ss %s\n' "simulated server: kubectl get pods -A ($pods_sim_n)" "$pods_sim_s" "best of 3; served/sim $(ratio "$pods_served_s" "$pods_sim_s")"
# The rows of the other verbs (report, summary, redact) follow here.

# --- redact: the whole bundle copied with its secrets replaced, against one
# gzip -dc | gzip -1 (read the bundle, write one as large) ---
floor_s=$(best_of 1 sh -c "gzip -dc '$bundle' | gzip -1 > /dev/null")
rm -f "$work/redacted.tar.gz"
t0=$(now)
/usr/bin/time -f "%M" -o "$work/redact.maxrss" "$view" redact "$bundle" -o "$work/redacted.tar.gz" \
  >"$work/redact.out" 2>"$work/redact.err" || { cat "$work/redact.err" >&2; exit 1; }
t1=$(now)
redact_s=$(elapsed "$t0" "$t1")
redact_mib=$(( $(cat "$work/redact.maxrss") / 1024 ))
printf '%-44s %9ss %s\n' "gzip -dc BUNDLE | gzip -1 >/dev/null" "$floor_s" "redact's yardstick"
printf '%-44s %9ss %s\n' "redact: whole bundle" "$redact_s" "$(ratio "$redact_s" "$floor_s") x gzip -dc | gzip -1 (target <= 1.5)"
printf '%-44s %8sMiB %s\n' "redact: peak memory" "$redact_mib" "(target < 64 MiB)"

# --- report and summary: best wall time of 3, CPU time and peak memory of
# that run (/usr/bin/time), the page's size. Targets: within 1.5 x gzip -dc,
# under 64 MiB, a page under 5 MiB.
report_row() {
  local label=$1 best= cpu= rss=0 line w c m; shift
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/verb.err" ||
      { cat "$work/verb.err" >&2; exit 1; }
    read -r w c s m <"$work/time"
    c=$(python3 -c 'import sys; print(f"{float(sys.argv[1]) + float(sys.argv[2]):.2f}")' "$c" "$s")
    if [ -z "$best" ] || python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' "$w" "$best"; then
      best=$w cpu=$c
    fi
    [ "$m" -gt "$rss" ] && rss=$m
  done
  printf '%-44s %9ss %s\n' "$label" "$best" "$(ratio "$best" "$gzip_s") x gzip -dc (target <= 1.5); cpu ${cpu}s; peak $(( rss / 1024 )) MiB (target < 64)"
}
report_row "report: the page" "$view" report -o "$work/page.html" "$bundle"
printf '%-44s %8sKiB %s\n' "report: page size" "$(( $(stat -c %s "$work/page.html") / 1024 ))" "(target < 5 MiB)"
report_row "summary" "$view" summary "$bundle"
report_row "summary --json" "$view" summary --json "$bundle"
