#!/usr/bin/env bash
# The thread-count bit-identity tests under ThreadSanitizer (build/tsan).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${VELMORAN_JOBS:-8}"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAN_TSAN=ON -DVELMORAN_WERROR=ON
cmake --build build/tsan -j "$jobs" --target velmoran_native_tests
R_HOME="$(R RHOME)" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build/tsan/tests/native/velmoran_native_tests --gtest_filter='Threads.*'
