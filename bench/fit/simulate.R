# What the one-effect fit benchmarks share: a simulated set of K clusters
# of n, a random intercept of standard deviation `sd`, a continuous and a
# binary predictor, the response drawn from the linear predictor by
# `draw(eta, N)`; and the median time of `reps` runs of a fit, whose last
# value is left in `val` (global) for its log-likelihood.
# Sourced from the repository root: source("bench/fit/simulate.R").

simulate_set <- function(draw, K, n, sd, seed = 20) {
  set.seed(seed)
  N <- K * n
  g <- rep(seq_len(K), each = n)
  x1 <- rnorm(N)
  x2 <- rbinom(N, 1, 0.5)
  eta <- 0.5 * x1 - 0.3 * x2 + rnorm(K, sd = sd)[g]
  data.frame(y = draw(eta, N), x1 = x1, x2 = x2, g = factor(g))
}

seconds <- function(fun, reps) {
  t <- vapply(seq_len(reps), function(r) {
    t0 <- proc.time()[["elapsed"]]
    val <<- fun()
    proc.time()[["elapsed"]] - t0
  }, 0)
  median(t)
}
