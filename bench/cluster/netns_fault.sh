#!/usr/bin/env bash
# A worker killed mid-fit on the test hosts (netns.sh): netns_fault.R at 8
# and 16 hosts behind links delayed by 0.2 ms and 1 ms. Needs root and vde2.
# Writes bench/cluster/results/netns_fault.csv.
#   bench/cluster/netns_fault.sh LIB
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
lib=${1:?library of this velmoran}
out=bench/cluster/results/netns_fault.csv
rm -f "$out"
trap 'bench/cluster/netns.sh down 16' EXIT
for delay in 0.2 1; do
  bench/cluster/netns.sh up 16 "$delay"
  for w in 8 16; do
    uptime
    Rscript bench/cluster/netns_fault.R "$lib" "$delay" "$out" "$w" 2>&1 | grep -v '^Killed$'
  done
  bench/cluster/netns.sh down 16
done
