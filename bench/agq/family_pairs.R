# Nanoseconds per observation-node pair of one adaptive evaluation (value
# and full gradient, warm-started) of every family of the families
# benchmark, at its 10-node estimate, on that benchmark's data (K = 5000
# clusters of 20, a random intercept, bench/fit/family_sets.R), at 1 and 10
# nodes, on 1 and 8 threads. At one node the time is mostly the mode search
# and the exact gradient's slopes, which every node count pays once per
# cluster.
#
# Usage: Rscript bench/agq/family_pairs.R   (loads velmoran from
# $VELMORAN_RLIB, else .Rlib; $VELMORAN_BENCH_FAMILIES picks some)
rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
suppressPackageStartupMessages({
  library(velmoran, lib.loc = rlib)
  library(glmmTMB)
})
source("bench/fit/simulate.R")
source("bench/agq/common.R")
source("bench/fit/family_sets.R")
pick <- Sys.getenv("VELMORAN_BENCH_FAMILIES")
if (nzchar(pick)) families <- families[strsplit(pick, ",", fixed = TRUE)[[1L]]]
cat(sprintf("load at start: %s\n\n", paste(readLines("/proc/loadavg"), collapse = "")))
cat("| family | nodes | ns per pair, 1 thread | ns per pair, 8 threads |\n|---|---:|---:|---:|\n")
for (nm in names(families)) {
  fm <- families[[nm]]
  d <- simulate_set(fm$draw, 5000, 20, sd = 0.7)
  fit <- suppressWarnings(vm_glmm(y ~ x1 + x2 + (1 | g), data = d, family = fm$vm,
                                  link = fm$link, zi = fm$zi, points = 10))
  es <- velmoran:::fit_engine_setup(fit)
  prob <- do.call(velmoran:::vm_problem, c(list(es$setup$model, dims = es$setup$dims), es$arrays))
  par <- velmoran:::layout_par(es$layout, fit$theta)
  for (M in c(1L, 10L)) {
    gh <- velmoran:::gauss_hermite(M)
    ns <- sapply(c(1L, 8L), function(th) with_threads(th, time_median(function(i)
      velmoran:::vm_evaluate(prob, par * (1 + 1e-9 * (i %% 2)), gh$nodes, gh$weights, warm = TRUE),
      reps = 5, min_time = 0.5)) * 1e9 / (nrow(d) * M))
    cat(sprintf("| %s | %d | %.1f | %.1f |\n", nm, M, ns[1], ns[2]))
  }
}
cat(sprintf("\nload at end: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
