#!/bin/sh
# Puts the istioctl of Istio release ISTIO_VERSION for the architecture
# TARGETARCH (amd64 or arm64; unset: this machine's) into the directory $1,
# after checking the release archive against that architecture's published
# SHA-256, ISTIO_SHA256_AMD64 or ISTIO_SHA256_ARM64 (the other one may be
# unset). deploy/Containerfile runs it with its build arguments.
set -eu
dir=${1:?usage: fetch-istioctl.sh DIR}
arch=${TARGETARCH:-$(dpkg --print-architecture)}
case $arch in
  amd64) sha=${ISTIO_SHA256_AMD64:-} sha_name=ISTIO_SHA256_AMD64 ;;
  arm64) sha=${ISTIO_SHA256_ARM64:-} sha_name=ISTIO_SHA256_ARM64 ;;
  *) echo "fetch-istioctl: no istioctl for the architecture \"$arch\"" >&2; exit 1 ;;
esac
[ -n "${ISTIO_VERSION:-}" ] || { echo "fetch-istioctl: ISTIO_VERSION is not set" >&2; exit 1; }
[ -n "$sha" ] || { echo "fetch-istioctl: $sha_name is not set (the image is for $arch)" >&2; exit 1; }

archive=$(mktemp)
trap 'rm -f "$archive"' EXIT
curl -fsSLo "$archive" \
  "https://github.com/istio/istio/releases/download/$ISTIO_VERSION/istioctl-$ISTIO_VERSION-linux-$arch.tar.gz"
echo "$sha  $archive" | sha256sum -c --quiet - || {
  echo "fetch-istioctl: istioctl-$ISTIO_VERSION-linux-$arch.tar.gz does not match $sha_name" >&2
  exit 1
}
tar -xzf "$archive" -C "$dir" istioctl
