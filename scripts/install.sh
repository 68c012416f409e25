#!/usr/bin/env bash
# Builds velmoran from the work tree and installs it into the project-local R
# library .Rlib at the repository root (or $VELMORAN_RLIB), so that nothing is
# written to the site library.
#
# The package is built from a copy of its sources in a temporary directory:
# an in-place build would leave object files in src/ and would reuse any that
# another build left there (compiled with other flags or from older sources).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
lib="${VELMORAN_RLIB:-$root/.Rlib}"
mkdir -p "$lib"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pkg="$work/velmoran"
mkdir -p "$pkg"
for entry in DESCRIPTION NAMESPACE .Rbuildignore configure cleanup R src inst man tests tools data LICENSE; do
  if [ -e "$root/$entry" ]; then
    cp -R "$root/$entry" "$pkg/"
  fi
done
rm -f "$pkg"/src/*.o "$pkg"/src/*.so "$pkg"/src/*.dll

# R compiles with its own flags; src/Makevars adds the numeric ones (no
# contraction into fused multiply-adds, no fast-math). Warnings are made
# errors by the CMake build with VELMORAN_WERROR=ON, which compiles the same
# sources with -Wall -Wextra.
R CMD INSTALL --no-multiarch --library="$lib" "$pkg"
echo "install: velmoran installed into $lib"
