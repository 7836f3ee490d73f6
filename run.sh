#!/usr/bin/env bash
# The project's two commands.
#   ./run.sh demo   install what is needed, build, and run a CD-ROM
#                   installation in the virtual machine, then boot the disk
#   ./run.sh test   install what is needed, build, and run every test
set -euo pipefail
cd "$(dirname "$0")"

host_packages=(
  build-essential cmake ninja-build nasm file pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography util-linux fdisk e2fsprogs dosfstools mtools xorriso
  qemu-system-x86 qemu-utils busybox-static bash-static e2fsck-static
  iproute2 kmod cpio tar xz-utils zstd
  clang libclang-rt-14-dev libfuzzer-14-dev libsodium-dev
  isolinux syslinux syslinux-common pxelinux extlinux
  nftables vde-switch vde-wirefilter tftpd-hpa tftp-hpa openssh-client
)

install_packages() {
  local missing=()
  for p in "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  # The installation environment takes its kernel from the package lists too.
  if ((${#missing[@]})) || ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    apt-get update -qq
  fi
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build
}

case "${1:-}" in
  demo)
    install_packages
    build
    cmake --build build --target router-packages
    exec python3 env/demo.py
    ;;
  test)
    install_packages
    build
    cd build
    exec ctest --output-on-failure -j "$(( $(nproc) > 4 ? $(nproc) : 4 ))"
    ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
