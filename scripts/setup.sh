#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running velmoran need.
# Idempotent: a package already installed is left alone, and nothing is fetched
# when all of them are present, so a user who is not root can run it once the
# printed apt-get line has been run with sudo.
set -euo pipefail

packages=(
  r-base-dev r-cran-matrix r-cran-testthat r-cran-lme4 r-cran-mass r-cran-glmmtmb r-cran-mvtnorm
  r-cran-roxygen2 cmake g++ make libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
  clang-format valgrind binutils
  r-cran-snow r-cran-rmpi openmpi-bin libopenmpi-dev
  r-cran-broom.mixed r-cran-emmeans r-cran-performance r-cran-insight r-cran-parameters
  r-cran-ggeffects r-cran-car r-cran-sandwich r-cran-lattice r-cran-mlmrev r-cran-numderiv
  r-cran-ordinal libmpfr-dev vde2 iputils-ping
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all required Debian packages are installed"
  exit 0
fi

install_line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: installing them needs root; run this first, then run the command again:" >&2
  echo "  sudo apt-get update && sudo $install_line" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends "${missing[@]}"
