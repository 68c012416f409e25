# One fit in a fresh process: prints the peak resident memory (VmHWM) after
# the data are made and after the fit, and the fit object's serialized size.
#   Rscript fit_one.R <package: velmoran|lme4|glmmTMB> <N>
# Binary data, clusters of 50, one covariate and a random intercept; the
# same seed for every package.
args <- commandArgs(TRUE)
pkg <- args[1]
N <- as.numeric(args[2])
hwm <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM:", s, value = TRUE))) * 1024
}
suppressPackageStartupMessages(switch(pkg, velmoran = library(velmoran),
                                      lme4 = library(lme4), glmmTMB = library(glmmTMB)))
set.seed(1)
K <- N / 50
d <- data.frame(x = rnorm(N), g = factor(rep(seq_len(K), each = 50)))
d$y <- rbinom(N, 1, plogis(-0.5 + 0.4 * d$x + rnorm(K, sd = 0.8)[as.integer(d$g)]))
invisible(gc())
data_peak <- hwm()
data_bytes <- as.numeric(object.size(d))
t0 <- proc.time()[["elapsed"]]
fit <- switch(pkg,
  velmoran = vm_glmm(y ~ x + (1 | g), data = d),
  lme4 = glmer(y ~ x + (1 | g), data = d, family = binomial),
  glmmTMB = glmmTMB(y ~ x + (1 | g), data = d, family = binomial))
elapsed <- proc.time()[["elapsed"]] - t0
fit_bytes <- length(serialize(fit, NULL))
cat(sprintf("%s %.0f data_bytes=%.0f peak_before=%.0f peak_after=%.0f fit_bytes=%.0f seconds=%.1f\n",
            pkg, N, data_bytes, data_peak, hwm(), fit_bytes, elapsed))
