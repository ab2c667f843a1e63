#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (GUI tests need the virtual X server).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install_deps.sh
scripts/build.sh
export SDL_AUDIODRIVER=dummy
cd build
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "$(nproc)" --timeout 600
