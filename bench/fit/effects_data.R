# The simulated sets of the benchmarks of several correlated effects: K
# clusters of n rows, effects (1, x1, .., x_{q-1}) with covariance
# 0.06 + 0.5 I (the intercept's variance 1), fixed effects -0.5 and 0.4 each;
# binary responses, or Poisson counts with an offset `off` (sd 0.2).
simulate_effects <- function(q, K, n, seed = 1L, poisson = FALSE) {
  set.seed(seed)
  S <- 0.06 * matrix(1, q, q) + diag(0.5, q)
  S[1, 1] <- 1
  L <- t(chol(S))
  g <- rep(seq_len(K), each = n)
  X <- cbind(1, matrix(rnorm(K * n * (q - 1L)), K * n))
  b <- matrix(rnorm(K * q), K) %*% t(L)
  eta <- drop(X %*% c(-0.5, rep(0.4, q - 1L))) + rowSums(X * b[g, ])
  d <- data.frame(X[, -1L, drop = FALSE])
  names(d) <- paste0("x", seq_len(q - 1L))
  d$g <- factor(g)
  if (poisson) {
    d$off <- rnorm(K * n, 0, 0.2)
    d$y <- rpois(K * n, exp(eta + d$off))
  } else {
    d$y <- rbinom(K * n, 1L, plogis(eta))
  }
  d
}

