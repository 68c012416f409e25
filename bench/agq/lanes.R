# Nanoseconds per observation-node pair of one adaptive evaluation (value
# and full gradient, warm-started) on every path of the vectorised terms
# (scalar: the reference loop; avx2, avx512: the lane kernels), for the
# one-effect families, K = 2000 clusters of 50 at 20 nodes, and the
# two-effect logistic and Poisson models at 10 x 10 pairs, on 1 thread and
# on min(8, cores); then the thread efficiency of one evaluation of the
# logistic model at K = 20000 x 50, 10 nodes, on 1, 2, 4, 8 and 15 threads.
# bench/agq/lanes.sh runs this beside the floor of the transcendental calls.
#
# Usage: Rscript bench/agq/lanes.R [OUTDIR]   (default bench/agq/results)
# Writes OUTDIR/lanes.csv and OUTDIR/lanes_threads.csv.

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[[1]] else "bench/agq/results"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
source("bench/agq/common.R")
simd_path <- getFromNamespace("simd_path", "velmoran")
paths <- intersect(c("scalar", "avx2", "avx512"),
                   vapply(c("scalar", "avx2", "avx512"), function(p) {
                     tryCatch(simd_path(p), error = function(e) "")
                   }, ""))
start_path <- paths[length(paths)]

one_effect <- function(model, K, n) {
  if (model %in% c("logit", "probit")) {
    d <- sim_binary_set(1, K = K, n = n)
    d$model <- model
    if (model == "probit") d$par <- c(d$par[1:3] * 0.6, d$par[4] * 0.6)
    return(d)
  }
  d <- sim_two_effect_set(model, K = K, n = n)
  d$dims <- 1L
  d$Z <- NULL
  d$par <- c(d$par[1:2], d$par[3], if (model == "negbin") d$par[6])
  d
}

per_pair <- function(d, M, threads, path) {
  simd_path(path)
  gh <- gauss_hermite(M)
  prob <- problem_of(d)
  vm_reset(prob)
  t <- with_threads(threads, time_median(function(i) {
    vm_evaluate(prob, near(d$par, i), gh$nodes, gh$weights, warm = TRUE)
  }))
  c(seconds = t, ns = t * 1e9 / (sum(d$csize) * M))
}

cat(machine_line(), "\n")
rows <- list()
for (model in c("logit", "poisson", "probit", "negbin")) {
  d <- one_effect(model, 2000L, 50L)
  # Every one of these families has a lane form at one effect.
  for (path in paths) {
    for (th in c(1L, eight)) {
      r <- per_pair(d, 20L, th, path)
      rows[[length(rows) + 1L]] <- data.frame(model = model, path = path, threads = th,
                                              ns_per_pair = r[["ns"]],
                                              load = readLines("/proc/loadavg"))
      cat(model, path, th, sprintf("%.2f ns/pair", r[["ns"]]), "\n")
    }
  }
}
# Two effects (intercept and slope), 10 x 10 pairs: the logistic and Poisson
# lane forms against the scalar loop.
for (model in c("logit", "poisson")) {
  d <- sim_two_effect_set(model, K = 2000L, n = 50L)
  for (path in paths) {
    for (th in c(1L, eight)) {
      r <- per_pair(d, 10L, th, path)
      ns <- r[["ns"]] / 10
      rows[[length(rows) + 1L]] <- data.frame(model = paste(model, "two effects"), path = path,
                                              threads = th, ns_per_pair = ns,
                                              load = readLines("/proc/loadavg"))
      cat(model, "two effects", path, th, sprintf("%.2f ns/pair", ns), "\n")
    }
  }
}
write.csv(do.call(rbind, rows), file.path(out_dir, "lanes.csv"), row.names = FALSE)

big <- one_effect("logit", 20000L, 50L)
rows <- list()
for (path in unique(c("scalar", start_path))) {
  base <- NA_real_
  for (th in intersect(c(1L, 2L, 4L, 8L, 15L), seq_len(cores))) {
    r <- per_pair(big, 10L, th, path)
    if (th == 1L) base <- r[["seconds"]]
    rows[[length(rows) + 1L]] <- data.frame(path = path, threads = th, ms = 1e3 * r[["seconds"]],
                                            efficiency = base / (th * r[["seconds"]]),
                                            load = readLines("/proc/loadavg"))
    cat("K = 20000", path, th, sprintf("%.1f ms", 1e3 * r[["seconds"]]), "\n")
  }
}
write.csv(do.call(rbind, rows), file.path(out_dir, "lanes_threads.csv"), row.names = FALSE)
simd_path(start_path)
