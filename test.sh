#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (GUI tests need the virtual X server;
# -noreset keeps it from restarting, and refusing windows, each time its last client leaves).
# A test counted as skipped that also failed fails the run; with CI=true any test that skips
# (a peer or tool missing) does too, named with its reason.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install_deps.sh
scripts/build.sh
export SDL_AUDIODRIVER=dummy
report="$PWD/build/Testing/ctest-results.xml"
rm -f "$report"
status=0
(cd build && xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest --output-on-failure -j "$(nproc)" --timeout 600 --output-junit "$report") || status=$?
skips=(--allow-skips)
if [ "${CI:-}" = true ]; then skips=(); fi
scripts/report_skipped_tests.py "${skips[@]}" "$report" || status=1
exit "$status"
