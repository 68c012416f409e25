# Nanoseconds per observation-node pair of one adaptive evaluation (value
# and full gradient, warm-started) of the Gamma and beta families at their
# estimate, on the families benchmark's data (K = 5000 clusters of 20,
# bench/fit/simulate.R), at 1, 4 and 10 nodes, on 1 and 8 threads. At one
# node the time is mostly the mode search and the exact gradient's slopes,
# which every node count pays once per cluster.
#
# Usage: Rscript bench/agq/dispersion_pairs.R   (loads velmoran from
# $VELMORAN_RLIB, else .Rlib)
rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
suppressPackageStartupMessages(library(velmoran, lib.loc = rlib))
source("bench/fit/simulate.R")
source("bench/agq/common.R")
sets <- list(
  Gamma = list(draw = function(eta, N) rgamma(N, shape = 2, rate = 2 / exp(eta)),
               family = Gamma(link = "log")),
  beta = list(draw = function(eta, N) {
    mu <- plogis(eta)
    rbeta(N, mu * 8, (1 - mu) * 8)
  }, family = "beta"))
cat(sprintf("load at start: %s\n\n", paste(readLines("/proc/loadavg"), collapse = "")))
cat("| family | nodes | ns per pair, 1 thread | ns per pair, 8 threads |\n|---|---:|---:|---:|\n")
for (nm in names(sets)) {
  d <- simulate_set(sets[[nm]]$draw, 5000, 20, sd = 0.7)
  fit <- suppressWarnings(vm_glmm(y ~ x1 + x2 + (1 | g), data = d, family = sets[[nm]]$family,
                                  points = 10))
  es <- velmoran:::fit_engine_setup(fit)
  prob <- do.call(velmoran:::vm_problem, c(list(es$setup$model, dims = es$setup$dims), es$arrays))
  par <- velmoran:::layout_par(es$layout, fit$theta)
  for (M in c(1L, 4L, 10L)) {
    gh <- velmoran:::gauss_hermite(M)
    ns <- sapply(c(1L, 8L), function(th) with_threads(th, time_median(function(i)
      velmoran:::vm_evaluate(prob, par * (1 + 1e-9 * (i %% 2)), gh$nodes, gh$weights, warm = TRUE),
      reps = 5, min_time = 0.5)) * 1e9 / (nrow(d) * M))
    cat(sprintf("| %s | %d | %.1f | %.1f |\n", nm, M, ns[1], ns[2]))
  }
}
cat(sprintf("\nload at end: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
