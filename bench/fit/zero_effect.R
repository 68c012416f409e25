# A zero-inflated Poisson fit with a random intercept in the zero part,
# correlated with the count part's (zi = ~ z + (1 | g)), K = 5000 clusters of
# 20: velmoran at its default (integration to tol = 1e-4) and at points = 1,
# glmmTMB's Laplace fit of the model with independent intercepts beside it
# (its zero part's effect takes no correlation), each fit's log-likelihood,
# and the load of the machine at the start and the end.
#   Rscript bench/fit/zero_effect.R [REPS]
# Library threads: VELMORAN_NUM_THREADS (8 unless set).
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 3L
if (Sys.getenv("VELMORAN_NUM_THREADS") == "") Sys.setenv(VELMORAN_NUM_THREADS = "8")
lib <- Sys.getenv("VELMORAN_RLIB", file.path(getwd(), ".Rlib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(velmoran)
  library(glmmTMB)
})

set.seed(20)
K <- 5000L
n <- 20L
d <- data.frame(g = factor(rep(seq_len(K), each = n)), x = rnorm(K * n), z = rnorm(K * n))
b <- rnorm(K, 0, 0.7)
u <- -0.5 * b + rnorm(K, 0, 0.6)
mu <- exp(0.3 + 0.5 * d$x + b[d$g])
d$y <- ifelse(runif(nrow(d)) < plogis(-1 + 0.8 * d$z + u[d$g]), 0L, rpois(nrow(d), mu))

time_fit <- function(f) {
  t <- numeric(reps)
  for (r in seq_len(reps)) t[r] <- system.time(fit <- f())[["elapsed"]]
  list(seconds = stats::median(t), loglik = as.numeric(logLik(fit)))
}
cat("load average at the start:", readLines("/proc/loadavg"), "\n")
cat("threads:", Sys.getenv("VELMORAN_NUM_THREADS"), " reps:", reps, "\n")
runs <- list(
  "velmoran, tol = 1e-4" = function()
    vm_glmm(y ~ x + (1 | g), data = d, family = "poisson", zi = ~ z + (1 | g)),
  "velmoran, points = 1" = function()
    suppressWarnings(vm_glmm(y ~ x + (1 | g), data = d, family = "poisson",
                             zi = ~ z + (1 | g), points = 1)),
  "glmmTMB, independent" = function()
    glmmTMB(y ~ x + (1 | g), ziformula = ~ z + (1 | g), data = d, family = poisson))
out <- lapply(runs, time_fit)
cat(sprintf("| %-22s | %8s | %14s |\n", "method", "s / fit", "log-likelihood"))
for (nm in names(out))
  cat(sprintf("| %-22s | %8.2f | %14.4f |\n", nm, out[[nm]]$seconds, out[[nm]]$loglik))
cat("load average at the end:", readLines("/proc/loadavg"), "\n")
