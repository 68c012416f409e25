# Objective evaluations of the negative binomial fits (NB2 and NB1) on 12
# simulated sets that cross three random-intercept sds, three mean levels
# and three overdispersions (K = 300 clusters of 10, 10 points, so that the
# count is the optimiser's alone). Prints one line per set and family.
#
# Usage: Rscript bench/fit/count_evaluations.R
# Loads velmoran from $VELMORAN_RLIB (else .Rlib).

rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
suppressPackageStartupMessages(library(velmoran, lib.loc = rlib))

simulate_set <- function(seed, family) {
  set.seed(seed)
  K <- 300L
  n <- 10L
  N <- K * n
  g <- rep(seq_len(K), each = n)
  x1 <- rnorm(N)
  x2 <- rbinom(N, 1, 0.5)
  sd <- c(0.3, 0.7, 1.2)[seed %% 3 + 1]
  level <- c(-1, 1, 3)[(seed %/% 3) %% 3 + 1]
  spread <- c(0.2, 0.8, 3)[(seed %/% 4) %% 3 + 1]
  mu <- exp(level + 0.5 * x1 - 0.3 * x2 + rnorm(K, sd = sd)[g])
  size <- if (family == "nbinom1") mu / spread else 1 / spread
  data.frame(y = rnbinom(N, mu = mu, size = size), x1 = x1, x2 = x2, g = factor(g))
}

cat("| family | set | evaluations | iterations | converged | logLik |\n|---|---:|---:|---:|---|---:|\n")
for (family in c("negbin", "nbinom1")) for (seed in 1:12) {
  fit <- suppressWarnings(vm_glmm(y ~ x1 + x2 + (1 | g), data = simulate_set(seed, family),
                                  family = family, points = 10))
  cat(sprintf("| %s | %d | %d | %d | %s | %.4f |\n", family, seed, fit$evaluations,
              fit$iterations, fit$converged, as.numeric(logLik(fit))))
}
