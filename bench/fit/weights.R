# What prior weights cost: the same default fit with no weights, with
# weights all 1 (the weighted terms on the same data, so the same estimate)
# and with weights 1 or 2, on K clusters of n, a random intercept and two
# predictors. Prints a markdown table: seconds (median of `reps`) and the
# logLik of each fit.
#
# Usage: Rscript bench/fit/weights.R [K] [n] [threads] [reps]
# Loads velmoran from $VELMORAN_RLIB (else .Rlib); $VELMORAN_BENCH_FAMILIES
# (comma-separated names of the table below) runs some of the families.

rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
suppressPackageStartupMessages(library(velmoran, lib.loc = rlib))
args <- as.integer(commandArgs(trailingOnly = TRUE))
K <- if (length(args) >= 1L) args[1L] else 5000L
n <- if (length(args) >= 2L) args[2L] else 20L
threads <- if (length(args) >= 3L) args[3L] else 8L
reps <- if (length(args) >= 4L) args[4L] else 3L
Sys.setenv(VELMORAN_NUM_THREADS = threads)

set.seed(20)
N <- K * n
g <- rep(seq_len(K), each = n)
d <- data.frame(x1 = rnorm(N), x2 = rbinom(N, 1, 0.5), g = factor(g))
eta <- 0.5 * d$x1 - 0.3 * d$x2 + rnorm(K, sd = 0.7)[g]
d$count <- rpois(N, exp(1 + eta))
d$nb <- rnbinom(N, mu = exp(1 + eta), size = 3)
d$gamma <- rgamma(N, shape = 2, rate = 2 / exp(eta))
d$one <- 1
d$w <- sample(c(1, 2), N, replace = TRUE)

families <- list(poisson = list(y = "count", family = "poisson"),
                 negbin = list(y = "nb", family = "negbin"),
                 Gamma = list(y = "gamma", family = Gamma(link = "log")))
pick <- Sys.getenv("VELMORAN_BENCH_FAMILIES")
if (nzchar(pick)) families <- families[strsplit(pick, ",", fixed = TRUE)[[1L]]]

time_fit <- function(f) {
  secs <- numeric(reps)
  for (r in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    fit <- f()
    secs[r] <- proc.time()[["elapsed"]] - t0
  }
  list(secs = stats::median(secs), ll = as.numeric(logLik(fit)))
}

cat(sprintf("K = %d, n = %d, %d threads, load: %s\n\n", K, n, threads,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
cat("| family | no weights, s | weights 1, s | weights 1 or 2, s | logLik none | logLik 1 |\n")
cat("|---|---|---|---|---|---|\n")
for (nm in names(families)) {
  fm <- families[[nm]]
  form <- stats::as.formula(paste(fm$y, "~ x1 + x2 + (1 | g)"))
  none <- time_fit(function() vm_glmm(form, data = d, family = fm$family))
  ones <- time_fit(function() vm_glmm(form, data = d, family = fm$family, weights = one))
  some <- time_fit(function() vm_glmm(form, data = d, family = fm$family, weights = w))
  cat(sprintf("| %s | %.2f | %.2f | %.2f | %.4f | %.4f |\n", nm, none$secs, ones$secs,
              some$secs, none$ll, ones$ll))
}
