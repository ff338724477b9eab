#!/usr/bin/env bash
# Builds meshgather for arm64 on this amd64 Debian machine and checks what
# it built: Debian's cross compiler with the arm64 libraries
# (scripts/install-deps.sh arm64) and the toolchain file
# cmake/aarch64-linux-gnu.cmake, into build-arm64/ with warnings as errors;
# every test not labelled slow runs under qemu-user (the slow ones start
# the simulated servers and kubectl around the built program, and the
# program runs the same on both architectures); then the arm64 Debian
# package is made and checked: its Architecture, its Depends against the
# libraries the binary links (readelf -d, each library's arm64 package),
# lintian, and the unpacked tool answering -v under qemu.
# Exits non-zero when any step fails; the last line sums up.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/steps.sh

jobs=$(nproc 2>/dev/null || echo 2)
build=build-arm64

# Tests that qemu-user cannot run, with the reason: RunProcess.StartFailures...
# and ExecTest.StartFailures start a file that is no program. qemu-user runs
# the vfork-style clone of posix_spawn as a plain fork, so the errno of the
# failed exec (ENOEXEC) never reaches the parent, which sees exit status 127
# instead; the kernel reports it, natively and on a real arm64 machine.
emulator_cannot='^(RunProcess|ExecTest)\.StartFailures'

# The package's Depends name exactly the arm64 packages that hold the
# libraries its programs link, the package passes lintian, and its tool runs.
check_package() {
  local deb ok=0 unpacked
  deb=$(ls "$build"/package/meshgather_*_arm64.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { echo "no meshgather_*_arm64.deb in $build/package" >&2; return 1; }
  echo "$deb"
  dpkg-deb -f "$deb" Architecture Depends
  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked" || { rm -rf "$unpacked"; return 1; }

  [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || { echo "Architecture is not arm64" >&2; ok=1; }
  local program lib path owner want=() have=()
  for program in $(find "$unpacked/usr/bin" -type f); do
    [ "$(od -An -c -N4 "$program" | tr -d ' ')" = '177ELF' ] || continue
    for lib in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      path=
      for dir in /usr/lib/aarch64-linux-gnu /lib/aarch64-linux-gnu; do
        [ -e "$dir/$lib" ] && { path=$(readlink -f "$dir/$lib"); break; }
      done
      [ -n "$path" ] || { echo "$lib: no arm64 package holds it" >&2; ok=1; continue; }
      owner=$(dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "${path#/usr}")
      want+=("${owner%%:*}")
    done
  done
  mapfile -t have < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
  mapfile -t want < <(printf '%s\n' "${want[@]}" | sort -u)
  echo "linked libraries are in: ${want[*]}"
  if [ -z "${want[*]}" ] || [ "${have[*]}" != "${want[*]}" ]; then
    echo "Depends names ${have[*]}; the linked libraries are in ${want[*]}" >&2
    ok=1
  fi

  LC_ALL=C.UTF-8 lintian --fail-on error --tag-display-limit 0 --color never "$deb" || ok=1

  qemu-aarch64 "$unpacked/usr/bin/kubectl-meshgather" -v | grep -qx "meshgather .*" ||
    { echo "the packaged tool does not run" >&2; ok=1; }
  rm -rf "$unpacked"
  return $ok
}

step "install dependencies" scripts/install-deps.sh arm64 || { echo "test-arm64.sh: FAILED (install dependencies)"; exit 1; }

if step "configure" cmake -S . -B "$build" --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Check \
     -DMESHGATHER_WERROR=ON -DMESHGATHER_BUILD_BENCH=OFF &&
   step "build" cmake --build "$build" -j"$jobs"; then
  step "tests (qemu-user)" ctest --test-dir "$build" -LE slow -E "$emulator_cannot" --output-on-failure -j2
  rm -f "$build"/package/meshgather_*.deb
  step "package" cpack --config "$build/CPackConfig.cmake" -G DEB -B "$build/package" &&
    step "package check" check_package
fi

steps_done test-arm64.sh "the arm64 build, its tests and its package passed"
