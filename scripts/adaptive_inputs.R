# Varied valid inputs of the adaptive routines for the valgrind and soak runs:
# every model (binomial logit and probit, Poisson, negative binomial, with one
# effect or two, and the two-part model) as a prepared problem from the
# package's vm_problem(), with a parameter vector and a Gauss-Hermite rule.
# Sourced by scripts/valgrind.sh and scripts/soak.R with the package loaded.

adaptive_models <- c("logit1", "probit1", "pois1", "nb1", "logit2", "probit2", "pois2", "nb2",
                     "tp1")

# One input of `model`: list(prob, args, par, nodes, weights), where prob is
# do.call(vm_problem, args) (rebuild it with adaptive_problem()).  `large` gives 250
# clusters of 40, enough work for the library to spread them over threads;
# otherwise up to eight small clusters, some empty, and a covariate slope for
# some one-effect inputs.
adaptive_input <- function(model, large = FALSE) {
  csize <- if (large) rep(40L, 250L) else as.integer(sample(c(0, 1:12), sample(1:8, 1), TRUE))
  N <- sum(csize)
  M <- if (large) 10L else sample(1:10, 1)
  dims <- if (grepl("2$", model)) 2L else 1L
  if (dims == 2L) M <- min(M, 7L)
  gh <- velmoran::gauss_hermite(M)
  design <- function(p) {
    if (p == 0L || N == 0) return(matrix(0, N, p))
    cbind(1, matrix(round(rnorm(N * (p - 1L)), 3), N, p - 1L))
  }
  if (model == "tp1") {
    p1 <- sample(0:3, 1)
    p2 <- sample(0:3, 1)
    args <- list("twopart", 1L, csize, X1 = design(p1), X2 = design(p2),
                 ybin = rbinom(N, 1, 0.6), ycont = round(rnorm(N, 1), 3))
    par <- c(rnorm(p1, 0, 0.5), rnorm(p2, 1, 0.5), 0.8, rnorm(1, 0, 0.3), 0.6, 0.7)
    return(adaptive_problem(list(args = args, par = par, nodes = gh$nodes,
                                 weights = gh$weights)))
  }
  p <- sample(0:3, 1)
  X <- design(p)
  beta <- rnorm(p, 0, 0.5)
  Z <- if (dims == 2L) cbind(rep(1, N), round(rnorm(N), 3))
       else if (!large && runif(1) < 0.3) round(rnorm(N), 3)
  effects <- if (dims == 1L) runif(1, 0, 1.5) else c(0.9, rnorm(1, 0, 0.3), 0.5)
  family <- sub("[12]$", "", model)
  if (family %in% c("logit", "probit")) {
    trials <- sample(1:5, N, replace = TRUE)
    args <- list(family, dims, csize, X = X, y = rbinom(N, trials, 0.4), trials = trials,
                 Z = Z)
    par <- c(beta, effects)
  } else {
    args <- list(if (family == "pois") "poisson" else "negbin", dims, csize, X = X,
                 y = rpois(N, 3), offset = round(runif(N, -0.5, 0.5), 3), Z = Z)
    par <- c(beta, effects, if (family == "nb") rnorm(1, 1))
  }
  adaptive_problem(list(args = args, par = par, nodes = gh$nodes, weights = gh$weights))
}

# A fresh prepared problem for the input (the old one is released by its
# finalizer once unreachable).
adaptive_problem <- function(a) {
  a$prob <- do.call(get("vm_problem", asNamespace("velmoran")), a$args)
  a
}

# Evaluates an input: the kept modes forgotten, then a cold evaluation and
# two warm ones (the second from the modes the first kept), every output
# requested.  Deterministic, so a repeat must give the same bits.
adaptive_evaluate <- function(a) {
  vm_evaluate <- get("vm_evaluate", asNamespace("velmoran"))
  vm_reset <- get("vm_reset", asNamespace("velmoran"))
  vm_reset(a$prob)
  cold <- vm_evaluate(a$prob, a$par, a$nodes, a$weights, cluster = TRUE, re = TRUE,
                      warm = FALSE)
  warm1 <- vm_evaluate(a$prob, a$par * 1.01, a$nodes, a$weights, cluster = TRUE, re = TRUE)
  warm2 <- vm_evaluate(a$prob, a$par, a$nodes, a$weights)
  list(cold, warm1, warm2)
}
