# Nested grouping, binary responses: velmoran's nested quadrature at its
# default 9 nodes per effect against the joint Laplace fits of glmer and
# glmmTMB, on the same data in the same run, for three models:
#   intercepts  y ~ x + (1 | school/class)            pupils in classes in schools
#   slope       y ~ x + (1 + x | school) + (1 | school:class)
#   three       y ~ x + (1 | school/class/pupil)      occasions of pupils
# Run with
#   R_LIBS=.Rlib Rscript bench/nested.R [schools] [models]
# (models a comma-separated subset of the above) and report `uptime` beside
# the times.  The Laplace fits are less accurate than the adaptive ones on
# these small binary groups: each line gives its log-likelihood.
suppressPackageStartupMessages(library(velmoran))
args <- commandArgs(trailingOnly = TRUE)
S <- if (length(args)) as.integer(args[1]) else 1000L
models <- if (length(args) > 1L) strsplit(args[2], ",")[[1]] else c("intercepts", "slope", "three")
set.seed(11)
two_levels <- function(S, C = 10L, n = 10L) {
  d <- expand.grid(pupil = seq_len(n), class = seq_len(C), school = seq_len(S))
  d$x <- rnorm(nrow(d))
  d$y <- rbinom(nrow(d), 1, plogis(-0.3 + (0.6 + rnorm(S, sd = 0.3)[d$school]) * d$x +
                                     rnorm(S, sd = 0.8)[d$school] +
                                     rnorm(S * C, sd = 0.5)[(d$school - 1L) * C + d$class]))
  d$school <- factor(d$school)
  d$class <- factor(d$class)
  d
}
three_levels <- function(S, C = 5L, P = 5L, O = 4L) {
  d <- expand.grid(occ = seq_len(O), pupil = seq_len(P), class = seq_len(C), school = seq_len(S))
  d$x <- rnorm(nrow(d))
  ci <- (d$school - 1L) * C + d$class
  pi <- (ci - 1L) * P + d$pupil
  d$y <- rbinom(nrow(d), 1, plogis(-0.3 + 0.6 * d$x + rnorm(S, sd = 0.8)[d$school] +
                                     rnorm(S * C, sd = 0.5)[ci] + rnorm(S * C * P, sd = 0.6)[pi]))
  d$school <- factor(d$school)
  d$class <- factor(d$class)
  d$pupil <- factor(d$pupil)
  d
}
cases <- list(
  intercepts = list(f = y ~ x + (1 | school/class), data = function() two_levels(S)),
  slope = list(f = y ~ x + (1 + x | school) + (1 | school:class), data = function() two_levels(S)),
  three = list(f = y ~ x + (1 | school/class/pupil), data = function() three_levels(S)))
time <- function(label, expr) {
  t <- system.time(v <- expr)[["elapsed"]]
  cat(sprintf("  %-30s %8.2f s  log-likelihood %.6f   (load %s)\n", label, t, v,
              sub(".*load average: ", "", system("uptime", intern = TRUE))))
}
for (m in models) {
  cs <- cases[[m]]
  d <- cs$data()
  cat(m, ": ", deparse(cs$f), ", rows ", nrow(d), ", schools ", S, "\n", sep = "")
  for (threads in c("1", "")) {
    if (nzchar(threads)) Sys.setenv(VELMORAN_NUM_THREADS = threads) else
      Sys.unsetenv("VELMORAN_NUM_THREADS")
    time(paste0("velmoran 9 nodes, threads ", if (nzchar(threads)) threads else "all"),
         vm_glmm(cs$f, data = d, family = "binomial")$loglik)
  }
  if (requireNamespace("lme4", quietly = TRUE))
    time("glmer Laplace", as.numeric(logLik(lme4::glmer(cs$f, data = d, family = binomial))))
  if (requireNamespace("glmmTMB", quietly = TRUE))
    time("glmmTMB Laplace",
         as.numeric(logLik(glmmTMB::glmmTMB(cs$f, data = d, family = stats::binomial))))
}
