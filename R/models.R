# Objective functions over the library's entry points.
#
# Every model is optimised in an unconstrained parameter vector theta:
# fixed effects as they are, log sigma for a random-intercept scale, log theta
# for the negative binomial size, and (log R11, R21, log R22) for the
# lower-triangular factor R of two correlated effects (covariance R R^T, R
# unique once its diagonal is positive). A model here is a list of closures:
#   lik(theta)   the library's log-likelihood (constants free of theta left out)
#   grad(theta)  its gradient in theta: analytic where the library gives it,
#                central differences of lik for the remaining components.

lib_call <- function(name, args) {
  res <- do.call(.C, c(list(name), args, list(NAOK = TRUE, PACKAGE = "velmoran")))
  res[[length(res)]]
}

# Central difference of f in component j. The step is relative for large
# components; 1e-5 balances the O(h^2) truncation error against rounding
# of a log-likelihood of size |f| (about eps |f| / h).
central_diff <- function(f, theta, j, h = 1e-5 * max(1, abs(theta[j]))) {
  e <- numeric(length(theta))
  e[j] <- h
  (f(theta + e) - f(theta - e)) / (2 * h)
}

# Fill the components `idx` of g by central differences of f, and every
# component when the analytic part came out non-finite (a cluster integral
# outside the double range in a per-cluster gradient matrix).
complete_grad <- function(g, f, theta, idx) {
  if (any(!is.finite(g))) idx <- seq_along(theta)
  for (j in idx) g[j] <- central_diff(f, theta, j)
  g
}

# Reserved slot: the library never reads it.
reserved_slot <- function() double(1L)

rule_args <- function(rule, pts) {
  if (rule == "GH") list(as.double(pts$nodes), as.double(pts$weights), as.integer(pts$M))
  else list(as.double(pts$U), as.integer(pts$M))
}

# The rows and the QMC points of a subset of the clusters, so that the
# library can evaluate those clusters alone.
cluster_subset <- function(csize, clusters, rule, pts, dims) {
  start <- cumsum(c(0L, csize))
  rows <- unlist(lapply(clusters, function(i) start[i] + seq_len(csize[i])))
  if (rule == "QMC") {
    K <- length(csize)
    pts$U <- if (dims == 1L) pts$U[clusters, , drop = FALSE]
             else pts$U[, c(clusters, K + clusters), drop = FALSE]
  }
  list(rows = rows, csize = csize[clusters], pts = pts)
}

# Fixed-effect score from a per-cluster gradient matrix G (columns dL_i/dbeta,
# then L_i): the sum of the ratios. Where the matrix cannot hold a cluster's
# integral (it lies outside the double range, e.g. a count cluster whose
# node log-likelihoods, free of lgamma(y + 1), exceed 709), that cluster's
# score comes from central differences of the log-likelihood of the
# offending clusters alone, which the library evaluates on the log scale.
ratio_score <- function(G, p, theta, lik_of) {
  beta <- seq_len(p)
  L <- G[, p + 1L]
  ok <- is.finite(L) & L >= .Machine$double.xmin &
    rowSums(!is.finite(G[, beta, drop = FALSE])) == 0
  g <- colSums(G[ok, beta, drop = FALSE] / L[ok])
  if (!all(ok)) {
    f <- lik_of(which(!ok))
    for (j in beta) g[j] <- g[j] + central_diff(f, theta, j)
  }
  g
}

# One random intercept: logit, probit, Poisson, negative binomial.
one_effect_model <- function(kind, rule, X, y, trials, offset, csize, pts) {
  p <- ncol(X)
  count <- kind %in% c("poisson", "negbin")
  args_of <- function(rows, cs, pt) {
    c(list(as.integer(p), X[rows, , drop = FALSE], as.integer(y[rows])),
      if (!count) list(as.integer(trials[rows])),
      list(length(rows), as.integer(cs), length(cs), reserved_slot()),
      if (count) list(as.double(offset[rows])),
      rule_args(rule, pt))
  }
  head <- args_of(seq_len(nrow(X)), csize, pts)
  K <- length(csize)
  suffix <- switch(kind, logit = if (rule == "GH") "GH1" else "QMC1",
                   probit = "GH1_probit",
                   poisson = paste0("pois_", rule, "1"),
                   negbin = paste0("nb_", rule, "1"))
  lik_name <- paste0("lik_", suffix)
  grad_name <- if (count) paste0("grad_", suffix) else paste0("grad_tot_", suffix)
  beta <- seq_len(p)
  lib_par <- function(theta) {
    par <- c(theta[beta], exp(theta[p + 1L]))
    if (kind == "negbin") par <- c(par, theta[p + 2L])
    par
  }
  lik <- function(theta) lib_call(lik_name, c(list(lib_par(theta)), head, list(double(1L))))
  lik_of <- function(clusters) {
    sub <- cluster_subset(csize, clusters, rule, pts, 1L)
    h <- args_of(sub$rows, sub$csize, sub$pts)
    function(theta) lib_call(lik_name, c(list(lib_par(theta)), h, list(double(1L))))
  }
  grad <- function(theta) {
    par <- lib_par(theta)
    if (!count) {
      s <- lib_call(grad_name, c(list(par), head, list(double(p + 1L))))
      # d/d log sigma = sigma d/d sigma
      g <- c(s[beta], s[p + 1L] * par[p + 1L])
      return(complete_grad(g, lik, theta, integer(0)))
    }
    G <- matrix(lib_call(grad_name, c(list(par), head, list(double(K * (p + 1L))))),
                K, p + 1L)
    g <- c(ratio_score(G, p, theta, lik_of), 0, if (kind == "negbin") 0)
    complete_grad(g, lik, theta, (p + 1L):length(theta))
  }
  list(lik = lik, grad = grad, lib_par = lib_par)
}

# Two correlated effects of the logistic model, b = R z acting on Z's columns.
two_effect_model <- function(rule, X, Z, y, trials, csize, pts) {
  p <- ncol(X)
  K <- length(csize)
  args_of <- function(rows, cs, pt) {
    c(list(as.integer(p), 3L, X[rows, , drop = FALSE], Z[rows, , drop = FALSE],
           as.integer(y[rows]), as.integer(trials[rows]),
           length(rows), as.integer(cs), length(cs), reserved_slot()),
      rule_args(rule, pt))
  }
  head <- args_of(seq_len(nrow(X)), csize, pts)
  lik_name <- paste0("lik_", rule, "2")
  beta <- seq_len(p)
  lib_par <- function(theta)
    c(theta[beta], exp(theta[p + 1L]), theta[p + 2L], exp(theta[p + 3L]))
  lik <- function(theta) lib_call(lik_name, c(list(lib_par(theta)), head, list(double(1L))))
  lik_of <- function(clusters) {
    sub <- cluster_subset(csize, clusters, rule, pts, 2L)
    h <- args_of(sub$rows, sub$csize, sub$pts)
    function(theta) lib_call(lik_name, c(list(lib_par(theta)), h, list(double(1L))))
  }
  grad <- function(theta) {
    G <- matrix(lib_call(paste0("grad_", rule, "2"),
                         c(list(lib_par(theta)), head, list(double(K * (p + 1L))))),
                K, p + 1L)
    g <- c(ratio_score(G, p, theta, lik_of), 0, 0, 0)
    complete_grad(g, lik, theta, p + 1:3)
  }
  list(lik = lik, grad = grad, lib_par = lib_par)
}
# Two-part model: theta = (beta1, beta2, log R11, R21, log R22, log sigma_e).
two_part_model <- function(X1, X2, ybin, ycont, csize, pts) {
  p1 <- ncol(X1)
  p2 <- ncol(X2)
  K <- length(csize)
  N <- nrow(X1)
  plen <- p1 + p2 + 4L
  head <- c(list(as.integer(plen), 3L, X1, as.integer(p1), X2, as.integer(p2),
                 as.integer(ybin), as.double(ycont), as.integer(N), as.integer(csize),
                 as.integer(K), reserved_slot()),
            rule_args("GH", pts))
  b <- seq_len(p1 + p2)
  lib_par <- function(theta) {
    r <- theta[p1 + p2 + 1:4]
    c(theta[b], exp(r[1L]), r[2L], exp(r[3L]), exp(r[4L]))
  }
  lik <- function(theta) lib_call("lik_tp_GH1", c(list(lib_par(theta)), head, list(double(1L))))
  grad <- function(theta) {
    S <- matrix(lib_call("grad_tp_GH1", c(list(lib_par(theta)), head,
                                          list(double(K * (p1 + p2))))),
                K, p1 + p2)
    g <- c(colSums(S), 0, 0, 0, 0)
    complete_grad(g, lik, theta, p1 + p2 + 1:4)
  }
  list(lik = lik, grad = grad, lib_par = lib_par)
}
