#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the program needs.
# Idempotent: packages already present are left alone, and apt is asked only when one is missing.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git ccache lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  libiniparser-dev libssl-dev
  libx264-dev libavcodec-dev libavutil-dev libswscale-dev
  libjpeg-dev libpng-dev
  libsdl1.2-dev libsdl-ttf2.0-dev libfreetype-dev
  fonts-dejavu-core fonts-arphic-ukai
  libfdk-aac-dev
  ffmpeg gstreamer1.0-tools libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  edid-decode python3
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# FDK AAC lives in Debian's non-free component: add it for the machine's own suite,
# signed by the same Debian keyring, when no source lists it yet.
NONFREE=/etc/apt/sources.list.d/kv210-non-free.sources
if ! grep -rqs 'non-free' /etc/apt/sources.list /etc/apt/sources.list.d/ ; then
  . /etc/os-release
  suite="${VERSION_CODENAME:-bookworm}"
  uri=$(grep -rhs '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -m1 '/debian$' || true)
  [ -n "$uri" ] || uri="http://deb.debian.org/debian"
  $SUDO tee "$NONFREE" >/dev/null <<SRC
Types: deb
URIs: $uri
Suites: $suite $suite-updates
Components: non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
