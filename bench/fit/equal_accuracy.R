# Speed at equal accuracy: each fit is timed against a peer's fit of the
# same integral, so that the ratio compares like with like.
#  - 25 nodes against glmer's nAGQ = 25 (glmer's adaptive rule, one scalar
#    effect, binomial and Poisson only);
#  - points = 1 against glmmTMB's and glmer's Laplace fits.
# The default fit (tol = 1e-4) is shown beside them with its distance to the
# 25-node maximum. One thread each (glmer has no threads; glmmTMB and
# velmoran are given one), median of `reps`.
#
# Usage: Rscript bench/fit/equal_accuracy.R [K] [n] [reps]
# Loads velmoran from $VELMORAN_RLIB (else .Rlib).

rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
suppressPackageStartupMessages({
  library(velmoran, lib.loc = rlib)
  library(lme4)
  library(glmmTMB)
})
source("bench/fit/simulate.R")
args <- as.integer(commandArgs(trailingOnly = TRUE))
K <- if (length(args) >= 1L) args[1L] else 2000L
n <- if (length(args) >= 2L) args[2L] else 20L
reps <- if (length(args) >= 3L) args[3L] else 3L
Sys.setenv(VELMORAN_NUM_THREADS = "1")

families <- list(
  logit = list(draw = function(eta, N) rbinom(N, 1, plogis(eta)), fam = binomial()),
  probit = list(draw = function(eta, N) rbinom(N, 1, pnorm(eta)),
                fam = binomial(link = "probit")),
  cloglog = list(draw = function(eta, N) rbinom(N, 1, 1 - exp(-exp(eta))),
                 fam = binomial(link = "cloglog")),
  poisson = list(draw = function(eta, N) rpois(N, exp(eta)), fam = poisson()))

quiet <- function(expr) suppressWarnings(suppressMessages(expr))

cat(sprintf("K = %d x %d, one thread each, median of %d; load at start: %s\n\n", K, n, reps,
            paste(readLines("/proc/loadavg"), collapse = "")))
cat("| family | rule | velmoran s | peer | peer s | peer / velmoran | logLik velmoran - peer |\n")
cat("|---|---|---:|---|---:|---:|---:|\n")
row <- function(fam, rule, s_vm, peer, s_peer, d_ll) {
  cat(sprintf("| %s | %s | %.3f | %s | %.3f | %.1f | %.1e |\n", fam, rule, s_vm, peer, s_peer,
              s_peer / s_vm, d_ll))
}
f <- y ~ x1 + x2 + (1 | g)
for (nm in names(families)) {
  fm <- families[[nm]]
  d <- simulate_set(fm$draw, K, n, sd = 1.2)
  val <- NULL
  s25 <- seconds(function() quiet(vm_glmm(f, data = d, family = fm$fam, points = 25)), reps)
  ll25 <- as.numeric(logLik(val))
  sg25 <- seconds(function() quiet(glmer(f, data = d, family = fm$fam, nAGQ = 25)), reps)
  row(nm, "25 nodes", s25, "glmer nAGQ = 25", sg25, ll25 - as.numeric(logLik(val)))
  s1 <- seconds(function() quiet(vm_glmm(f, data = d, family = fm$fam, points = 1)), reps)
  ll1 <- as.numeric(logLik(val))
  sg1 <- seconds(function() quiet(glmer(f, data = d, family = fm$fam)), reps)
  row(nm, "Laplace", s1, "glmer Laplace", sg1, ll1 - as.numeric(logLik(val)))
  st1 <- seconds(function() quiet(glmmTMB(f, data = d, family = fm$fam,
                                          control = glmmTMBControl(parallel = 1L))), reps)
  row(nm, "Laplace", s1, "glmmTMB Laplace", st1, ll1 - as.numeric(logLik(val)))
  sdef <- seconds(function() quiet(vm_glmm(f, data = d, family = fm$fam)), reps)
  row(nm, "default (tol = 1e-4)", sdef, "velmoran 25 nodes", s25,
      as.numeric(logLik(val)) - ll25)
}
