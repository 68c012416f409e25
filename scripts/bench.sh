#!/usr/bin/env bash
# Runs the benchmark suite and regenerates bench/README.md from its results.
#
#   1. builds the library and bench/velmoran_bench in Release (build/bench);
#   2. runs every benchmark (JSON and console copies in bench/results/);
#   3. measures the peak resident memory of one large call per entry point;
#   4. times lme4 and glmmTMB against lik_GH1 (bench/compare_lme4.R) on the
#      medium logistic data set, with velmoran installed into .Rlib;
#   5. measures the adaptive rule (bench/agq: accuracy against independent
#      references, one evaluation against lme4, ns per pair of every model,
#      full fits against glmer and glmmTMB) and puts its tables into
#      bench/README.md (bench/agq/report.R);
#   6. rewrites the tables of bench/README.md (bench/report.R).
#
# Environment:
#   VELMORAN_BENCH_REPS   repetitions per benchmark, medians reported (default 3)
#   VELMORAN_BENCH_SKIP_R set to 1 to skip steps 4 and 5 (the tables then leave out the
#                         lme4 comparison, whose last results are older than the run)
#   VELMORAN_RLIB         an R library that already holds velmoran; when unset,
#                         scripts/install.sh installs the work tree into .Rlib
#   VELMORAN_BENCH_THREADS thread counts of the medium and large benchmarks, e.g.
#                         1,2,4,8 (default: 1 and min(8, cores))
#   VELMORAN_JOBS         parallel build jobs (default 8)
# Arguments are passed to the benchmark binary, e.g.
#   scripts/bench.sh --benchmark_filter='lik_GH1/.*/medium'
# (a filtered run still rewrites the README from what it measured).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${VELMORAN_JOBS:-8}"
reps="${VELMORAN_BENCH_REPS:-3}"
build="$root/build/bench"
results="$root/bench/results"
bin="$build/bench/velmoran_bench"
mkdir -p "$results"

step() { printf '\n==== %s\n' "$*"; }

step "set-up"
./scripts/setup.sh

step "Release build with benchmarks ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORAN_BENCH=ON -DVELMORAN_TESTS=OFF \
  -DVELMORAN_WERROR=ON
cmake --build "$build" -j "$jobs"

cores="$(nproc)"
eight=$((cores < 8 ? cores : 8))
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cores: $cores"
  echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
} >"$results/machine.txt"

step "benchmarks ($reps repetitions each)"
# Repetitions run in random order across all benchmarks, so that a change of
# machine load during the run spreads over every benchmark instead of
# skewing the ratios of those that happened to run at the time.
"$bin" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/bench.json" --benchmark_out_format=json "$@" |
  tee "$results/bench.txt"

step "peak resident memory of one large call per entry point ($eight threads)"
: >"$results/peak_rss.txt"
for name in lik_QMC1 lik_GH1 grad_QMC1 grad_GH1 grad_tot_QMC1 grad_tot_GH1 \
  lik_GH1_probit grad_GH1_probit grad_tot_GH1_probit \
  lik_pois_QMC1 lik_pois_GH1 grad_pois_QMC1 grad_pois_GH1 \
  lik_nb_QMC1 lik_nb_GH1 grad_nb_QMC1 grad_nb_GH1 \
  lik_QMC2 lik_GH2 grad_QMC2 grad_GH2 lik_tp_GH1 grad_tp_GH1; do
  VELMORAN_NUM_THREADS="$eight" "$bin" --peak-rss="$name:large" >>"$results/peak_rss.txt"
done
# One thread too for the main routine, to show what the extra threads cost.
VELMORAN_NUM_THREADS=1 "$bin" --peak-rss=lik_GH1:large >>"$results/peak_rss.txt"
VELMORAN_NUM_THREADS=1 "$bin" --peak-rss=grad_GH1:large >>"$results/peak_rss.txt"
cat "$results/peak_rss.txt"

if [ "${VELMORAN_BENCH_SKIP_R:-0}" != 1 ]; then
  step "lme4 and glmmTMB against lik_GH1 (medium logistic data)"
  if [ -z "${VELMORAN_RLIB:-}" ]; then
    ./scripts/install.sh
    export VELMORAN_RLIB="$root/.Rlib"
  fi
  "$bin" --dump=medium:binary:"$build/medium_binary.csv"
  # A failed comparison leaves the rest of the report standing; its old
  # results are older than this run's and so are left out of the tables.
  if ! Rscript bench/compare_lme4.R "$build/medium_binary.csv" "$results"; then
    echo "bench: the lme4/glmmTMB comparison failed; the tables leave it out" >&2
  fi
fi

if [ "${VELMORAN_BENCH_SKIP_R:-0}" != 1 ]; then
  step "adaptive rule: accuracy, one evaluation against lme4, ns per pair, full fits"
  # Each script writes its tables into bench/agq/results; one that fails
  # leaves the others' tables standing.
  for script in accuracy evaluate pairs fit_speed; do
    if ! Rscript "bench/agq/$script.R" bench/agq/results; then
      echo "bench: bench/agq/$script.R failed; its table is older than this run" >&2
    fi
  done
  Rscript bench/agq/report.R bench/agq/results bench/README.md
fi

step "tables of bench/README.md"
Rscript bench/report.R "$results" bench/README.md >/dev/null
echo "bench: results in $results, tables in bench/README.md"
