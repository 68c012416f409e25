#!/usr/bin/env bash
# Many hosts on one machine: socket workers in 32 network namespaces behind
# links delayed by 0.2 ms and 1 ms (netns.sh), the per-evaluation time of
# this engine (exact partial sums gathered) beside a velmoran whose totals
# pass from worker to worker (OLD_LIB, e.g. an installation of an earlier
# commit). Needs root and vde2. Writes bench/cluster/results/netns.csv.
#   bench/cluster/netns_bench.sh NEW_LIB OLD_LIB
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
new=${1:?library of this velmoran}
old=${2:?library of the running-totals velmoran}
out=bench/cluster/results/netns.csv
rm -f "$out"
trap 'bench/cluster/netns.sh down 32' EXIT
for delay in 0.2 1; do
  bench/cluster/netns.sh up 32 "$delay"
  ping -c 20 -i 0.05 -q 10.77.1.1 | tail -1 | sed "s/^/delay $delay ms: /"
  Rscript bench/cluster/bench_netns.R "$new" "exact partials" "$delay" "$out"
  Rscript bench/cluster/bench_netns.R "$old" "running totals" "$delay" "$out"
  bench/cluster/netns.sh down 32
done
