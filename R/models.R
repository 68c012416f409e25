# Objective functions over the library's fixed-rule entry points (.C).
#
# A model here is a list of closures in the library's parameter vector par
# (fixed effects, sigma or R11, R21, R22, log theta, sigma_e):
#   lik(par)   the library's log-likelihood (constants free of par left out)
#   grad(par)  its gradient in par: analytic where the library gives it,
#              central differences of lik for the remaining components.

lib_call <- function(name, args) {
  res <- do.call(.C, c(list(name), args, list(NAOK = TRUE, PACKAGE = "velmoran")))
  res[[length(res)]]
}

# Central difference of f in component j. The step is relative for large
# components; 1e-5 balances the O(h^2) truncation error against rounding
# of a log-likelihood of size |f| (about eps |f| / h). A positive component
# (`pos`) is stepped on the log scale, so that the step never leaves the
# parameter space however small the component, and the difference in log
# par is divided by par.
central_diff <- function(f, par, j, pos = FALSE) {
  if (pos && par[j] > 0) {
    lp <- log(par[j])
    h <- 1e-5 * max(1, abs(lp))
    up <- par
    dn <- par
    up[j] <- exp(lp + h)
    dn[j] <- exp(lp - h)
    return((f(up) - f(dn)) / (2 * h) / par[j])
  }
  h <- 1e-5 * max(1, abs(par[j]))
  e <- numeric(length(par))
  e[j] <- h
  (f(par + e) - f(par - e)) / (2 * h)
}

# Fill the components `idx` of g by central differences of f, and every
# component when the analytic part came out non-finite (a cluster integral
# outside the double range in a per-cluster gradient matrix). `pos` marks
# the positive components.
complete_grad <- function(g, f, par, idx, pos) {
  if (any(!is.finite(g))) idx <- seq_along(par)
  for (j in idx) g[j] <- central_diff(f, par, j, j %in% pos)
  g
}

# Reserved slot: the library never reads it.
reserved_slot <- function() integer(1L)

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
ratio_score <- function(G, p, par, lik_of) {
  beta <- seq_len(p)
  L <- G[, p + 1L]
  ok <- is.finite(L) & L >= .Machine$double.xmin &
    rowSums(!is.finite(G[, beta, drop = FALSE])) == 0
  g <- colSums(G[ok, beta, drop = FALSE] / L[ok])
  if (!all(ok)) {
    f <- lik_of(which(!ok))
    for (j in beta) g[j] <- g[j] + central_diff(f, par, j)
  }
  g
}

# The objective of a family's fixed-rule routines: the family's own (the
# two-part model), or the one- or two-effect routines of a glm family.
fixed_rule_model <- function(fam, arrays, rule, dims, pts) {
  if (!is.null(fam$fixed_rule_model)) return(fam$fixed_rule_model(arrays, pts))
  if (dims == 1L)
    one_effect_model(fam, rule, arrays$X, arrays$y, arrays$trials, arrays$offset,
                     arrays$csize, pts)
  else two_effect_model(rule, arrays$X, arrays$Z, arrays$y, arrays$trials, arrays$csize, pts)
}

# One random intercept: logit, probit, Poisson, negative binomial;
# par = (beta, sigma [, log theta]).
one_effect_model <- function(fam, rule, X, y, trials, offset, csize, pts) {
  p <- ncol(X)
  count <- !fam$trials
  args_of <- function(rows, cs, pt) {
    c(list(as.integer(p), X[rows, , drop = FALSE], as.integer(y[rows])),
      if (!count) list(as.integer(trials[rows])),
      list(length(rows), as.integer(cs), length(cs), reserved_slot()),
      if (count) list(as.double(offset[rows])),
      rule_args(rule, pt))
  }
  head <- args_of(seq_len(nrow(X)), csize, pts)
  K <- length(csize)
  suffix <- fam$fixed_suffix(rule)
  lik_name <- paste0("lik_", suffix)
  grad_name <- if (count) paste0("grad_", suffix) else paste0("grad_tot_", suffix)
  beta <- seq_len(p)
  n_extra <- length(fam$extras)
  npar <- p + 1L + n_extra
  lik <- function(par) lib_call(lik_name, c(list(as.double(par)), head, list(double(1L))))
  lik_of <- function(clusters) {
    sub <- cluster_subset(csize, clusters, rule, pts, 1L)
    h <- args_of(sub$rows, sub$csize, sub$pts)
    function(par) lib_call(lik_name, c(list(as.double(par)), h, list(double(1L))))
  }
  grad <- function(par) {
    par <- as.double(par)
    if (!count) {
      g <- lib_call(grad_name, c(list(par), head, list(double(p + 1L))))
      return(complete_grad(g, lik, par, integer(0), p + 1L))
    }
    G <- matrix(lib_call(grad_name, c(list(par), head, list(double(K * (p + 1L))))),
                K, p + 1L)
    g <- c(ratio_score(G, p, par, lik_of), 0, numeric(n_extra))
    complete_grad(g, lik, par, (p + 1L):npar, p + 1L)
  }
  list(lik = lik, grad = grad, npar = npar)
}

# Two correlated effects of the logistic model, b = R z acting on Z's
# columns; par = (beta, R11, R21, R22).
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
  lik <- function(par) lib_call(lik_name, c(list(as.double(par)), head, list(double(1L))))
  lik_of <- function(clusters) {
    sub <- cluster_subset(csize, clusters, rule, pts, 2L)
    h <- args_of(sub$rows, sub$csize, sub$pts)
    function(par) lib_call(lik_name, c(list(as.double(par)), h, list(double(1L))))
  }
  grad <- function(par) {
    par <- as.double(par)
    G <- matrix(lib_call(paste0("grad_", rule, "2"),
                         c(list(par), head, list(double(K * (p + 1L))))),
                K, p + 1L)
    g <- c(ratio_score(G, p, par, lik_of), 0, 0, 0)
    complete_grad(g, lik, par, p + 1:3, p + c(1L, 3L))
  }
  list(lik = lik, grad = grad, npar = p + 3L)
}

# Two-part model: par = (beta1, beta2, R11, R21, R22, sigma_e).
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
  lik <- function(par) lib_call("lik_tp_GH1", c(list(as.double(par)), head, list(double(1L))))
  grad <- function(par) {
    par <- as.double(par)
    S <- matrix(lib_call("grad_tp_GH1", c(list(par), head, list(double(K * (p1 + p2))))),
                K, p1 + p2)
    g <- c(colSums(S), 0, 0, 0, 0)
    complete_grad(g, lik, par, p1 + p2 + 1:4, p1 + p2 + c(1L, 3L, 4L))
  }
  list(lik = lik, grad = grad, npar = plen)
}
