# Full fits at the defaults, median seconds of 5: vm_glmm() with one library
# thread and with all cores, and optionally glmer (nAGQ = 25; Laplace for
# VerbAgg) and glmmTMB on the same data.
#
# Usage: Rscript bench/fit/compare.R [--others]
# Loads velmoran from $VELMORAN_RLIB (else .Rlib); prints one line per fit.

rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
suppressPackageStartupMessages(library(velmoran, lib.loc = rlib))
others <- "--others" %in% commandArgs(trailingOnly = TRUE)

sim_binary <- function(K, n = 50L, seed = 10) {
  set.seed(seed)
  N <- K * n
  x1 <- rnorm(N)
  x2 <- rbinom(N, 1, 0.5)
  g <- rep(seq_len(K), each = n)
  eta <- -0.5 + 0.5 * x1 + 0.3 * x2 + rnorm(K)[g]
  data.frame(y = rbinom(N, 1, plogis(eta)), x1 = x1, x2 = x2, g = factor(g))
}
data(VerbAgg, package = "lme4", envir = environment())
sets <- list(
  "binary 2000 x 50" = list(f = y ~ x1 + x2 + (1 | g), d = sim_binary(2000L)),
  "binary 20000 x 50" = list(f = y ~ x1 + x2 + (1 | g), d = sim_binary(20000L)),
  "VerbAgg (1 + mode | id)" = list(f = r2 ~ mode + (1 + mode | id), d = VerbAgg))

timed <- function(fun, reps = 5L) {
  t <- vapply(seq_len(reps), function(r) {
    t0 <- proc.time()[["elapsed"]]
    val <<- fun()
    proc.time()[["elapsed"]] - t0
  }, 0)
  median(t)
}
line <- function(set, what, sec, ll) {
  cat(sprintf("%-24s | %-32s | %8.3f | %.4f\n", set, what, sec, ll))
}

for (nm in names(sets)) {
  st <- sets[[nm]]
  val <- NULL
  for (th in c("1", NA)) {
    if (is.na(th)) Sys.unsetenv("VELMORAN_NUM_THREADS") else Sys.setenv(VELMORAN_NUM_THREADS = th)
    invisible(suppressWarnings(vm_glmm(st$f, data = st$d, family = "binomial")))
    s <- timed(function() suppressWarnings(vm_glmm(st$f, data = st$d, family = "binomial")))
    line(nm, sprintf("velmoran, %s", if (is.na(th)) "all cores" else "1 thread"), s,
         as.numeric(logLik(val)))
  }
  if (others && nm != "binary 20000 x 50") {
    suppressPackageStartupMessages({
      library(lme4)
      library(glmmTMB)
    })
    nagq <- if (grepl("VerbAgg", nm)) 1L else 25L
    s <- timed(function() glmer(st$f, data = st$d, family = binomial, nAGQ = nagq), 1L)
    line(nm, sprintf("glmer nAGQ = %d", nagq), s, as.numeric(logLik(val)))
    s <- timed(function() glmmTMB(st$f, data = st$d, family = binomial), 1L)
    line(nm, "glmmTMB (Laplace)", s, as.numeric(logLik(val)))
  }
}
