#!/bin/sh
# Peak memory and fit size per observation at 10^6 and 10^7 rows, velmoran
# beside glmer and glmmTMB, binary and Poisson, (1 | g) and (1 + x | g); each
# fit in its own process.  The peers run under a time limit
# (VELMORAN_MEM_LIMIT seconds, default 300) and a memory limit
# (VELMORAN_MEM_CAP kB of address space, default 8 GB) so that at 10^7 rows
# they cannot take the machine; at 10^7 rows only the binary (1 | g) case
# of the peers is run (VELMORAN_MEM_PEERS_BIG=all for every case).
#   run.sh [velmoran|peers|all]   results appended to bench/results/memory.txt
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$root/bench/results/memory.txt"
limit=${VELMORAN_MEM_LIMIT:-300}
cap=${VELMORAN_MEM_CAP:-8000000}
which=${1:-all}
one() { # pkg n family re
  if ! (ulimit -v "$cap"; R_LIBS="$root/.Rlib" timeout "$limit" Rscript "$here/fit_one.R" "$@") \
      >>"$out" 2>/dev/null; then
    echo "$1 $2 $3 $4 stopped: not finished within $limit s or $cap kB (or failed)" >>"$out"
  fi
}
for n in 1e6 1e7; do
  for fam in binomial poisson; do
    for re in intercept slope; do
      case $which in velmoran|all) one velmoran "$n" "$fam" "$re" ;; esac
      case $which in peers|all)
        if [ "$n" = 1e6 ] || [ "${VELMORAN_MEM_PEERS_BIG:-}" = all ] ||
             { [ "$fam" = binomial ] && [ "$re" = intercept ]; }; then
          one lme4 "$n" "$fam" "$re"
          one glmmTMB "$n" "$fam" "$re"
        fi ;;
      esac
    done
  done
done
cat "$out"
