#!/usr/bin/env bash
# Runs every test: the native tests (warnings as errors, then under ASan and
# UBSan), the host tests through .C on the installed package, and the short
# fuzz pass and thread tests where their scripts exist. Stops at the first
# failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${VELMORAN_JOBS:-8}"

step() { printf '\n==== %s\n' "$*"; }

step "set-up"
./scripts/setup.sh

step "native tests, Release build, warnings as errors (build/ci)"
cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=Release -DVELMORAN_WERROR=ON -DVELMORAN_BENCH=ON
cmake --build build/ci -j "$jobs"
ctest --test-dir build/ci --output-on-failure --no-tests=error -j "$jobs"

step "native tests under AddressSanitizer and UndefinedBehaviorSanitizer (build/asan)"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAN_SANITIZE=ON -DVELMORAN_WERROR=ON
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

step "install into .Rlib"
./scripts/install.sh

step "host tests through .C (tests/testthat)"
R_LIBS="$root/.Rlib" Rscript -e '
  .libPaths(c(file.path(getwd(), ".Rlib"), .libPaths()))
  library(testthat)
  options(testthat.progress.max_fails = 1000L)
  test_dir("tests/testthat", package = "velmoran", load_package = "installed",
           reporter = "summary", stop_on_failure = TRUE, stop_on_warning = FALSE)
'

for extra in "scripts/fuzz.sh --ci" "scripts/threads.sh"; do
  script="${extra%% *}"
  if [ -x "$script" ]; then
    step "$extra"
    # shellcheck disable=SC2086
    ./$extra
  fi
done

step "all tests passed"
