#!/usr/bin/env bash
# Installs what is missing, builds and starts a program: ./run.sh [engine|explorer] [options]
# Without an argument it runs the local demo in the engine's window (tools/local-demo.sh --gui).
set -euo pipefail
cd "$(dirname "$0")"
[ $# -eq 0 ] && exec tools/local-demo.sh --gui
program="${1:-engine}"
[ $# -gt 0 ] && shift
scripts/install_deps.sh
scripts/build.sh
case "$program" in
  engine)
    exec build/telmora_engine "$@" ;;
  explorer)
    exec build/telmora_explorer "$@" ;;
  *) echo "usage: ./run.sh [engine|explorer] [options]" >&2; exit 2 ;;
esac
