# Host-side helpers for the tests that call the entry points through .C, the
# way an R host does: every argument a plain integer or double vector, the
# result read back from the copy of `out` that .C returns.
#
# The references below compute the same marginal likelihoods with R's own
# distribution functions (dbinom, dpois, dnbinom, mvtnorm's dmvnorm) and sum
# the cluster integrals by log-sum-exp, so they stay finite where the
# integrals leave the double range. They share the integration points with the
# library, so the only difference left is rounding.

# ---- Integration points ------------------------------------------------------

# Gauss-Legendre nodes and weights on (-1, 1) by Golub-Welsch: the nodes are
# the eigenvalues of the symmetric Jacobi matrix of the Legendre recurrence,
# the weights twice the squared first components of its eigenvectors.
legendre_rule <- function(M) {
  if (M == 0) return(list(nodes = numeric(0), weights = numeric(0)))
  if (M == 1) return(list(nodes = 0, weights = 2))
  k <- seq_len(M - 1)
  off <- k / sqrt(4 * k^2 - 1)
  J <- matrix(0, M, M)
  J[cbind(k, k + 1)] <- off
  J[cbind(k + 1, k)] <- off
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(nodes = e$values[o], weights = 2 * e$vectors[1, o]^2)
}

# Shifted lattice points in (0, 1): M equally spaced points per cluster and
# dimension, each shifted by its own uniform offset modulo 1.
lattice <- function(M, shift) ((seq_len(M) - 0.5) / M + shift) %% 1

# One-effect layout: a K x M matrix, point k of cluster i at U[i + K k].
qmc_1d <- function(K, M, seed = 1) {
  set.seed(seed)
  U <- matrix(0, K, M)
  for (i in seq_len(K)) U[i, ] <- lattice(M, runif(1))
  as.double(U)
}

# Two-effect layout: an M x 2K matrix, column i the first coordinates of
# cluster i's points and column K + i their second coordinates. The second
# coordinate runs through the lattice in a scrambled order so that the pairs
# cover the square.
qmc_2d <- function(K, M, seed = 1) {
  set.seed(seed)
  U <- matrix(0, M, 2 * K)
  for (i in seq_len(K)) {
    U[, i] <- lattice(M, runif(1))
    U[, K + i] <- lattice(M, runif(1))[sample.int(M)]
  }
  as.double(U)
}

gh_rule <- function(M) c(list(kind = "GH", M = M), legendre_rule(M))
qmc_rule <- function(K, M, dim = 1, seed = 1) {
  U <- if (dim == 1) qmc_1d(K, M, seed) else qmc_2d(K, M, seed)
  list(kind = "QMC", M = M, U = U)
}

# ---- Fixtures ----------------------------------------------------------------

# Design with an intercept column followed by standard normal columns.
design <- function(N, p) {
  if (p == 0) return(matrix(0, N, 0))
  cbind(1, matrix(rnorm(N * (p - 1)), N, p - 1))
}

# Clustered binomial data drawn from the logistic (or probit) random-intercept
# model at par; `trials` may be a single count or one per observation.
binary_fixture <- function(csize, p, trials, par, link = "logit", seed = 1) {
  set.seed(seed)
  N <- sum(csize)
  X <- design(N, p)
  n <- rep_len(as.integer(trials), N)
  b <- rep(rnorm(length(csize), sd = abs(par[p + 1])), csize)
  eta <- drop(X %*% par[seq_len(p)]) + b
  pr <- if (link == "logit") plogis(eta) else pnorm(eta)
  list(par = par, p = p, X = X, y = rbinom(N, n, pr), trials = n,
       csize = as.integer(csize), N = N, K = length(csize))
}

# Clustered counts; `theta` NULL gives Poisson counts.
count_fixture <- function(csize, p, par, offset = NULL, theta = NULL, seed = 1) {
  set.seed(seed)
  N <- sum(csize)
  X <- design(N, p)
  off <- if (is.null(offset)) rnorm(N, sd = 0.2) else rep_len(offset, N)
  b <- rep(rnorm(length(csize), sd = abs(par[p + 1])), csize)
  mu <- exp(off + drop(X %*% par[seq_len(p)]) + b)
  y <- if (is.null(theta)) rpois(N, mu) else rnbinom(N, size = theta, mu = mu)
  list(par = par, p = p, X = X, y = as.integer(y), offset = off,
       csize = as.integer(csize), N = N, K = length(csize))
}

# Two correlated effects on (1, z): par = (beta, R11, R21, R22).
two_effect_fixture <- function(csize, p, par, trials = 3L, seed = 1) {
  set.seed(seed)
  N <- sum(csize)
  K <- length(csize)
  X <- design(N, p)
  Z <- cbind(1, rnorm(N))
  R <- matrix(c(par[p + 1], par[p + 2], 0, par[p + 3]), 2, 2)
  B <- t(R %*% matrix(rnorm(2 * K), 2, K))[rep(seq_len(K), csize), , drop = FALSE]
  eta <- drop(X %*% par[seq_len(p)]) + rowSums(Z * B)
  n <- rep_len(as.integer(trials), N)
  list(par = par, p = p, q = 3L, X = X, Z = Z, y = rbinom(N, n, plogis(eta)),
       trials = n, csize = as.integer(csize), N = N, K = K)
}

# Semicontinuous data: occurrence by a logistic model, a normal amount where
# it occurs, the two effects correlated. par = (beta1, beta2, R11, R21, R22,
# sigma_e).
two_part_fixture <- function(csize, p1, p2, par, seed = 1) {
  set.seed(seed)
  N <- sum(csize)
  K <- length(csize)
  X1 <- design(N, p1)
  X2 <- design(N, p2)
  R <- matrix(c(par[p1 + p2 + 1], par[p1 + p2 + 2], 0, par[p1 + p2 + 3]), 2, 2)
  B <- t(R %*% matrix(rnorm(2 * K), 2, K))[rep(seq_len(K), csize), , drop = FALSE]
  eta1 <- drop(X1 %*% par[seq_len(p1)]) + B[, 1]
  ybin <- rbinom(N, 1, plogis(eta1))
  amount <- drop(X2 %*% par[p1 + seq_len(p2)]) + B[, 2] + rnorm(N, sd = abs(par[length(par)]))
  list(par = par, plen = length(par), q = 3L, X1 = X1, p1 = p1, X2 = X2, p2 = p2,
       ybin = as.integer(ybin), ycont = ifelse(ybin == 1, amount, 0),
       csize = as.integer(csize), N = N, K = K)
}

# ---- Calling the entry points through .C ---------------------------------------

entry_family <- function(name) {
  if (grepl("_tp_", name)) "two_part"
  else if (grepl("2$", name)) "two_effect"
  else if (grepl("_(pois|nb)_", name)) "count"
  else "binary"
}

out_length <- function(name, d) {
  if (startsWith(name, "lik_")) 1L
  else if (startsWith(name, "grad_tot_")) d$p + 1L
  else if (name == "grad_tp_GH1") d$K * (d$p1 + d$p2)
  else d$K * (d$p + 1L)
}

# The argument list of `name` in its calling order, every count an integer
# vector of length 1. `out` is followed by a guard tail that no entry point
# may write.
entry_args <- function(name, d, rule, out, reserved) {
  i <- function(x) as.integer(x)
  f <- function(x) as.double(x)
  head <- switch(entry_family(name),
    binary = list(par = f(d$par), p = i(d$p), X = f(d$X), y = i(d$y),
                  trials = i(d$trials), N = i(d$N), csize = i(d$csize), K = i(d$K),
                  reserved = reserved),
    count = list(par = f(d$par), p = i(d$p), X = f(d$X), y = i(d$y), N = i(d$N),
                 csize = i(d$csize), K = i(d$K), reserved = reserved,
                 offset = f(d$offset)),
    two_effect = list(par = f(d$par), p = i(d$p), q = i(d$q), X = f(d$X), Z = f(d$Z),
                      y = i(d$y), trials = i(d$trials), N = i(d$N),
                      csize = i(d$csize), K = i(d$K), reserved = reserved),
    two_part = list(par = f(d$par), plen = i(d$plen), q = i(d$q), X1 = f(d$X1),
                    p1 = i(d$p1), X2 = f(d$X2), p2 = i(d$p2), ybin = i(d$ybin),
                    ycont = f(d$ycont), N = i(d$N), csize = i(d$csize), K = i(d$K),
                    reserved = reserved))
  points <- if (grepl("QMC", name)) list(U = f(rule$U))
            else list(nodes = f(rule$nodes), weights = f(rule$weights))
  c(head, points, list(M = i(rule$M), out = f(out)))
}

guard_tail <- c(-12345.678, 1e300)

# Calls `name` as a host would and returns the written part of `out`.
# Checks on the way that no input and no element past the result changed.
# `out` defaults to NaN everywhere (a result that overwrites must not read it).
call_entry <- function(name, d, rule, out = NULL, reserved = 0L) {
  n <- out_length(name, d)
  if (is.null(out)) out <- rep(NaN, n)
  args <- entry_args(name, d, rule, c(out, guard_tail), reserved)
  # NAOK: out is pre-filled with NaN, which .C refuses to pass otherwise.
  res <- do.call(.C, c(list(name), args, list(NAOK = TRUE, PACKAGE = "velmoran")))
  inputs <- setdiff(names(args), "out")
  testthat::expect_identical(res[inputs], args[inputs], label = paste(name, "inputs after the call"))
  testthat::expect_identical(res$out[n + seq_along(guard_tail)], guard_tail,
                             label = paste(name, "elements past its result"))
  res$out[seq_len(n)]
}

# ---- References --------------------------------------------------------------

# Combines one cluster's node log-likelihoods `ll` (length M), log weight
# factors `logw`, point sums `S` (rows: parameters, columns: points) into the
# log of the cluster integral and the posterior means of the point sums, which
# are the derivatives of that log.
combine_points <- function(ll, logw, S = NULL) {
  a <- ll + logw
  mx <- max(a)
  w <- exp(a - mx)
  post <- w / sum(w)
  list(logL = mx + log(sum(w)),
       dlog = if (is.null(S)) NULL else drop(S %*% post))
}

# Log-density terms with the constants the library leaves out added back, and
# score factors (derivatives of the log-density in the linear predictor).
families <- list(
  logit = list(
    ld = function(eta, d, t) dbinom(d$y[t], d$trials[t], plogis(eta), log = TRUE) -
      lchoose(d$trials[t], d$y[t]),
    r = function(eta, d, t) d$y[t] - d$trials[t] * plogis(eta)),
  probit = list(
    ld = function(eta, d, t) {
      pr <- probit_clip(eta)
      dbinom(d$y[t], d$trials[t], pr, log = TRUE) - lchoose(d$trials[t], d$y[t])
    },
    r = function(eta, d, t) {
      pr <- probit_clip(eta)
      dnorm(eta) * (d$y[t] - d$trials[t] * pr) / (pr * (1 - pr))
    }),
  pois = list(
    ld = function(eta, d, t) dpois(d$y[t], exp(eta), log = TRUE) + lfactorial(d$y[t]),
    r = function(eta, d, t) d$y[t] - exp(eta)),
  nb = list(
    ld = function(eta, d, t) {
      theta <- exp(d$par[d$p + 2])
      dnbinom(d$y[t], size = theta, mu = exp(eta), log = TRUE) + lfactorial(d$y[t])
    },
    r = function(eta, d, t) {
      theta <- exp(d$par[d$p + 2])
      mu <- exp(eta)
      d$y[t] - (d$y[t] + theta) * mu / (theta + mu)
    }))

# The probit success probability kept inside [eps, 1 - eps] at the bound the
# library has from load.
probit_eps <- 2.22e-15
probit_clip <- function(eta) pmin(1 - probit_eps, pmax(probit_eps, pnorm(eta)))

cluster_rows <- function(d) {
  starts <- cumsum(c(0L, d$csize))[seq_len(d$K)]
  lapply(seq_len(d$K), function(i) starts[i] + seq_len(d$csize[i]))
}

fixed_eta <- function(d) {
  eta <- drop(d$X %*% d$par[seq_len(d$p)])
  if (is.null(d$offset)) eta else eta + d$offset
}

# One random intercept: per-cluster log integrals, the derivatives of each
# log integral in beta, and the sigma score. Normal scores and log weight
# factors come from the rule exactly as the host hands it over.
ref_one <- function(family, d, rule) {
  fam <- families[[family]]
  sigma <- d$par[d$p + 1]
  eta <- fixed_eta(d)
  M <- rule$M
  rows <- cluster_rows(d)
  res <- lapply(seq_len(d$K), function(i) {
    z <- if (rule$kind == "GH") qnorm((rule$nodes + 1) / 2)
         else qnorm(rule$U[i + d$K * (seq_len(M) - 1)])
    logw <- if (rule$kind == "GH") log(rule$weights / 2) else rep(-log(M), M)
    t <- rows[[i]]
    ll <- numeric(M)
    S <- matrix(0, d$p + 1, M)
    for (k in seq_len(M)) {
      e <- eta[t] + sigma * z[k]
      ll[k] <- sum(fam$ld(e, d, t))
      r <- fam$r(e, d, t)
      S[, k] <- c(crossprod(d$X[t, , drop = FALSE], r), sum(r * z[k]))
    }
    combine_points(ll, logw, S)
  })
  logL <- vapply(res, `[[`, 0, "logL")
  dlog <- matrix(unlist(lapply(res, `[[`, "dlog")), d$K, d$p + 1, byrow = TRUE)
  list(loglik = sum(logL), L = exp(logL),
       G = exp(logL) * dlog[, seq_len(d$p), drop = FALSE],
       score = colSums(dlog))
}

# Two correlated effects b = R z on the two columns of Z; the GH rule runs
# over all node pairs, the first coordinate in the outer loop.
ref_two_effect <- function(d, rule) {
  fam <- families$logit
  p <- d$p
  R <- matrix(c(d$par[p + 1], d$par[p + 2], 0, d$par[p + 3]), 2, 2)
  eta <- fixed_eta(d)
  M <- rule$M
  rows <- cluster_rows(d)
  res <- lapply(seq_len(d$K), function(i) {
    if (rule$kind == "GH") {
      z <- qnorm((rule$nodes + 1) / 2)
      zz <- rbind(rep(z, each = M), rep(z, times = M))
      logw <- log(rep(rule$weights, each = M) * rep(rule$weights, times = M) / 4)
    } else {
      zz <- rbind(qnorm(rule$U[seq_len(M) + M * (i - 1)]),
                  qnorm(rule$U[seq_len(M) + M * (d$K + i - 1)]))
      logw <- rep(-log(M), M)
    }
    B <- R %*% zz
    t <- rows[[i]]
    ll <- numeric(ncol(B))
    S <- matrix(0, p, ncol(B))
    for (k in seq_len(ncol(B))) {
      e <- eta[t] + drop(d$Z[t, , drop = FALSE] %*% B[, k])
      ll[k] <- sum(fam$ld(e, d, t))
      S[, k] <- crossprod(d$X[t, , drop = FALSE], fam$r(e, d, t))
    }
    combine_points(ll, logw, S)
  })
  logL <- vapply(res, `[[`, 0, "logL")
  dlog <- matrix(unlist(lapply(res, `[[`, "dlog")), d$K, p, byrow = TRUE)
  list(loglik = sum(logL), L = exp(logL), G = exp(logL) * dlog)
}

# Two-part model. Given the occurrence effect b, the residuals of a cluster's
# amounts are jointly normal with mean lambda b and covariance
# s2 I + tau2 J, so the amount effect is integrated out by mvtnorm's density
# and only b by the GH rule. The library leaves out log(2 pi) / 2 per amount,
# which is added to the reference's log-likelihood for the comparison.
ref_two_part <- function(d, rule) {
  p1 <- d$p1
  p2 <- d$p2
  par <- d$par
  R <- matrix(c(par[p1 + p2 + 1], par[p1 + p2 + 2], 0, par[p1 + p2 + 3]), 2, 2)
  Sig <- R %*% t(R)
  s2 <- par[d$plen]^2
  lambda <- Sig[1, 2] / Sig[1, 1]
  tau2 <- Sig[2, 2] - Sig[1, 2]^2 / Sig[1, 1]
  b <- sqrt(Sig[1, 1]) * qnorm((rule$nodes + 1) / 2)
  logw <- log(rule$weights / 2)
  eta1 <- drop(d$X1 %*% par[seq_len(p1)])
  resid <- d$ycont - drop(d$X2 %*% par[p1 + seq_len(p2)])
  rows <- cluster_rows(d)
  res <- lapply(seq_len(d$K), function(i) {
    t <- rows[[i]]
    occ <- t[d$ybin[t] == 1]
    m <- length(occ)
    V <- s2 * diag(m) + tau2 * matrix(1, m, m)
    ll <- numeric(rule$M)
    S <- matrix(0, p1 + p2, rule$M)
    for (k in seq_len(rule$M)) {
      pr <- plogis(eta1[t] + b[k])
      ll[k] <- sum(dbinom(d$ybin[t], 1, pr, log = TRUE))
      S1 <- crossprod(d$X1[t, , drop = FALSE], d$ybin[t] - pr)
      S2 <- numeric(p2)
      if (m > 0) {
        mean_k <- rep(lambda * b[k], m)
        ll[k] <- ll[k] + mvtnorm::dmvnorm(resid[occ], mean_k, V, log = TRUE)
        S2 <- crossprod(d$X2[occ, , drop = FALSE], solve(V, resid[occ] - mean_k))
      }
      S[, k] <- c(S1, S2)
    }
    out <- combine_points(ll, logw, S)
    out$logL <- out$logL + m / 2 * log(2 * pi)
    out
  })
  list(loglik = sum(vapply(res, `[[`, 0, "logL")),
       scores = matrix(unlist(lapply(res, `[[`, "dlog")), d$K, p1 + p2, byrow = TRUE))
}

# Relative agreement that also holds for tiny and huge magnitudes. Elements
# far below the largest one are compared against `floor` instead of their
# own size, since rounding in a sum is relative to its biggest terms.
expect_rel <- function(actual, expected, tol, floor = 1e-8 * max(abs(expected)),
                       label = NULL) {
  testthat::expect_identical(length(actual), length(expected), label = label)
  testthat::expect_true(all(is.finite(actual)), label = label)
  scale <- pmax(abs(expected), floor, 1e-300)
  testthat::expect_lt(max(abs(actual - expected) / scale, 0), tol, label = label)
}

# ---- Entry points by family ----------------------------------------------------

logit_entries <- c("lik_QMC1", "lik_GH1", "grad_QMC1", "grad_GH1", "grad_tot_QMC1",
                   "grad_tot_GH1")
probit_entries <- c("lik_GH1_probit", "grad_GH1_probit", "grad_tot_GH1_probit")
pois_entries <- c("lik_pois_QMC1", "lik_pois_GH1", "grad_pois_QMC1", "grad_pois_GH1")
nb_entries <- c("lik_nb_QMC1", "lik_nb_GH1", "grad_nb_QMC1", "grad_nb_GH1")
two_effect_entries <- c("lik_QMC2", "lik_GH2", "grad_QMC2", "grad_GH2")
two_part_entries <- c("lik_tp_GH1", "grad_tp_GH1")
all_entries <- c(logit_entries, probit_entries, pois_entries, nb_entries,
                 two_effect_entries, two_part_entries)

rule_for <- function(name, d, M, seed = 1) {
  if (!grepl("QMC", name)) gh_rule(M)
  else qmc_rule(d$K, M, dim = if (grepl("2$", name)) 2 else 1, seed = seed)
}

# The fixture without any cluster or observation.
no_clusters <- function(d) {
  for (field in intersect(names(d), c("X", "Z", "X1", "X2"))) d[[field]] <- d[[field]][0, , drop = FALSE]
  for (field in intersect(names(d), c("y", "trials", "offset", "ybin", "ycont"))) d[[field]] <- d[[field]][0]
  d$csize <- integer(0)
  d$N <- 0L
  d$K <- 0L
  d
}

# What every routine of a family must give without clusters and without
# points: no cluster leaves a log-likelihood of 0, a gradient matrix without
# rows and a total score as passed in; clusters without points have integral
# 0, so log-likelihood -Inf, gradient rows of 0 (integrals and derivatives),
# a total score of 0/0 and two-part scores of 0/0.
expect_empty_rules <- function(names, d) {
  d0 <- no_clusters(d)
  for (name in names) {
    if (startsWith(name, "lik_")) {
      expect_identical(call_entry(name, d0, rule_for(name, d0, 4)), 0, label = name)
      expect_identical(call_entry(name, d, rule_for(name, d, 0)), -Inf, label = name)
    } else if (startsWith(name, "grad_tot_")) {
      before <- seq_len(d$p + 1) - 0.75
      expect_identical(call_entry(name, d0, rule_for(name, d0, 4), out = before), before,
                       label = name)
      expect_true(all(is.nan(call_entry(name, d, rule_for(name, d, 0), out = before))),
                  label = name)
    } else {
      expect_length(call_entry(name, d0, rule_for(name, d0, 4)), 0)
      at_m0 <- call_entry(name, d, rule_for(name, d, 0))
      if (name == "grad_tp_GH1") expect_true(all(is.nan(at_m0)), label = name)
      else expect_identical(at_m0, rep(0, length(at_m0)), label = name)
    }
  }
}

# Whatever vector stands in the reserved slot, results are bit for bit the
# ones with an integer there.
reserved_values <- list(character = c("any", "text"), empty = numeric(0), list = list(1, "a"),
                        raw = as.raw(0:255), logical = NA, complex = 1i)
expect_reserved_ignored <- function(names, d, M = 3) {
  for (name in names) {
    rule <- rule_for(name, d, M)
    base <- call_entry(name, d, rule)
    for (r in names(reserved_values)) {
      expect_identical(call_entry(name, d, rule, reserved = reserved_values[[r]]), base,
                       label = paste(name, "with a", r, "vector reserved"))
    }
  }
}
