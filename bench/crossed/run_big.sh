#!/bin/sh
# The 10^6-row crossed Poisson fit of one engine under a time cap, with its
# peak memory: sh run_big.sh <engine> <cap seconds> (output in results/).
engine=$1
cap=${2:-2400}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/results"
out="$here/results/big-$engine.txt"
uptime > "$out"
VELMORAN_LIB="${VELMORAN_LIB:-$here/../../.Rlib}" timeout "$cap" /usr/bin/time -v Rscript "$here/big.R" "$engine" >> "$out" 2>&1
echo "exit=$?" >> "$out"
uptime >> "$out"
