#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (GUI tests need the virtual X server;
# -noreset keeps it from restarting, and refusing windows, each time its last client leaves).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install_deps.sh
scripts/build.sh
export SDL_AUDIODRIVER=dummy
cd build
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --output-on-failure -j "$(nproc)" --timeout 600
