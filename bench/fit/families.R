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

# Each family: how to draw its response from eta, velmoran's family and
# glmmTMB's.
families <- list(
  logit = list(draw = function(eta, N) rbinom(N, 1, plogis(eta)),
               vm = binomial(), tmb = binomial()),
  probit = list(draw = function(eta, N) rbinom(N, 1, pnorm(eta)),
                vm = binomial(link = "probit"), tmb = binomial(link = "probit")),
  cloglog = list(draw = function(eta, N) rbinom(N, 1, 1 - exp(-exp(eta))),
                 vm = binomial(link = "cloglog"), tmb = binomial(link = "cloglog")),
  poisson = list(draw = function(eta, N) rpois(N, exp(1 + eta)),
                 vm = "poisson", tmb = poisson()),
  negbin = list(draw = function(eta, N) rnbinom(N, mu = exp(1 + eta), size = 3),
                vm = "negbin", tmb = nbinom2()),
  nbinom1 = list(draw = function(eta, N) {
    mu <- exp(1 + eta)
    rnbinom(N, mu = mu, size = mu / 0.8)
  }, vm = "nbinom1", tmb = nbinom1()),
  gaussian = list(draw = function(eta, N) eta + rnorm(N, sd = 0.8),
                  vm = gaussian(), tmb = gaussian()),
  Gamma = list(draw = function(eta, N) rgamma(N, shape = 2, rate = 2 / exp(eta)),
               vm = Gamma(link = "log"), tmb = Gamma(link = "log")),
  beta = list(draw = function(eta, N) {
    mu <- plogis(eta)
    rbeta(N, mu * 8, (1 - mu) * 8)
  }, vm = "beta", tmb = beta_family()),
  # glmmTMB has no ordinal family: the peer is ordinal::clmm's Laplace fit
  # (single-threaded; it has no threads to give).
  ordinal_logit = list(draw = function(eta, N) ordered_draw(eta + rlogis(N)), vm = "ordinal",
                       link = "logit", peer = "clmm"),
  ordinal_probit = list(draw = function(eta, N) ordered_draw(eta + rnorm(N)), vm = "ordinal",
                        link = "probit", peer = "clmm"))

# Four ordered categories cut from a latent response.
ordered_draw <- function(latent)
  factor(findInterval(latent, c(-1, 0, 1)) + 1L, levels = 1:4, ordered = TRUE)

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
                                                      link = fm$link)), reps)
  ll_vm <- as.numeric(logLik(val))
  peer <- if (is.null(fm$peer)) "glmmTMB" else fm$peer
  s_tmb <- seconds(function()
    if (peer == "clmm") ordinal::clmm(f, data = d, link = fm$link)
    else glmmTMB(f, data = d, family = fm$tmb, control = glmmTMBControl(parallel = threads)), reps)
  ll_tmb <- as.numeric(logLik(val))
  cat(sprintf("| %s | %.3f | %s | %.3f | %.1f | %.4f | %.4f |\n", nm, s_vm, peer, s_tmb,
              s_tmb / s_vm, ll_vm, ll_tmb))
}
