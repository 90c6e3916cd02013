#!/usr/bin/env bash
# Installs the Debian 12 packages meshwave needs to build, test, fuzz and
# benchmark (nftables: the end-to-end tests' NAT routers; nc: the console),
# and what the i386 program meshwave32 needs: the multilib compiler, the i386
# libcrypto, user-mode emulation to run it on an x86-64 host, and the i386 ACE
# runtime unpacked into build/deps/ace32 (the amd64 ACE headers serve both; the
# i386 package itself cannot be installed beside the amd64 one).
# Idempotent: what is already present is skipped, so a second run is quick.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo

pkgs=(build-essential cmake pkg-config libace-dev libjsoncpp-dev libssl-dev
      libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
      iproute2 util-linux iputils-ping python3 nftables
      g++-multilib libssl-dev:i386)
# meshwave32's process tests also list its log directory on a loop-mounted ext4.
pkgs+=(e2fsprogs mount)
# nc, to talk to a running meshwave's local console (README, "The console").
pkgs+=(netcat-openbsd)

updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then $SUDO apt-get update -qq; updated=1; fi
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding the i386 architecture"
  $SUDO dpkg --add-architecture i386
  apt_update
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# User-mode emulation for meshwave32's tests. The qemu-i386 of Debian 12
# (7.2) keeps one descriptor table for all threads of a program: once a
# signal handler returns, the thread that ran it takes on the thread-local
# storage of the newest thread, so its joins fail and the program crashes
# now and then. The qemu of Debian 12's backports (10.0) does not.
qemu_major() { qemu-i386 --version 2>/dev/null | sed -n 's/^qemu-i386 version \([0-9]*\).*/\1/p'; }
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ "$codename" = bookworm ]; then
  major=$(qemu_major || true)  # empty when qemu-i386 is not installed yet
  if [ -z "$major" ] || [ "$major" -lt 10 ]; then
    if ! grep -rqs '^[^#]*bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
      echo "deb http://deb.debian.org/debian bookworm-backports main" |
        $SUDO tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
      updated=0
    fi
    echo "installing qemu-user from bookworm-backports"
    apt_update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -t bookworm-backports --no-install-recommends \
      qemu-user >/dev/null
  fi
elif ! command -v qemu-i386 >/dev/null; then
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq qemu-user >/dev/null
fi

# The i386 ACE runtime of the same version as the installed headers.
ace32=build/deps/ace32
ace32_lib=$ace32/usr/lib/i386-linux-gnu
if [ ! -e "$ace32_lib/libACE.so" ]; then
  ace_pkg=$(dpkg-query -W -f='${Package} ${Status}\n' 'libace-[0-9]*' 2>/dev/null |
            awk '/install ok installed/ && !found {print $1; found = 1}')
  ace_ver=$(dpkg-query -W -f='${Version}' "$ace_pkg")
  echo "unpacking $ace_pkg:i386 $ace_ver into $ace32"
  dl=$(mktemp -d)
  # apt-get download writes into the working directory; the _apt user may
  # not enter a root-owned temp dir, so let it.
  chmod 755 "$dl"
  if ! (cd "$dl" && apt-get download -qq "$ace_pkg:i386=$ace_ver" 2>/dev/null); then
    apt_update
    (cd "$dl" && apt-get download -qq "$ace_pkg:i386=$ace_ver")
  fi
  rm -rf "$ace32"
  mkdir -p "$ace32"
  dpkg-deb -x "$dl"/*.deb "$ace32"
  rm -rf "$dl"
  lib=$(cd "$ace32_lib" && ls libACE-*.so | head -1)
  ln -sf "$lib" "$ace32_lib/libACE.so"
fi
