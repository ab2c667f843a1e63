#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, RelWithDebInfo): everything, or only the
# targets named (scripts/build.sh telmora_engine telmora_explorer).
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
# ccache, when present, shares compiled objects between checkouts of the tree.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# An existing build directory is configured again by the build itself when a CMake file changes.
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
targets=()
(($#)) && targets=(--target "$@")
cmake --build build -j "$(nproc)" "${targets[@]}"
