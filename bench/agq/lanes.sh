#!/usr/bin/env bash
# The vectorised terms against the floor of their transcendental calls, in one
# run: the library's passes on every path (bench/agq/lanes.R, the installed
# package in .Rlib) and then the scalar and libmvec floor over the same pairs
# and the lane kernels alone (velmoran_lanes_floor, velmoran_lanes_kernels from a CMake build with -DVELMORAN_BENCH=ON in
# build/bench, or $VELMORAN_FLOOR).  Run from the repository root.
set -euo pipefail
out="${1:-bench/agq/results}"
floor="${VELMORAN_FLOOR:-build/bench/bench/velmoran_lanes_floor}"
mkdir -p "$out"
uptime | tee "$out/lanes_load.txt"
Rscript bench/agq/lanes.R "$out"
"$floor" 100000 20 | tee "$out/lanes_floor.csv"
"${VELMORAN_KERNELS:-$(dirname "$floor")/velmoran_lanes_kernels}" 2>/dev/null | tee "$out/lanes_kernels.csv"
uptime | tee -a "$out/lanes_load.txt"
