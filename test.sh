#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (GUI tests need the virtual X server;
# -noreset keeps it from restarting, and refusing windows, each time its last client leaves).
# With CI=true a test that skips (a peer or tool missing) fails the run, named with its reason.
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
if [ "${CI:-}" = true ]; then
  scripts/report_skipped_tests.py "$report" || status=1
fi
exit "$status"
