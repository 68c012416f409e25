#!/usr/bin/env bash
# The engine that merges the workers' sums as they arrive, from the
# library's own partial sums, beside one that gathers every reply before
# merging the sums its workers formed in R (OLD_LIB, e.g. an installation
# of an earlier commit), in the same run: bench_netns.R on 32 test hosts at
# 0.2 ms and 1 ms link delay, the two engines in turn. Needs root and vde2.
# Writes bench/cluster/results/netns_arrival.csv.
#   bench/cluster/netns_arrival.sh NEW_LIB OLD_LIB
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
new=${1:?library of this velmoran}
old=${2:?library of the earlier velmoran}
out=bench/cluster/results/netns_arrival.csv
rm -f "$out"
trap 'bench/cluster/netns.sh down 32' EXIT
for delay in 0.2 1; do
  bench/cluster/netns.sh up 32 "$delay"
  for round in 1 2; do
    uptime
    Rscript bench/cluster/bench_netns.R "$new" "merged on arrival, library sums" "$delay" "$out"
    uptime
    Rscript bench/cluster/bench_netns.R "$old" "merged after all, sums in R" "$delay" "$out"
  done
  bench/cluster/netns.sh down 32
done
