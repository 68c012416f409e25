# ns per observation-node pair of one adaptive evaluation (value and full
# gradient, warm-started), one-effect logistic or Poisson model, K = 2000
# clusters of 50, 20 nodes, on one path and thread count, for the package
# installed in the library LIB.  bench/agq/before_after.sh runs it for two
# libraries in turn.
#
# Usage: Rscript bench/agq/pairs_one.R LIB logit|poisson PATH THREADS
args <- commandArgs(trailingOnly = TRUE)
Sys.setenv(VELMORAN_RLIB = args[[1]])
model <- args[[2]]
path <- args[[3]]
threads <- as.integer(args[[4]])
source("bench/agq/common.R")
simd_path <- getFromNamespace("simd_path", "velmoran")
d <- if (model == "logit") {
  sim_binary_set(1, K = 2000L, n = 50L)
} else {
  s <- sim_two_effect_set("poisson", K = 2000L, n = 50L)
  s$dims <- 1L
  s$Z <- NULL
  s$par <- s$par[1:3]
  s
}
if (model == "logit") d$model <- "logit"
invisible(simd_path(path))
gh <- gauss_hermite(20L)
prob <- problem_of(d)
vm_reset(prob)
t <- with_threads(threads, time_median(function(i) {
  vm_evaluate(prob, near(d$par, i), gh$nodes, gh$weights, warm = TRUE)
}))
cat(sprintf("%s,%s,%s,%d,%.3f,%s\n", basename(args[[1]]), model, path, threads,
            t * 1e9 / (sum(d$csize) * 20), strsplit(readLines("/proc/loadavg"), " ")[[1]][1]))
