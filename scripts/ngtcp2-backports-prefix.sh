#!/usr/bin/env bash
# Unpacks the QUIC library ngtcp2 1.11 (with its GnuTLS crypto library) from Debian's
# bookworm-backports suite into a folder of its own, without installing it: for a build of the
# tree on 1.11 beside the machine's 0.12 (bench/quic_library_compare.sh compares the two).
#
#   scripts/ngtcp2-backports-prefix.sh [DIR, default .deps-ngtcp2 in the tree]
#   cmake --preset release -B build/release-ngtcp2-1.11 -DCMAKE_PREFIX_PATH=DIR/root/usr
#
# Adds the suite to apt's sources when it is not there yet (nothing moves to it by itself: apt
# keeps backports at a priority below the default) and fetches the four packages with
# `apt-get download`. Binaries of that build find the libraries in DIR through their run path.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(realpath -m "${1:-$root/.deps-ngtcp2}")"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" "Suites: bookworm-backports" "Components: main" \
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
    $SUDO tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
  $SUDO apt-get update -qq
fi
mkdir -p "$dir/debs"
chmod 755 "$dir/debs"  # apt's download user writes there
packages=(libngtcp2-dev libngtcp2-crypto-gnutls-dev libngtcp2-16 libngtcp2-crypto-gnutls8)
(cd "$dir/debs" && apt-get download -qq "${packages[@]/%//bookworm-backports}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
rm -rf "$dir/root"
for deb in "$dir"/debs/*.deb; do dpkg -x "$deb" "$dir/root"; done
for pc in "$dir"/root/usr/lib/*/pkgconfig/libngtcp2*.pc; do
  sed -i "s|^prefix=.*|prefix=$dir/root/usr|" "$pc"
done
version=$(PKG_CONFIG_PATH="$(dirname "$(ls "$dir"/root/usr/lib/*/pkgconfig/libngtcp2.pc)")" pkg-config --modversion libngtcp2)
echo "ngtcp2 $version in $dir/root (cmake ... -DCMAKE_PREFIX_PATH=$dir/root/usr)"
