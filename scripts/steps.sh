# The step runner of the test scripts (sourced, not run): `step NAME CMD...`
# prints "== NAME (at Ns)", N the seconds since the script began, runs CMD and records NAME when it fails; `steps_done
# SCRIPT SUCCESS` prints the last line, which sums up, and exits non-zero
# when any step failed.
steps_start=$SECONDS
failed=()

step() {
  local name=$1
  shift
  echo "== $name (at $((SECONDS - steps_start))s)"
  if "$@"; then
    return 0
  fi
  failed+=("$name")
  return 1
}

steps_done() {
  local script=$1 success=$2 elapsed=$((SECONDS - steps_start))
  if [ ${#failed[@]} -ne 0 ]; then
    echo "$script: FAILED after ${elapsed}s: $(IFS=,; echo "${failed[*]}")"
    exit 1
  fi
  echo "$script: $success in ${elapsed}s"
}
