#!/usr/bin/env bash
# Installs the Debian packages that building and testing meshgather need.
# Idempotent: asks apt only when something is missing, and is quiet when
# everything is there. Runs as root, or through sudo when available.
#
#   scripts/install-deps.sh          for building and testing on this machine
#   scripts/install-deps.sh arm64    also for building for arm64 here: Debian's
#                                    cross compiler, the arm64 libraries
#                                    (multiarch name:arm64) and qemu-user to
#                                    run what it builds
set -euo pipefail
cross=${1:-}
case $cross in
  "" | arm64) ;;
  *) echo "usage: install-deps.sh [arm64]" >&2; exit 2 ;;
esac

packages=(
  build-essential g++ cmake pkg-config make
  # The test command builds with Ninja: it keeps both cores busy to the end.
  ninja-build
  libcurl4-openssl-dev libssl-dev zlib1g-dev libyaml-dev rapidjson-dev libutf8proc-dev
  libgtest-dev libgmock-dev
  libarchive-dev
  # meshgather-view serve: HTTP over TLS (cpp-httplib, built with OpenSSL).
  libcpp-httplib-dev
  # meshgather-view redact: the user's --pattern expressions (PCRE2).
  libpcre2-dev
  python3 openssl libarchive-tools tar gzip
  # The manual page is checked by rendering it.
  groff-base man-db
  clang libclang-rt-dev
  # The style check (scripts/check_style.py): layout and naming.
  clang-format clang-tidy
  # Real servers the tests put on loopback: an HTTP/2 reverse proxy, an HTTP
  # forward proxy, TLS in front of it, a SOCKS5 proxy.
  nghttp2-proxy tinyproxy stunnel4 dante-server
  # The Debian package: CPack's DEB generator computes Depends with
  # dpkg-shlibdeps (dpkg-dev), which needs file and readelf (binutils);
  # lintian checks the result.
  dpkg-dev file binutils lintian
  # The shells whose completion files the tests run (bash is there anyway).
  zsh fish
  # The browser that renders meshgather-view's report page in its tests.
  chromium
)
# The tests that compare the simulated API server with a real client need a
# kubectl; Debian's comes with kubernetes-client. A kubectl already on PATH
# (for example a newer one installed by hand) is kept: the package would
# replace it.
command -v kubectl >/dev/null || packages+=(kubernetes-client)

# The libraries the build links, again for the other architecture; a
# multiarch -dev package must have the same version as this machine's, so
# apt may upgrade those to match.
if [ -n "$cross" ]; then
  packages+=(crossbuild-essential-"$cross" qemu-user)
  for p in libcurl4-openssl-dev libssl-dev zlib1g-dev libyaml-dev libutf8proc-dev \
           libgtest-dev libgmock-dev libarchive-dev libcpp-httplib-dev libpcre2-dev; do
    packages+=("$p:$cross")
  done
fi

# Installed for this machine's architecture (or for all), or for the one a
# name:arch asks for; a package of another architecture does not count.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=$native
  [ "$name" = "$1" ] || arch=${1#*:}
  dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null | grep -Eqx "($arch|all) install ok installed"
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [ -n "$cross" ] && ! dpkg --print-foreign-architectures | grep -qx "$cross"; then
  "${sudo[@]}" dpkg --add-architecture "$cross"
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
