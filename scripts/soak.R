# Soak run: one R session calls every entry point SOAK_CALLS times (default
# 100000), the fixed-rule ones through .C and the adaptive ones through
# prepared problems (vm_problem / vm_evaluate), cycling through a pool of
# varied valid inputs, and reports
#   * resident memory (VmRSS) sampled through the run: scratch taken with
#     R_alloc must be reclaimed after each call, so it stays flat;
#   * bit identity: every call of an input returns exactly the bits of the
#     first call of that input (identical(num.eq = FALSE)), whatever the
#     thread count, which alternates between passes over the pool;
#   * the distribution of per-call times (median, 99th percentile, maximum),
#     per entry point and input, as figures only.
# Usage: Rscript scripts/soak.R [report-file]; the package must be installed
# in .Rlib (scripts/soak.sh does that).  SOAK_CALLS and SOAK_ONLY (a regular
# expression over the entry point names) shorten the run.

args <- commandArgs(trailingOnly = TRUE)
report_file <- if (length(args)) args[1] else ""
root <- normalizePath(file.path(dirname(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), ".."))
.libPaths(c(file.path(root, ".Rlib"), .libPaths()))
library(velmoran)

calls <- as.integer(Sys.getenv("SOAK_CALLS", "100000"))
thread_counts <- c("1", "2", "3", "8")
set.seed(20261222)

rss_kb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS:", s, value = TRUE)))
}

# Gauss-Legendre rule on (-1, 1) by Golub-Welsch.
legendre <- function(M) {
  if (M == 1) return(list(x = 0, w = 2))
  k <- seq_len(M - 1)
  J <- matrix(0, M, M)
  J[cbind(k, k + 1)] <- J[cbind(k + 1, k)] <- k / sqrt(4 * k^2 - 1)
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = 2 * e$vectors[1, o]^2)
}

# ---- varied valid inputs ----------------------------------------------------

# Cluster sizes: K clusters, some empty, or one "large" layout that is big
# enough for the library to spread clusters over threads.
layout <- function(large) {
  if (large) return(rep(40L, 250L))
  K <- sample(0:8, 1)
  as.integer(sample(c(0, 1:12), K, replace = TRUE))
}

design <- function(N, p) {
  if (p == 0 || N == 0) return(double(0))
  as.double(cbind(1, matrix(round(rnorm(N * (p - 1)), 3), N, p - 1)))
}

points <- function(rule, K, M, dim) {
  if (rule == "GH") {
    g <- legendre(M)
    return(list(nodes = g$x, weights = g$w))
  }
  list(U = runif(dim * K * M, 0.001, 0.999))
}

# One input set of an entry point: the named argument list of its .C call.
make_input <- function(ep, large) {
  csize <- layout(large)
  N <- sum(csize)
  K <- length(csize)
  # The large input has 10000 observations at 30 points (36 node pairs in the
  # product rule): enough work for the library to use three threads.
  M <- if (large) 30L else sample(1:10, 1)
  if (grepl("GH2", ep) && large) M <- 6L
  rule <- if (grepl("QMC", ep)) "QMC" else "GH"
  reserved <- list(0L, "unused", NULL, raw(3))[[sample(4, 1)]]
  if (is.null(reserved)) reserved <- double(0)
  if (grepl("_tp_", ep)) {
    p1 <- sample(0:3, 1); p2 <- sample(0:3, 1)
    par <- c(rnorm(p1, 0, 0.5), rnorm(p2, 1, 0.5), 0.8, rnorm(1, 0, 0.3), 0.6, 0.7)
    pts <- points("GH", K, M, 1)
    return(list(par = par, plen = as.integer(length(par)), q = 3L, X1 = design(N, p1),
                p1 = as.integer(p1), X2 = design(N, p2), p2 = as.integer(p2),
                ybin = rbinom(N, 1, 0.6), ycont = round(rnorm(N, 1), 3), N = as.integer(N),
                csize = csize, K = as.integer(K), reserved = reserved, nodes = pts$nodes,
                weights = pts$weights, M = as.integer(M), out = double(if (grepl("^lik", ep)) 1 else K * (p1 + p2))))
  }
  p <- sample(0:3, 1)
  X <- design(N, p)
  beta <- rnorm(p, 0, 0.5)
  out_len <- if (grepl("^lik", ep)) 1 else if (grepl("^grad_tot", ep)) p + 1 else K * (p + 1)
  if (grepl("QMC2|GH2", ep)) {
    trials <- sample(1:5, N, replace = TRUE)
    pts <- points(rule, K, M, 2)
    a <- list(par = c(beta, 0.9, rnorm(1, 0, 0.3), 0.5), p = as.integer(p), q = 3L, X = X,
              Z = if (N > 0) as.double(cbind(1, round(rnorm(N), 3))) else double(0),
              y = rbinom(N, trials, 0.4),
              trials = trials, N = as.integer(N), csize = csize, K = as.integer(K),
              reserved = reserved)
    return(c(a, pts, list(M = as.integer(M), out = double(out_len))))
  }
  sigma <- runif(1, 0, 1.5)
  if (grepl("pois|nb", ep)) {
    par <- c(beta, sigma, if (grepl("nb", ep)) rnorm(1, 1) else NULL)
    a <- list(par = par, p = as.integer(p), X = X, y = rpois(N, 3), N = as.integer(N),
              csize = csize, K = as.integer(K), reserved = reserved,
              offset = round(runif(N, -0.5, 0.5), 3))
    return(c(a, points(rule, K, M, 1), list(M = as.integer(M), out = double(out_len))))
  }
  trials <- sample(1:5, N, replace = TRUE)
  a <- list(par = c(beta, sigma), p = as.integer(p), X = X, y = rbinom(N, trials, 0.4),
            trials = trials, N = as.integer(N), csize = csize, K = as.integer(K),
            reserved = reserved)
  c(a, points(rule, K, M, 1), list(M = as.integer(M), out = double(out_len)))
}

entry_points <- c("lik_QMC1", "lik_GH1", "grad_QMC1", "grad_GH1", "grad_tot_QMC1",
                  "grad_tot_GH1", "lik_GH1_probit", "grad_GH1_probit", "grad_tot_GH1_probit",
                  "lik_pois_QMC1", "lik_pois_GH1", "grad_pois_QMC1", "grad_pois_GH1",
                  "lik_nb_QMC1", "lik_nb_GH1", "grad_nb_QMC1", "grad_nb_GH1",
                  "lik_QMC2", "lik_GH2", "grad_QMC2", "grad_GH2", "lik_tp_GH1", "grad_tp_GH1")

# SOAK_ONLY, a regular expression, restricts the run to matching entry points.
only <- Sys.getenv("SOAK_ONLY", "")
if (nzchar(only)) entry_points <- grep(only, entry_points, value = TRUE)

pool_size <- 32L # the last input of each pool is the large one
every <- max(1L, min(10000L, calls %/% 10L)) # calls between memory samples
now <- function() unclass(Sys.time())

# ---- the run ----------------------------------------------------------------

invisible(gc())
rss_start <- rss_kb()
rss_trace <- numeric()
rss_ep <- character()
rows <- list()
mismatches <- 0L
total_calls <- 0
t_run <- now()
for (ep in entry_points) {
  pool <- lapply(seq_len(pool_size), function(j) {
    a <- make_input(ep, large = j == pool_size)
    c(list(ep), a, list(PACKAGE = "velmoran"))
  })
  ref <- vector("list", pool_size)
  times <- numeric(calls)
  which_input <- integer(calls)
  threads <- character(calls)
  for (i in seq_len(calls)) {
    j <- (i - 1L) %% pool_size + 1L
    if (j == 1L) {
      pass <- (i - 1L) %/% pool_size
      Sys.setenv(VELMORAN_NUM_THREADS = thread_counts[pass %% length(thread_counts) + 1L])
    }
    t0 <- now()
    res <- do.call(.C, pool[[j]])
    times[i] <- now() - t0
    which_input[i] <- j
    threads[i] <- Sys.getenv("VELMORAN_NUM_THREADS")
    if (is.null(ref[[j]])) {
      ref[[j]] <- res$out
    } else if (!identical(res$out, ref[[j]], num.eq = FALSE)) {
      mismatches <- mismatches + 1L
      if (mismatches <= 10L)
        message(sprintf("soak: %s input %d call %d differs from its first result", ep, j, i))
    }
    if (i %% every == 0L) {
      invisible(gc())
      rss_trace <- c(rss_trace, rss_kb())
      rss_ep <- c(rss_ep, ep)
    }
  }
  total_calls <- total_calls + calls
  us <- times * 1e6
  per_input <- tapply(us, which_input, function(x) max(x) / median(x))
  small <- us[which_input != pool_size]
  rows[[ep]] <- data.frame(
    entry_point = ep, calls = calls,
    median_us = median(small), p99_us = unname(quantile(small, 0.99)), max_us = max(small),
    max_over_median = max(small) / median(small),
    worst_input_ratio = max(per_input),
    large_median_us = median(us[which_input == pool_size]),
    large_max_us = max(us[which_input == pool_size]),
    large_1thread_us = median(us[which_input == pool_size & threads == "1"]),
    large_8threads_us = median(us[which_input == pool_size & threads == "8"]),
    rss_end_mb = rss_kb() / 1024)
}

# The adaptive routines through prepared problems (scripts/adaptive_inputs.R):
# one call is a reset, a cold and two warm evaluations with every output, so
# the kept modes are exercised too.  The small inputs' problems are rebuilt
# from their data on every pass over the pool, so that external pointers are
# made and released by the thousand (their finalizers free the copies).
source(file.path(root, "scripts", "adaptive_inputs.R"))
adaptive <- paste0("agq_", adaptive_models)
if (nzchar(only)) adaptive <- grep(only, adaptive, value = TRUE)
for (ep in adaptive) {
  model <- sub("^agq_", "", ep)
  pool <- lapply(seq_len(pool_size), function(j) adaptive_input(model, large = j == pool_size))
  ref <- vector("list", pool_size)
  times <- numeric(calls)
  which_input <- integer(calls)
  threads <- character(calls)
  for (i in seq_len(calls)) {
    j <- (i - 1L) %% pool_size + 1L
    if (j == 1L) {
      pass <- (i - 1L) %/% pool_size
      Sys.setenv(VELMORAN_NUM_THREADS = thread_counts[pass %% length(thread_counts) + 1L])
      if (pass > 0L)
        pool[-pool_size] <- lapply(pool[-pool_size], adaptive_problem)
    }
    t0 <- now()
    res <- adaptive_evaluate(pool[[j]])
    times[i] <- now() - t0
    which_input[i] <- j
    threads[i] <- Sys.getenv("VELMORAN_NUM_THREADS")
    if (is.null(ref[[j]])) {
      ref[[j]] <- res
    } else if (!identical(res, ref[[j]], num.eq = FALSE)) {
      mismatches <- mismatches + 1L
      if (mismatches <= 10L)
        message(sprintf("soak: %s input %d call %d differs from its first result", ep, j, i))
    }
    # The problems rebuilt every pass are garbage that would let R grow its
    # heap (and so the resident set) in steps between the samples; collecting
    # every 100 calls keeps R's heap at its working size, so that the samples
    # measure what the library keeps.
    if (i %% 100L == 0L)
      invisible(gc())
    if (i %% every == 0L) {
      invisible(gc())
      rss_trace <- c(rss_trace, rss_kb())
      rss_ep <- c(rss_ep, ep)
    }
  }
  total_calls <- total_calls + calls
  us <- times * 1e6
  per_input <- tapply(us, which_input, function(x) max(x) / median(x))
  small <- us[which_input != pool_size]
  rows[[ep]] <- data.frame(
    entry_point = ep, calls = calls,
    median_us = median(small), p99_us = unname(quantile(small, 0.99)), max_us = max(small),
    max_over_median = max(small) / median(small),
    worst_input_ratio = max(per_input),
    large_median_us = median(us[which_input == pool_size]),
    large_max_us = max(us[which_input == pool_size]),
    large_1thread_us = median(us[which_input == pool_size & threads == "1"]),
    large_8threads_us = median(us[which_input == pool_size & threads == "8"]),
    rss_end_mb = rss_kb() / 1024)
}
Sys.unsetenv("VELMORAN_NUM_THREADS")
elapsed <- now() - t_run
invisible(gc())
rss_end <- rss_kb()
tab <- do.call(rbind, rows)
rownames(tab) <- NULL

# Scratch that is not reclaimed grows the resident set within an entry
# point's run: compare its first and last samples.  (Between entry points R's
# own heap changes with the new input pool.)
growth <- sapply(split(rss_trace, factor(rss_ep, levels = unique(rss_ep))),
                 function(x) (x[length(x)] - x[1]) / 1024)
lines <- c(
  sprintf("soak: %d entry points x %d calls = %.0f calls in %.0f s; pool of %d inputs per entry point (the last one large: 250 clusters of 40, run on several threads)",
          length(entry_points) + length(adaptive), calls, total_calls, elapsed, pool_size),
  "soak: an adaptive (agq_*) call is vm_reset, a cold and two warm vm_evaluate calls with every output; small problems rebuilt every pass",
  sprintf("soak: thread counts alternating per pass over the pool: %s", paste(thread_counts, collapse = ", ")),
  sprintf("soak: bit mismatches against the first result of the same input: %d", mismatches),
  sprintf("soak: VmRSS start %.1f MB, end %.1f MB, min %.1f MB, max %.1f MB (sampled every %d calls after gc())",
          rss_start / 1024, rss_end / 1024, min(rss_trace) / 1024, max(rss_trace) / 1024, every),
  sprintf("soak: VmRSS change within one entry point's run, first to last sample: largest %.1f MB (%s), smallest %.1f MB",
          max(growth), names(which.max(growth)), min(growth)),
  paste0("soak: VmRSS trace (MB, every ", every, " calls): ",
         paste(round(rss_trace / 1024), collapse = " ")),
  "soak: per-call times in microseconds (the .C call as R makes it, argument copies included); small inputs, then the large input:")
out <- capture.output(print(format(tab, digits = 3), row.names = FALSE))
writeLines(c(lines, out))
if (nzchar(report_file)) writeLines(c(lines, out), report_file)
if (mismatches > 0L) quit(status = 1)
# Scratch of one call is a few kilobytes: unreclaimed it would add hundreds
# of megabytes over a run; flat means a few megabytes of allocator noise.
if (max(growth) > 10) {
  message(sprintf("soak: resident memory grew by %.1f MB during the run of %s",
                  max(growth), names(which.max(growth))))
  quit(status = 2)
}
