# One fit per family at the defaults on simulated data (K clusters of n,
# a random intercept, two predictors), velmoran against glmmTMB's Laplace
# fit of the same model, both on the same number of threads. Prints a
# markdown table: seconds (median of `reps`), logLik of each, and the
# speed ratio. The ordinal families run against ordinal::clmm instead.
#
# Usage: Rscript bench/fit/families.R [K] [n] [threads] [reps]
# Loads velmoran from $VELMORAN_RLIB (else .Rlib); $VELMORAN_BENCH_FAMILIES
# (comma-separated names of the table below) runs some of the families.

rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
suppressPackageStartupMessages({
  library(velmoran, lib.loc = rlib)
  library(glmmTMB)
})
source("bench/fit/simulate.R")
args <- as.integer(commandArgs(trailingOnly = TRUE))
K <- if (length(args) >= 1L) args[1L] else 5000L
n <- if (length(args) >= 2L) args[2L] else 20L
threads <- if (length(args) >= 3L) args[3L] else 8L
reps <- if (length(args) >= 4L) args[4L] else 3L
Sys.setenv(VELMORAN_NUM_THREADS = threads)

source("bench/fit/family_sets.R")

pick <- Sys.getenv("VELMORAN_BENCH_FAMILIES")
if (nzchar(pick)) families <- families[strsplit(pick, ",", fixed = TRUE)[[1L]]]

cat(sprintf("K = %d x %d, %d threads, median of %d; load at start: %s\n\n", K, n, threads,
            reps, paste(readLines("/proc/loadavg"), collapse = "")))
cat("| family | velmoran s | peer | peer s | ratio | logLik velmoran | logLik peer |\n")
cat("|---|---:|---|---:|---:|---:|---:|\n")
f <- y ~ x1 + x2 + (1 | g)
for (nm in names(families)) {
  fm <- families[[nm]]
  d <- simulate_set(fm$draw, K, n, sd = 0.7)
  val <- NULL
  s_vm <- seconds(function() suppressWarnings(vm_glmm(f, data = d, family = fm$vm,
                                                      link = fm$link, zi = fm$zi)), reps)
  ll_vm <- as.numeric(logLik(val))
  peer <- if (is.null(fm$peer)) "glmmTMB" else fm$peer
  s_tmb <- seconds(function()
    if (peer == "clmm") ordinal::clmm(f, data = d, link = fm$link)
    else glmmTMB(f, data = d, family = fm$tmb, ziformula = if (is.null(fm$zi)) ~ 0 else fm$zi,
                 control = glmmTMBControl(parallel = threads)), reps)
  ll_tmb <- as.numeric(logLik(val))
  cat(sprintf("| %s | %.3f | %s | %.3f | %.1f | %.4f | %.4f |\n", nm, s_vm, peer, s_tmb,
              s_tmb / s_vm, ll_vm, ll_tmb))
}
