#!/usr/bin/env bash
# Installs every Debian package and node package the build, the programs and the tests need.
# Safe to run repeatedly: apt and npm run only when something is missing.
#   scripts/install_deps.sh [--programs]
# --programs: only what building and running the programs and the local demo needs (the
# icon fonts the programs embed included); the tests' tools and cloud peers are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
programs_only=false
case "${1:-}" in
  "") ;;
  --programs) programs_only=true ;;
  *) echo "usage: scripts/install_deps.sh [--programs]" >&2; exit 2 ;;
esac

# The whole tree is configured even when only a program is built, so GoogleTest is here too.
program_packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libopencv-dev libopencv-contrib-dev libcurl4-openssl-dev libssl-dev
  libyaml-cpp-dev libspdlog-dev libfmt-dev libcxxopts-dev nlohmann-json3-dev
  libflatbuffers-dev flatbuffers-compiler zlib1g-dev libdeflate-dev libglfw3-dev libgl-dev libfreetype-dev
  libimgui-dev uuid-dev libsdl2-dev libgtest-dev libgmock-dev
  librust-blake3-dev fonts-croscore
  nginx-light openssl curl python3 python3-yaml
)
# libxdamage1: the window tests count the frames a program draws through X damage reports.
test_packages=(
  b3sum xvfb xauth lighttpd lighttpd-mod-openssl xdotool imagemagick sox python3-numpy libxdamage1
)
packages=("${program_packages[@]}")
$programs_only || packages+=("${test_packages[@]}")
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

# Node.js comes with the machine image; each folder's packages are pinned by its lock file.
if ! command -v npm >/dev/null; then
  echo "npm not found: Node.js 20 with npm is required" >&2
  exit 1
fi
# npm_ci FOLDER [npm options]: installs the folder's locked packages when they are missing or stale.
npm_ci() {
  local folder="$1"
  shift
  if [ ! -f "$folder/node_modules/.package-lock.json" ] ||
    [ "$folder/package-lock.json" -nt "$folder/node_modules/.package-lock.json" ]; then
    (cd "$folder" && npm ci --no-audit --no-fund --loglevel=error "$@")
  fi
}
# The icon fonts the programs embed; the package's install script only prints a notice.
npm_ci resources/icon_fonts --ignore-scripts
$programs_only && exit 0
# The local cloud peers the tests start.
npm_ci tools/node
