#!/usr/bin/env bash
# Installs the stack, builds the game optimised, and runs it from the repository root (where mods/ is).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/release
# With ccache installed, other checkouts and build folders share the objects compiled here.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_TESTS=OFF -DKEST_BENCH=OFF >/dev/null
cmake --build "$build" --target kestrunia
exec "$build/kestrunia"
