#!/bin/sh
# The crossed Poisson fit of one engine under a time cap, with its peak
# memory: sh run_big.sh <engine> <cap seconds> [rows] (output in results/,
# big-<engine>.txt at 10^6 rows, big-<engine>-<rows>.txt otherwise).
engine=$1
cap=${2:-2400}
rows=${3:-1000000}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/results"
if [ "$rows" = 1000000 ]; then out="$here/results/big-$engine.txt"; else out="$here/results/big-$engine-$rows.txt"; fi
uptime > "$out"
VELMORAN_LIB="${VELMORAN_LIB:-$here/../../.Rlib}" timeout "$cap" /usr/bin/time -v Rscript "$here/big.R" "$engine" "$rows" >> "$out" 2>&1
echo "exit=$?" >> "$out"
uptime >> "$out"
