#!/usr/bin/env bash
# Installs the Debian packages meshwave needs to build, test, fuzz and benchmark.
# Idempotent: packages already present are skipped, so a second run is quick.
set -euo pipefail
pkgs=(build-essential cmake pkg-config libace-dev libjsoncpp-dev libssl-dev
      libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
      iproute2 util-linux iputils-ping python3)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
