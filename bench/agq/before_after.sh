#!/usr/bin/env bash
# Two installed builds of the package side by side in one run: for each
# model, path and thread count, bench/agq/pairs_one.R for each library in
# turn, REPS rounds (one process per measurement), so that a changing load
# falls on both alike.  Prints CSV rows: library, model, path, threads, ns
# per pair, load average.  Run from the repository root.
#
# Usage: bench/agq/before_after.sh LIB_BEFORE LIB_AFTER [REPS]
set -euo pipefail
before="$1"
after="$2"
reps="${3:-3}"
echo "library,model,path,threads,ns_per_pair,load"
for round in $(seq "$reps"); do
  for model in logit poisson; do
    for path in avx2 avx512; do
      for threads in 1 8; do
        for lib in "$before" "$after"; do
          Rscript bench/agq/pairs_one.R "$lib" "$model" "$path" "$threads"
        done
      done
    done
  done
done
