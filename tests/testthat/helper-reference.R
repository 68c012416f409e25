# Accuracy references for the adaptive entry points that share no code and
# no arrangement of the integrals with the library: every cluster integral is
# computed by R's integrate() around the cluster's own mode, on a scale
# shifted by the log density at the mode; in two dimensions by integrate()
# nested in integrate(), or, for speed, by a dense trapezoid grid that
# agrees with the nested rule to 1e-13. Data sets are small seeded builders
# that return the arguments of vm_problem() together with a parameter
# vector near the model's optimum.
#
# The references leave out the constants the library leaves out: binomial
# coefficients, lgamma(y + 1) for counts and log(2 pi) / 2 per two-part
# amount. The normal densities of the random effects are complete.

# ---- Conditional log-likelihoods -----------------------------------------------

# Log density of the responses of rows `t` at linear predictors `eta` (a
# matrix with one row per observation and one column per effect value).
# The binomial forms use the log tail probabilities directly, so they stay
# exact where plogis() or pnorm() round to 0 or 1.
cond_loglik <- function(model, eta, y, trials, log_theta = NULL) {
  out <- switch(model,
    logit = y * plogis(eta, log.p = TRUE) +
      (trials - y) * plogis(eta, lower.tail = FALSE, log.p = TRUE),
    probit = y * pnorm(eta, log.p = TRUE) +
      (trials - y) * pnorm(eta, lower.tail = FALSE, log.p = TRUE),
    poisson = dpois(y, exp(eta), log = TRUE) + lgamma(y + 1),
    negbin = dnbinom(y, size = exp(log_theta), mu = exp(eta), log = TRUE) + lgamma(y + 1),
    stop("unknown model ", model))
  dim(out) <- dim(eta)
  out
}

cluster_index <- function(csize) {
  ends <- cumsum(csize)
  lapply(seq_along(csize), function(i) seq.int(ends[i] - csize[i] + 1L, length.out = csize[i]))
}

# ---- One dimension -------------------------------------------------------------

# Every conditional log-likelihood here is concave in the linear predictor,
# and so is the log density of a cluster in its effects. Along any ray from
# the mode such a function falls at least linearly once it has fallen: if it
# is T below the peak at distance r0, it is at least T r / r0 below at
# r > r0. So the integrals are taken over the range (interval or square, in
# standardized units) on whose edge the log integrand is T = tail_drop below
# its peak, which leaves out less than about exp(-T) of the integral.
tail_drop <- 40

# Half-width, in standardized units, at which the log integrand `lf` (0 at
# the mode, taking a vector or 2-row matrix of points) has fallen by
# tail_drop on every side.
reach_of <- function(lf, dims) {
  r <- 8
  repeat {
    edge <- if (dims == 1L) c(-r, r) else {
      s <- seq(-r, r, length.out = 101)
      cbind(rbind(s, -r), rbind(s, r), rbind(-r, s), rbind(r, s))
    }
    if (max(lf(edge)) <= -tail_drop) return(r)
    r <- r * 1.5
  }
}

# log of the integral of exp(h(b)) db over the real line, h vectorised and
# concave, with prior sd `sd`: the mode by optimize() within `half` of 0,
# the scale s from the curvature there, then integrate() of
# exp(h(mode + s u) - h(mode)) over u on either side of the mode.
# Returns c(value, estimated relative error).
log_integral_1d <- function(h, sd, half, rel.tol = 1e-12) {
  opt <- optimize(h, c(-half, half), maximum = TRUE, tol = 1e-10 * half)
  bm <- opt$maximum
  curv <- function(d) -(h(bm + d) - 2 * h(bm) + h(bm - d)) / d^2
  s <- 1 / sqrt(max(curv(1e-4 * sd), 1 / sd^2))
  s <- 1 / sqrt(max(curv(0.05 * s), 1 / sd^2))
  hm <- h(bm)
  lf <- function(u) h(bm + s * u) - hm
  f <- function(u) exp(lf(u))
  reach <- reach_of(lf, 1L)
  # h(mode) - h(mode + s u) is rounded relative to the size of h, which
  # bounds the relative accuracy any rule can reach for large clusters
  rel.tol <- max(rel.tol, 64 * .Machine$double.eps * abs(hm))
  lo <- integrate(f, -reach, 0, rel.tol = rel.tol, abs.tol = 0, subdivisions = 500L)
  hi <- integrate(f, 0, reach, rel.tol = rel.tol, abs.tol = 0, subdivisions = 500L)
  v <- lo$value + hi$value
  c(hm + log(s) + log(v), (lo$abs.error + hi$abs.error) / v)
}

# Per-cluster log-likelihoods of a one-effect data set `d` at d$par:
# par = (beta, sigma [, log theta]); the effect enters as Z b, Z NULL
# meaning a random intercept.
reference_1d <- function(d, par = d$par) {
  p <- ncol(d$X)
  sigma <- abs(par[p + 1])
  log_theta <- if (d$model == "negbin") par[p + 2] else NULL
  eta <- drop(d$X %*% par[seq_len(p)])
  if (!is.null(d$offset)) eta <- eta + d$offset
  z <- if (is.null(d$Z)) rep(1, length(eta)) else d$Z
  res <- vapply(cluster_index(d$csize), function(t) {
    h <- function(b) {
      e <- eta[t] + outer(z[t], b)
      colSums(cond_loglik(d$model, e, d$y[t], d$trials[t], log_theta)) +
        dnorm(b, 0, sigma, log = TRUE)
    }
    log_integral_1d(h, sigma, 40 * sigma + 5)
  }, numeric(2))
  structure(res[1, ], error = res[2, ])
}

# ---- Two dimensions ------------------------------------------------------------

# log of the integral of exp(h(b)) over the plane, h concave and taking a
# 2 x n matrix of effect values, P the prior precision. The mode by optim(),
# the standardized variable u with b = mode + L u for L the Cholesky factor
# of the inverse negative Hessian there, the range of u from the tail bound
# above. method = "integrate": integrate() over u2 nested in integrate()
# over u1 (a tenth of a second to a second a cluster). method = "grid": the
# trapezoid rule on a square grid of spacing `step` in u. For an integrand
# analytic in a strip around the real plane and negligible at the edges it
# converges geometrically in 1 / step; at step 0.4 it agrees with the
# nested rule to 1e-13 on the test sets, at a fiftieth of the time.
log_integral_2d <- function(h, P, method = c("grid", "integrate"), step = 0.4,
                            rel.tol = 1e-10) {
  method <- match.arg(method)
  negh <- function(b) -h(matrix(b, 2))
  bm <- optim(c(0, 0), negh, method = "BFGS", control = list(reltol = 1e-14, maxit = 500))$par
  H <- optimHess(bm, negh)
  H <- (H + t(H)) / 2
  if (any(eigen(H, symmetric = TRUE, only.values = TRUE)$values <= 0)) H <- P
  L <- t(chol(solve(H)))
  hm <- h(matrix(bm, 2))
  lf <- function(U) h(bm + L %*% U) - hm
  reach <- reach_of(lf, 2L)
  rel.tol <- max(rel.tol, 64 * .Machine$double.eps * abs(hm))
  if (method == "grid") {
    u <- seq(-reach, reach, length.out = 2 * ceiling(reach / step) + 1)
    du <- u[2] - u[1]
    U <- rbind(rep(u, each = length(u)), rep(u, times = length(u)))
    v <- sum(exp(lf(U))) * du^2
  } else {
    inner <- function(u1) {
      f <- function(u2) exp(lf(rbind(u1, u2)))
      integrate(f, -reach, reach, rel.tol = rel.tol, abs.tol = 0, subdivisions = 500L)$value
    }
    v <- integrate(function(u1) vapply(u1, inner, 0), -reach, reach, rel.tol = rel.tol,
                   abs.tol = 0, subdivisions = 500L)$value
  }
  hm + log(det(L)) + log(v)
}

# Log density of two normal effects with covariance Sigma (precision P) at
# the columns of B.
dnorm2 <- function(B, Sigma, P = solve(Sigma)) {
  -log(2 * pi) - 0.5 * log(det(Sigma)) -
    0.5 * (P[1, 1] * B[1, ]^2 + 2 * P[1, 2] * B[1, ] * B[2, ] + P[2, 2] * B[2, ]^2)
}

# Covariance of b = R z from the packed lower triangle (R11, R21, R22).
sigma_of_r <- function(r) {
  R <- matrix(c(r[1], r[2], 0, r[3]), 2, 2)
  R %*% t(R)
}

# Per-cluster log-likelihoods of a two-effect data set at
# par = (beta, R11, R21, R22 [, log theta]); Z is the N x 2 effect design.
reference_2d <- function(d, par = d$par, method = "grid", clusters = seq_along(d$csize),
                         step = 0.4) {
  p <- ncol(d$X)
  Sigma <- sigma_of_r(par[p + 1:3])
  P <- solve(Sigma)
  log_theta <- if (d$model == "negbin") par[p + 4] else NULL
  eta <- drop(d$X %*% par[seq_len(p)])
  if (!is.null(d$offset)) eta <- eta + d$offset
  vapply(cluster_index(d$csize)[clusters], function(t) {
    Zt <- d$Z[t, , drop = FALSE]
    h <- function(B) {
      e <- eta[t] + Zt %*% B
      colSums(cond_loglik(d$model, e, d$y[t], d$trials[t], log_theta)) + dnorm2(B, Sigma, P)
    }
    log_integral_2d(h, P, method, step)
  }, 0)
}

# ---- Two-part model ------------------------------------------------------------

# Per-cluster log-likelihoods of the two-part model at
# par = (beta1, beta2, R11, R21, R22, sigma_e). The arrangement differs from
# conditioning the amount effect on the occurrence effect: the amounts of a
# cluster are jointly normal on their own (covariance sigma_e^2 I +
# Sigma22 J), and given them the occurrence effect b is normal with the
# regression mean and variance; the occurrences are then integrated over
# that conditional normal by integrate(). log(2 pi) / 2 per amount is added
# back to match what the library leaves out.
reference_twopart <- function(d, par = d$par) {
  p1 <- ncol(d$X1)
  p2 <- ncol(d$X2)
  Sigma <- sigma_of_r(par[p1 + p2 + 1:3])
  s2 <- par[p1 + p2 + 4]^2
  eta1 <- drop(d$X1 %*% par[seq_len(p1)])
  mu2 <- drop(d$X2 %*% par[p1 + seq_len(p2)])
  vapply(cluster_index(d$csize), function(t) {
    occ <- t[d$ybin[t] == 1L]
    m <- length(occ)
    mb <- 0
    vb <- Sigma[1, 1]
    amounts <- 0
    if (m > 0) {
      V <- s2 * diag(m) + Sigma[2, 2] * matrix(1, m, m)
      r <- d$ycont[occ] - mu2[occ]
      amounts <- mvtnorm::dmvnorm(r, rep(0, m), V, log = TRUE) + m / 2 * log(2 * pi)
      c12 <- rep(Sigma[1, 2], m)
      w <- solve(V, c12)
      mb <- sum(w * r)
      vb <- Sigma[1, 1] - sum(w * c12)
    }
    h <- function(b) {
      e <- eta1[t] + outer(rep(1, length(t)), b)
      colSums(cond_loglik("logit", e, d$ybin[t], 1)) + dnorm(b, mb, sqrt(vb), log = TRUE)
    }
    amounts + log_integral_1d(function(b) h(b + mb), sqrt(vb), 40 * sqrt(vb) + 5)[1]
  }, 0)
}

reference_loglik <- function(d, par = d$par) {
  if (d$model == "twopart") reference_twopart(d, par)
  else if (d$dims == 1L) reference_1d(d, par)
  else reference_2d(d, par)
}

# ---- Data sets -----------------------------------------------------------------
# Each builder returns list(name, model, dims, csize, X, y, trials, offset, Z,
# par) (two-part: X1, X2, ybin, ycont), rows in cluster order. `par` is near
# the maximum-likelihood estimate, taken once from glmmTMB's Laplace fit (or
# the simulation's values for the two-part set) and written as constants, so
# that no test refits.

by_cluster <- function(df, g) df[order(df[[g]], seq_len(nrow(df))), , drop = FALSE]

cbpp_set <- function(link = c("logit", "probit")) {
  link <- match.arg(link)
  d <- by_cluster(lme4::cbpp, "herd")
  par <- switch(link,
    logit = c(-1.39853, -0.99233, -1.12867, -1.58031, 0.64226),
    probit = c(-0.83185, -0.52660, -0.61507, -0.79794, 0.33863))
  list(name = paste("cbpp", link), model = link, dims = 1L,
       csize = as.integer(table(d$herd)), X = model.matrix(~period, d),
       y = d$incidence, trials = d$size, par = par)
}

epil_set <- function(model = c("poisson", "negbin")) {
  model <- match.arg(model)
  d <- by_cluster(MASS::epil, "subject")
  par <- switch(model,
    poisson = c(0.06473, -0.31366, 0.31588, -0.15977, 0.51641),
    negbin = c(0.07253, -0.31408, 0.31468, -0.11731, 0.48057, 2.00454))
  list(name = paste("epil", model), model = model, dims = 1L,
       csize = as.integer(table(d$subject)), X = model.matrix(~ trt + lage + V4, d),
       y = d$y, offset = log(d$base / 4), par = par)
}

# K clusters of n binary responses, intercept, a normal and a 0/1 covariate.
sim_binary_set <- function(sd, K = 2000L, n = 50L, seed = 10) {
  set.seed(seed)
  N <- K * n
  X <- cbind(1, rnorm(N), rbinom(N, 1, 0.5))
  eta <- drop(X %*% c(-0.5, 0.5, 0.3)) + rep(rnorm(K, sd = sd), each = n)
  par <- switch(as.character(sd),
    "0.3" = c(-0.50064, 0.50490, 0.30732, 0.29505),
    "1" = c(-0.47708, 0.51124, 0.30708, 1.01447),
    "3" = c(-0.45281, 0.52026, 0.29851, 3.00470))
  list(name = sprintf("binary %d x %d, sd %g", K, n, sd), model = "logit", dims = 1L,
       csize = rep(as.integer(n), K), X = X, y = rbinom(N, 1, plogis(eta)),
       trials = rep(1L, N), par = par)
}

# Counts of mean about 1000: 30 clusters of 10.
sim_large_count_set <- function(seed = 11) {
  set.seed(seed)
  K <- 30L
  n <- 10L
  N <- K * n
  X <- cbind(1, rnorm(N, sd = 0.3))
  eta <- drop(X %*% c(log(1000), 0.2)) + rep(rnorm(K, sd = 0.5), each = n)
  list(name = "Poisson, counts near 1000", model = "poisson", dims = 1L,
       csize = rep(n, K), X = X, y = rpois(N, exp(eta)),
       par = c(6.91847, 0.20247, 0.46453))
}

# Two correlated effects (1 + x | g), 300 clusters of 10, for each family.
sim_two_effect_set <- function(model, K = 300L, n = 10L, seed = 12) {
  set.seed(seed)
  N <- K * n
  x <- rnorm(N)
  X <- cbind(1, x)
  R <- matrix(c(0.8, 0.2, 0, 0.4), 2, 2)
  B <- t(R %*% matrix(rnorm(2 * K), 2))[rep(seq_len(K), each = n), ]
  beta <- if (model %in% c("logit", "probit")) c(-0.3, 0.5) else c(1, 0.3)
  eta <- drop(X %*% beta) + B[, 1] + x * B[, 2]
  trials <- NULL
  y <- switch(model,
    logit = rbinom(N, 1, plogis(eta)),
    probit = rbinom(N, 1, pnorm(eta)),
    poisson = rpois(N, exp(eta)),
    negbin = rnbinom(N, size = 3, mu = exp(eta)))
  if (model %in% c("logit", "probit")) trials <- rep(1L, N)
  par <- switch(model,
    logit = c(-0.30671, 0.43664, 0.85969, 0.32185, 0.26616),
    probit = c(-0.32382, 0.45613, 0.84933, 0.27171, 0.30448),
    poisson = c(0.99648, 0.28197, 0.84315, 0.23888, 0.39452),
    negbin = c(0.98320, 0.32458, 0.82607, 0.22808, 0.38661, 1.13964))
  list(name = paste("two effects,", model), model = model, dims = 2L,
       csize = rep(as.integer(n), K), X = X, y = y, trials = trials, Z = cbind(1, x),
       par = par)
}

# Two-part data: occurrence (logit) and normal amounts, 200 clusters of 10,
# the two effects correlated.
sim_twopart_set <- function(K = 200L, n = 10L, seed = 13) {
  set.seed(seed)
  N <- K * n
  X1 <- cbind(1, rnorm(N))
  X2 <- cbind(1, rnorm(N))
  par <- c(0.2, 0.6, 1.0, -0.4, 0.9, 0.3, 0.5, 0.7)
  R <- matrix(c(par[5], par[6], 0, par[7]), 2, 2)
  B <- t(R %*% matrix(rnorm(2 * K), 2))[rep(seq_len(K), each = n), ]
  ybin <- rbinom(N, 1, plogis(drop(X1 %*% par[1:2]) + B[, 1]))
  amount <- drop(X2 %*% par[3:4]) + B[, 2] + rnorm(N, sd = par[8])
  list(name = "two-part", model = "twopart", dims = 1L, csize = rep(as.integer(n), K),
       X1 = X1, X2 = X2, ybin = ybin, ycont = ifelse(ybin == 1L, amount, 0), par = par)
}

# ---- Calling the library -------------------------------------------------------

# The prepared problem of a data set.
problem_of <- function(d) {
  if (d$model == "twopart")
    return(vm_problem("twopart", dims = 1L, csize = d$csize, X1 = d$X1, X2 = d$X2,
                      ybin = d$ybin, ycont = d$ycont))
  vm_problem(d$model, dims = d$dims, csize = d$csize, X = d$X, y = d$y, trials = d$trials,
             offset = d$offset, Z = d$Z)
}

# Derivatives of f at x by the five-point central difference, whose
# truncation error is of fourth order in the step and whose rounding error
# is about eps |f| / step. The step is a twentieth of each parameter's
# curvature scale 1 / sqrt(|f''|) (a standard error, for a log-likelihood),
# from a second difference: the truncation error is then about 1e-6 of a
# unit per standard error and the rounding error stays below 1e-7 even for
# log-likelihoods near 1e6.
central_gradient <- function(f, x) {
  f0 <- f(x)
  vapply(seq_along(x), function(j) {
    unit <- replace(numeric(length(x)), j, 1)
    e <- 1e-3 * max(abs(x[j]), 0.1)
    curv <- abs(f(x + e * unit) - 2 * f0 + f(x - e * unit)) / e^2
    h <- min(0.05 / sqrt(max(curv, 1e-300)), 0.05 * max(abs(x[j]), 0.1))
    (8 * (f(x + h * unit) - f(x - h * unit)) - (f(x + 2 * h * unit) - f(x - 2 * h * unit))) /
      (12 * h)
  }, 0)
}
