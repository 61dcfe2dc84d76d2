#!/usr/bin/env bash
# Installs the stack, builds everything with the sanitizers on, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/test
# With ccache installed, a second checkout or build folder reuses the objects compiled here: paths
# under the checkout are hashed relative to it. Nothing depends on the cache being there or warm.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Line tables only (-g1): sanitizer reports still name the file and line, and the build is about a
# fifth cheaper than with full debug information.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
cmake --build "$build"
# The leak check's own walk of other libraries' thread-local blocks can read a range the runtime
# recorded wrongly and crash after every test passed ("Tracer caught signal 11"), depending only on
# how the test program happens to be laid out; it then reports no leak. Those blocks are then not
# scanned, which could only add reports, never hide a leak.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The window tests load the system's display libraries, some of which never free a few blocks.
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
