#!/usr/bin/env bash
# Soak run (scripts/soak.R): one R session calls every entry point
# SOAK_CALLS times (default 100000) with varied valid inputs and reports
# resident memory, bit identity of repeated calls and per-call times.  The
# package is installed into the project-local library .Rlib first; the
# report is kept in build/soak/report.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/soak
if [ -x scripts/install.sh ]; then
  ./scripts/install.sh >build/soak/install.log 2>&1
else
  mkdir -p .Rlib
  R CMD INSTALL --no-multiarch --library=.Rlib . >build/soak/install.log 2>&1
fi
Rscript --vanilla scripts/soak.R build/soak/report.txt
