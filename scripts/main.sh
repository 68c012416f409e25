#!/usr/bin/env bash
# The main job: installs what is missing, builds and installs velmoran into the
# project-local library, and prints the demo tables (and, when the R front end
# ships its comparison script, the model comparison against other tools).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

./scripts/setup.sh
./scripts/install.sh
Rscript scripts/demo.R
if [ -f scripts/compare.R ]; then
  Rscript scripts/compare.R
fi
