# The default two-effect fit, y ~ x + (1 + x | g), on K = 20000 clusters of
# 20 binary and Poisson responses: vm_glmm() on 8 library threads with the
# scalar passes and with the widest lane path (its default rule: the
# tolerance ladder of product rules at tol = 1e-4), against glmmTMB's Laplace fit
# on 8 threads (parallel = 8), in one run.  velmoran's default adaptive
# rule is the more accurate fit, so the ratio is not one at equal accuracy;
# the log-likelihoods are printed beside the times.
#
# Usage: Rscript bench/fit/two_effects.R [reps]   (median of reps fits, default 3)
# Loads velmoran from $VELMORAN_RLIB (else .Rlib).
rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
suppressPackageStartupMessages({
  library(velmoran, lib.loc = rlib)
  library(glmmTMB)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 3L
simd_path <- getFromNamespace("simd_path", "velmoran")
widest <- simd_path()
Sys.setenv(VELMORAN_NUM_THREADS = "8")

simulate <- function(family, K = 20000L, n = 20L, seed = 20) {
  set.seed(seed)
  N <- K * n
  x <- rnorm(N)
  g <- rep(seq_len(K), each = n)
  b0 <- rnorm(K, sd = 0.8)
  b1 <- 0.2 * b0 + rnorm(K, sd = 0.4)
  eta <- (if (family == "binomial") -0.3 else 1) + 0.4 * x + b0[g] + b1[g] * x
  y <- if (family == "binomial") rbinom(N, 1, plogis(eta)) else rpois(N, exp(eta))
  data.frame(y = y, x = x, g = factor(g))
}

timed <- function(fun) {
  t <- numeric(reps)
  for (r in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    val <- fun()
    t[r] <- proc.time()[["elapsed"]] - t0
  }
  list(seconds = median(t), value = val)
}
load <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")

cat(sprintf("%s UTC, widest lane path %s\n", format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"),
            widest))
cat("family   | fit                          | seconds | log-likelihood | load\n")
for (family in c("binomial", "poisson")) {
  d <- simulate(family)
  f <- y ~ x + (1 + x | g)
  for (path in unique(c("scalar", widest))) {
    simd_path(path)
    v <- timed(function() vm_glmm(f, data = d, family = family))
    cat(sprintf("%-8s | velmoran default, %-6s      | %7.2f | %.3f | %s\n", family, path,
                v$seconds, as.numeric(logLik(v$value)), load()))
  }
  simd_path(widest)
  fam <- if (family == "binomial") binomial else poisson
  tmb <- timed(function() glmmTMB(f, data = d, family = fam,
                                  control = glmmTMBControl(parallel = 8L)))
  cat(sprintf("%-8s | glmmTMB Laplace, 8 threads    | %7.2f | %.3f | %s\n", family, tmb$seconds,
              as.numeric(logLik(tmb$value)), load()))
}
