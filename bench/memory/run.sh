#!/bin/sh
# Peak memory and fit size per observation at 10^6 and 10^7 rows, velmoran
# beside glmer and glmmTMB; each fit in its own process, the peers under a
# time limit (VELMORAN_MEM_LIMIT seconds, default 300) since at 10^7 rows
# they may take far longer.  Results: bench/results/memory.txt.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$root/bench/results/memory.txt"
limit=${VELMORAN_MEM_LIMIT:-300}
: >"$out"
for n in 1e6 1e7; do
  for pkg in velmoran lme4 glmmTMB; do
    if ! R_LIBS="$root/.Rlib" timeout "$limit" Rscript "$here/fit_one.R" "$pkg" "$n" >>"$out" 2>/dev/null; then
      echo "$pkg $n stopped: not finished within $limit s (or failed)" >>"$out"
    fi
  done
done
cat "$out"
