#!/usr/bin/env bash
# Builds what it starts, then starts it:
#   ./run.sh                      the local demo in the engine's window (tools/local-demo.sh --gui)
#   ./run.sh engine [options]     the engine
#   ./run.sh explorer [options]   the explorer
#   ./run.sh hits [options]       the drift search (telmora_hits --help)
# Only the programs (and the demo's tools) are built; ./test.sh builds and runs everything.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'TEXT'
usage: ./run.sh                      run the local demo in the engine's window
       ./run.sh engine [options]     build and start the engine
       ./run.sh explorer [options]   build and start the explorer
       ./run.sh hits [options]       build and run the drift search (./run.sh hits --help)
The demo keeps its folder (downloads, job, collection) for the next run; see
tools/local-demo.sh --help for a fresh demo and for opening its collection in the explorer.
TEXT
}

# Arguments are checked before anything is installed or built.
(($# == 0)) && exec tools/local-demo.sh --gui
program="$1"
case "$program" in
  engine | explorer | hits) shift ;;
  -h | --help) usage; exit 0 ;;
  *) echo "Unknown program or option: $program" >&2; usage >&2; exit 2 ;;
esac
# Their output goes to standard error: the program's own output (a table of hits) stays clean.
scripts/install_deps.sh --programs >&2
scripts/build.sh "telmora_$program" >&2
exec "build/telmora_$program" "$@"
