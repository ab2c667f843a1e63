#!/usr/bin/env bash
# Installs every Debian package and node package the build, the programs and the tests need.
# Safe to run repeatedly: apt runs only when something is missing.
#   scripts/install_deps.sh [--programs]
# --programs: only what the programs and the local demo need (no node packages, which only
# the tests' cloud peers use).
set -euo pipefail
cd "$(dirname "$0")/.."
programs_only=false
case "${1:-}" in
  "") ;;
  --programs) programs_only=true ;;
  *) echo "usage: scripts/install_deps.sh [--programs]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libopencv-dev libopencv-contrib-dev libcurl4-openssl-dev libssl-dev
  libyaml-cpp-dev libspdlog-dev libfmt-dev libcxxopts-dev nlohmann-json3-dev
  libflatbuffers-dev flatbuffers-compiler zlib1g-dev libdeflate-dev libglfw3-dev libgl-dev libfreetype-dev
  libimgui-dev uuid-dev libsdl2-dev libgtest-dev libgmock-dev
  librust-blake3-dev b3sum fonts-croscore xvfb xauth
  nginx-light lighttpd lighttpd-mod-openssl openssl curl xdotool imagemagick sox python3 python3-numpy python3-yaml
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

$programs_only && exit 0

# Node.js comes with the machine image; its packages are pinned by the lock file.
if ! command -v npm >/dev/null; then
  echo "npm not found: Node.js 20 with npm is required" >&2
  exit 1
fi
if [ ! -f tools/node/node_modules/.package-lock.json ] || [ tools/node/package-lock.json -nt tools/node/node_modules/.package-lock.json ]; then
  (cd tools/node && npm ci --no-audit --no-fund --loglevel=error)
fi
