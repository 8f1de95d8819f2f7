#!/bin/sh
# Installs the Debian packages that building, running and testing need, when any is missing.
set -eu
# With "fuzz": also clang and its fuzzing runtime; with "bench": the measuring tools.
packages="g++ cmake make libcurl4-openssl-dev zlib1g-dev rapidjson-dev nlohmann-json3-dev libcli11-dev libgtest-dev libcsv-dev python3 openssl
ca-certificates dpkg-dev file zstd brotli time"
[ "${1:-}" = fuzz ] && packages="$packages clang-16 libclang-rt-16-dev"
# With "fuzz-net": the network fuzzers' fake sites speak HTTP/2 too.
[ "${1:-}" = fuzz-net ] && packages="$packages python3-h2"
[ "${1:-}" = bench ] && packages="$packages hyperfine valgrind curl"
[ "${1:-}" = lint ] && packages="$packages clang-format-16 clang-tidy-16"
missing=""
for package in $packages; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
    missing="$missing $package"
done
[ -z "$missing" ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing Debian packages:$missing" >&2
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing </dev/null
