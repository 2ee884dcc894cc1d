#!/usr/bin/env bash
# Installs what Norvex needs to build and test on Debian 12. Run as root (or through sudo).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  build-essential cmake pkg-config git
  zlib1g-dev libjpeg-dev libflac-dev libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev nettle-dev libxml2-utils
  mtools dosfstools ntfs-3g fuse3 sleuthkit fdisk faketime exfatprogs exfat-fuse
  fusefat e2fsprogs mount python3
  imagemagick libimage-exiftool-perl flac vorbis-tools testdisk bc
  clang libclang-rt-14-dev
  qt6-base-dev qt6-svg-dev fonts-dejavu-core fonts-wqy-microhei
  libsystemd-dev dbus python3-dbus python3-gi
  dpkg-dev desktop-file-utils appstream man-db
  qt6-base-dev fonts-dejavu-core
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
