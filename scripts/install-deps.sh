#!/usr/bin/env bash
# Installs every Debian package (and npm test tool) that building and testing nilvo needs.
# Idempotent: quiet and quick when everything is already present.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # runtime and networking
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libsodium-dev libfmt-dev nlohmann-json3-dev libcli11-dev
  # the 2048-word list of word room codes (embedded at build time)
  python3-mnemonic
  libzstd-dev liblz4-dev zlib1g-dev
  libgnutls28-dev libnghttp2-dev
  libcurl4-openssl-dev libnice-dev libglib2.0-dev libpq-dev libmaxminddb-dev
  # test GeoIP databases are written locally with it
  libmaxmind-db-writer-perl
  # hashing: BLAKE3 C sources are compiled from this package; b3sum is a test oracle
  librust-blake3-dev b3sum
  # keychain (Secret Service) and its test daemon
  libsecret-1-dev gnome-keyring dbus dbus-x11 libsecret-tools
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets: libFuzzer with ASan and UBSan (clang 14 cannot build C++23 against libstdc++ 12)
  clang-19 libclang-rt-19-dev
  # npm test tools (tests/tools/*): the RaptorQ interop oracle, the OpenID Connect provider and
  # the browser driver of the sign-in tests (with a real headless browser)
  nodejs chromium
  # test database server (scripts/fixtures/pg.sh runs initdb/pg_ctl as the postgres user)
  postgresql util-linux
  iproute2 nftables procps psmisc
  # STUN/TURN test server
  coturn
  # the plain TCP copy baseline of bench/cli_transfer.sh
  socat
  # the kernel TCP baselines (CUBIC, BBR) of bench/wan_transfer.sh, and its (and
  # bench/cli_transfer.sh's) arithmetic on timings
  iperf3 bc
  # the direct-I/O disk baseline of bench/hardware_bench.sh
  fio
  # the receiver's system calls per file in bench/folder_bench.sh
  strace
  # the peer-tool baseline of bench/folder_bench.sh: magic-wormhole with its own mailbox server
  # and transit relay (twist3), all inside the bench's namespace
  magic-wormhole python3-magic-wormhole-mailbox-server magic-wormhole-transit-relay
  # S3 storage client: the XML reader of the replies; botocore as the signature oracle, and
  # the aws and rclone command lines for the interoperability tests
  libexpat1-dev python3-botocore awscli rclone
  # the Google Cloud Storage fake of the storage tests verifies service-account JWTs with it
  python3-cryptography
  # the scripted browser of the Google Drive sign-in tests (tests/tools/drive-fake/open-url.sh;
  # the fake Drive server itself is node without packages)
  curl
  # the native file picker's real dialog under a virtual display (zenity), typed into by xdotool
  xvfb zenity xdotool
  # the desktop client nilvo_gui: Dear ImGui 1.86 (a static libimgui.a with the GLFW and OpenGL3
  # backends and imgui_freetype, whose FreeType we link), GLFW 3.3, Xlib (the drag-and-drop
  # messages GLFW does not report, and the tests' drag source), stb_image_write for the test
  # screenshots, the embedded DejaVu Sans; and its real-window tests: xwininfo (x11-utils), the
  # notification and .desktop tools, and the fake notification daemon (python3-dbus)
  libimgui-dev libglfw3-dev libx11-dev libstb-dev libfreetype-dev fonts-dejavu-core fonts-noto-cjk fonts-symbola
  x11-utils libnotify-bin desktop-file-utils python3-dbus python3-gi
  # Unicode's full case mapping for the avatar's initials
  libicu-dev
)

export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

# The QUIC library: Debian 12's ngtcp2 0.12 with its GnuTLS crypto library. With
# NILVO_QUIC_BACKPORTS=1 it is ngtcp2 1.11 from Debian's own bookworm-backports suite instead,
# pinned so that only its packages move there (everything else in the suite stays below the
# default priority); the engine builds on both (transport/CMakeLists.txt).
QUIC_PACKAGES=(libngtcp2-dev libngtcp2-crypto-gnutls-dev libngtcp2-16 libngtcp2-crypto-gnutls8)
QUIC_MIN_VERSION=1.11
backports_list=/etc/apt/sources.list.d/bookworm-backports.sources
backports_pin=/etc/apt/preferences.d/nilvo-quic-backports
want_list="Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
want_pin="# bookworm-backports: only the QUIC library's packages come from it (nilvo's install-deps.sh).
Package: *
Pin: release n=bookworm-backports
Pin-Priority: 100

Package: ${QUIC_PACKAGES[*]}
Pin: release n=bookworm-backports
Pin-Priority: 600"
sources_changed=0
quic_missing=()
quic_from_backports() {
  if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "install-deps: adding Debian's bookworm-backports suite (for the QUIC library only)"
    printf '%s\n' "$want_list" | $SUDO tee "$backports_list" >/dev/null
    sources_changed=1
  fi
  if [ "$(cat "$backports_pin" 2>/dev/null)" != "$want_pin" ]; then
    printf '%s\n' "$want_pin" | $SUDO tee "$backports_pin" >/dev/null
    sources_changed=1
  fi
  local have
  for p in libngtcp2-dev libngtcp2-crypto-gnutls-dev; do
    have=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)
    if [ -z "$have" ] || ! dpkg --compare-versions "$have" ge "$QUIC_MIN_VERSION"; then quic_missing+=("$p"); fi
  done
}
if [ "${NILVO_QUIC_BACKPORTS:-0}" = 1 ]; then
  quic_from_backports
else
  PACKAGES+=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})) || ((${#quic_missing[@]})) || ((sources_changed)); then
  $SUDO apt-get update -qq
fi
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ((${#quic_missing[@]})); then
  echo "install-deps: installing ${quic_missing[*]} from bookworm-backports (ngtcp2 >= $QUIC_MIN_VERSION)"
  $SUDO apt-get install -y -qq --no-install-recommends "${quic_missing[@]}" >/dev/null
fi

# npm test tools (tests/tools/<tool>/), each pinned by its package-lock.json, installed with
# `npm ci` into the tool's own node_modules/ (git-ignored), using the npm that ships beside the
# machine's node (Debian's separate npm package belongs to its older node). A tool that cannot
# be installed leaves its tests skipping, or failing under CI.
node_bin=$(command -v node || true)
npm_bin=""
if [ -n "$node_bin" ]; then
  npm_bin="$(dirname "$(readlink -f "$node_bin")")/npm"
  [ -x "$npm_bin" ] || npm_bin=$(command -v npm || true)
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
for tool in raptorq oidc s3rver azurite webui; do
  dir="$root/tests/tools/$tool"
  if [ -z "$npm_bin" ]; then
    echo "install-deps: node or npm not found; the tests that use tests/tools/$tool will skip (fail under CI)" >&2
  elif [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
    (cd "$dir" && "$npm_bin" ci --no-audit --no-fund --silent >/dev/null) ||
      echo "install-deps: npm ci failed in tests/tools/$tool; its tests will skip (fail under CI)" >&2
  fi
done
