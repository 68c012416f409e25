# One fit in a fresh process: the rise of the peak resident memory (VmHWM)
# over its level once the data are made, against the bytes of the data the
# fit needs, and the fit object's serialized size.
#   Rscript fit_one.R <velmoran|lme4|glmmTMB> <N> <binomial|poisson> <intercept|slope>
# Clusters of 50, two covariates, a random intercept (1 | g) or a correlated
# intercept and slope (1 + x | g); the same seed for every package.
args <- commandArgs(TRUE)
pkg <- args[1]
N <- as.numeric(args[2])
family <- args[3]
re <- args[4]
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "peak.R"))
load_package(pkg)
set.seed(1)
K <- N / 50
d <- data.frame(x = rnorm(N), x2 = rnorm(N), g = factor(rep(seq_len(K), each = 50)))
gi <- as.integer(d$g)
eta <- -0.5 + 0.4 * d$x - 0.2 * d$x2 + rnorm(K, sd = 0.6)[gi]
if (re == "slope") eta <- eta + rnorm(K, sd = 0.3)[gi] * d$x
d$y <- if (family == "binomial") rbinom(N, 1, plogis(eta)) else rpois(N, exp(eta))
rm(gi, eta)
f <- if (re == "slope") y ~ x + x2 + (1 + x | g) else y ~ x + x2 + (1 | g)
fam <- if (family == "binomial") binomial else poisson
# The data a fit reads, at 8 bytes a value: the response, the fixed-effects
# design (intercept, x, x2), the random-effects design beyond a column of
# ones (1 and x for the slope) and the group ids.
values <- 1 + 3 + (if (re == "slope") 2 else 0) + 1
need <- 8 * values * N
invisible(gc())
before <- hwm()
t0 <- proc.time()[["elapsed"]]
fit <- switch(pkg,
  velmoran = vm_glmm(f, data = d, family = family),
  lme4 = glmer(f, data = d, family = fam),
  glmmTMB = glmmTMB(f, data = d, family = fam))
elapsed <- proc.time()[["elapsed"]] - t0
after <- hwm()
fit_bytes <- length(serialize(fit, NULL))
cat(sprintf("%-8s %5.0e %-8s %-9s need=%4.0f MB peak_rise=%6.0f MB (%5.1f B/obs, %4.2fx need) fit=%5.1f B/obs seconds=%6.1f\n",
            pkg, N, family, re, need / 2^20, (after - before) / 2^20, (after - before) / N,
            (after - before) / need, fit_bytes / N, elapsed))
