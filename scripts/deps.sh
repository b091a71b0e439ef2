#!/usr/bin/env bash
# Makes sure the packages needed to build and test Marrowick are installed (Debian 12).
# As root it installs what is missing with apt-get; otherwise it prints the command
# to run and fails.
#   scripts/deps.sh build   packages to build and run the server
#   scripts/deps.sh test    packages to build and run every test as well
set -euo pipefail

build_pkgs=(cmake g++ make libssl-dev zlib1g-dev nlohmann-json3-dev)
# The installation tests check the units with systemd-analyze, render the manual page
# and build the Debian package (dpkg-shlibdeps finds its dependencies); goaccess reads
# the access log and headless Chromium shows pages in the client tests.
test_pkgs=(libgtest-dev python3 curl openssl php-cgi clang libclang-rt-14-dev systemd man-db
           dpkg-dev goaccess chromium)

want=("${build_pkgs[@]}")
if [ "${1:-build}" = "test" ]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with:  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
