# The Gaussian, Gamma, beta, NB1 and cloglog families: fits against lme4
# and glmmTMB at equal points, sigma() in glmmTMB's meaning, the family
# names glm takes, and the response checks.

family_data <- function() {
  set.seed(1)
  K <- 60
  n <- 8
  d <- data.frame(g = factor(rep(seq_len(K), each = n)), x = runif(K * n, -1, 1))
  eta <- 0.3 + 0.6 * d$x + rnorm(K, 0, 0.5)[d$g]
  mu <- plogis(eta)
  d$y_gamma <- rgamma(nrow(d), shape = 3, scale = exp(eta) / 3)
  d$y_beta <- rbeta(nrow(d), mu * 8, (1 - mu) * 8)
  d$y_nb1 <- rnbinom(nrow(d), size = exp(eta) / 1.5, mu = exp(eta))
  d$y_clog <- rbinom(nrow(d), 1, -expm1(-exp(eta - 0.5)))
  d$y_gauss <- eta + rnorm(nrow(d), 0, 0.7)
  d
}

test_that("the Gaussian fit is lmer's maximum likelihood fit on sleepstudy", {
  skip_if_not_installed("lme4")
  data("sleepstudy", package = "lme4")
  f <- vm_glmm(Reaction ~ Days + (Days | Subject), data = sleepstudy, family = "gaussian")
  m <- lme4::lmer(Reaction ~ Days + (Days | Subject), data = sleepstudy, REML = FALSE)
  expect_lt(abs(as.numeric(logLik(f)) - as.numeric(logLik(m))), 1e-6)
  expect_equal(fixef(f), lme4::fixef(m), tolerance = 1e-5)
  expect_equal(sigma(f), sigma(m), tolerance = 1e-4)
  # glm's family object names the same model.
  g <- vm_glmm(Reaction ~ Days + (Days | Subject), data = sleepstudy, family = gaussian())
  expect_lt(abs(as.numeric(logLik(g)) - as.numeric(logLik(f))), 1e-9)
})

# At one point the rule is the Laplace approximation, glmmTMB's.
test_that("each family at points = 1 is glmmTMB's Laplace fit, sigma() included", {
  skip_if_not_installed("glmmTMB")
  d <- family_data()
  cases <- list(
    list(y = "y_gauss", ours = "gaussian", theirs = gaussian()),
    list(y = "y_gamma", ours = Gamma(link = "log"), theirs = Gamma(link = "log")),
    list(y = "y_beta", ours = "beta", theirs = glmmTMB::beta_family()),
    list(y = "y_nb1", ours = "nbinom1", theirs = glmmTMB::nbinom1()),
    list(y = "y_clog", ours = binomial(link = "cloglog"), theirs = binomial(link = "cloglog")))
  for (cs in cases) {
    form <- stats::as.formula(paste(cs$y, "~ x + (1 | g)"))
    f <- suppressWarnings(vm_glmm(form, data = d, family = cs$ours, points = 1))
    t <- glmmTMB::glmmTMB(form, data = d, family = cs$theirs)
    expect_lt(abs(as.numeric(logLik(f)) - as.numeric(logLik(t))), 1e-4, label = cs$y)
    expect_equal(unname(fixef(f)), unname(glmmTMB::fixef(t)$cond), tolerance = 1e-3,
                 label = cs$y)
    if (cs$y != "y_clog")
      expect_equal(sigma(f), sigma(t), tolerance = 1e-4, label = cs$y)
  }
})

test_that("the cloglog fit is glmer's at equal points", {
  skip_if_not_installed("lme4")
  d <- family_data()
  f <- vm_glmm(y_clog ~ x + (1 | g), data = d, family = binomial(link = "cloglog"), points = 9)
  m <- lme4::glmer(y_clog ~ x + (1 | g), data = d, family = binomial(link = "cloglog"),
                   nAGQ = 9)
  expect_lt(abs(as.numeric(logLik(f)) - as.numeric(logLik(m))), 1e-4)
  expect_equal(fixef(f), lme4::fixef(m), tolerance = 1e-3)
})

test_that("family names and glm family objects resolve to the new families", {
  d <- family_data()
  expect_identical(velmoran:::resolve_family("Gamma", NULL)$name, "gamma")
  expect_identical(velmoran:::resolve_family(Gamma(link = "log"), NULL)$name, "gamma")
  expect_identical(velmoran:::resolve_family(gaussian(), NULL)$name, "gaussian")
  expect_identical(velmoran:::resolve_family(gaussian(link = "log"), NULL)$name, "gaussian_log")
  expect_identical(velmoran:::resolve_family(binomial(link = "cloglog"), NULL)$name, "cloglog")
  expect_identical(velmoran:::resolve_family("beta", NULL)$name, "beta")
  expect_identical(velmoran:::resolve_family("nbinom1", NULL)$name, "nbinom1")
  expect_error(velmoran:::resolve_family(Gamma(), NULL), "link is \"inverse\" but the Gamma family takes")
})

test_that("a response outside the family's support names the response, the rule and the row", {
  d <- family_data()
  d$y_beta[5] <- 1
  expect_error(vm_glmm(y_beta ~ x + (1 | g), data = d, family = "beta"),
               "y_beta must be strictly between 0 and 1 .* but is 1 in row 5")
  d$y_gamma[7] <- 0
  expect_error(vm_glmm(y_gamma ~ x + (1 | g), data = d, family = "Gamma"),
               "y_gamma must be positive but is 0 in row 7")
  d$y_nb1[3] <- 2.5
  expect_error(vm_glmm(y_nb1 ~ x + (1 | g), data = d, family = "nbinom1"), "y_nb1.*row 3")
  # Rows dropped for missing values still count in the caller's numbering.
  d <- family_data()
  d$x[2] <- NA
  d$y_gamma[9] <- -1
  expect_error(vm_glmm(y_gamma ~ x + (1 | g), data = d, family = Gamma(link = "log")),
               "but is -1 in row 9")
})

# The deviance's saturated term is the largest density at the dispersion
# held fixed: for beta and NB1 it lies away from mu = y.
test_that("the saturated means of the beta and NB1 deviances maximise the density", {
  for (phi in c(0.5, 8)) for (y in c(0.01, 0.3, 0.97)) {
    best <- optimize(function(m) dbeta(y, m * phi, (1 - m) * phi, log = TRUE), c(1e-9, 1 - 1e-9),
                     maximum = TRUE, tol = 1e-12)$maximum
    expect_equal(velmoran:::beta_saturated(y, phi), best, tolerance = 1e-6)
  }
  for (alpha in c(0.2, 3)) for (y in c(1, 5, 40)) {
    best <- optimize(function(m) dnbinom(y, size = m / alpha, mu = m, log = TRUE), c(1e-6, 10 * y),
                     maximum = TRUE, tol = 1e-12)$maximum
    expect_equal(alpha * velmoran:::nb1_saturated(y, alpha), best, tolerance = 1e-6)
  }
  d <- family_data()
  for (cs in list(list("y_beta", "beta"), list("y_nb1", "nbinom1"))) {
    f <- vm_glmm(stats::as.formula(paste(cs[[1]], "~ x + (1 | g)")), data = d, family = cs[[2]])
    r <- residuals(f, type = "deviance")
    expect_true(all(is.finite(r)))
    # Signed as y - mu, and no residual forced to 0.
    expect_true(mean(r != 0) > 0.99, label = cs[[1]])
  }
})

# The prepared problem takes the double responses and up to six effects:
# for the Gaussian family the rule at one node is the closed-form marginal
# density, y_i ~ N(X beta, s^2 I + Z_i F F^T Z_i^T).
test_that("the prepared problem integrates Gaussian clusters exactly for q = 3 and 6", {
  set.seed(3)
  for (q in c(3L, 6L)) {
    csize <- c(4L, 7L, 2L, 9L, 5L)
    N <- sum(csize)
    X <- cbind(1, runif(N))
    Z <- cbind(1, matrix(rnorm(N * (q - 1L)), N))
    Fm <- diag(seq(0.6, 0.2, length.out = q))
    Fm[lower.tri(Fm)] <- 0.05
    s <- 0.8
    y <- as.double(X %*% c(0.3, -0.4) + rnorm(N))
    par <- c(0.3, -0.4, Fm[lower.tri(Fm, diag = TRUE)], log(s))
    ptr <- .Call("velmoran_prepare", "gaussian", q, csize, X, 2L, Z, y, NULL, NULL, NULL, NULL,
                 NULL, NULL, NULL, PACKAGE = "velmoran")
    got <- .Call("velmoran_evaluate", ptr, par, 0, 1, FALSE, FALSE, FALSE, NULL,
                 PACKAGE = "velmoran")$loglik
    want <- 0
    at <- 0L
    for (n in csize) {
      rows <- at + seq_len(n)
      V <- s^2 * diag(n) + Z[rows, , drop = FALSE] %*% Fm %*% t(Fm) %*% t(Z[rows, , drop = FALSE])
      L <- chol(V)
      e <- backsolve(L, y[rows] - X[rows, ] %*% c(0.3, -0.4), transpose = TRUE)
      want <- want - sum(e^2) / 2 - sum(log(diag(L)))
      at <- at + n
    }
    # Both leave out -log(2 pi) / 2 per observation.
    expect_equal(got, want, tolerance = 1e-12, label = paste("q =", q))
  }
  expect_error(.Call("velmoran_prepare", "gamma", 1L, 3L, matrix(1, 3, 1), 1L, NULL, 1:3, NULL,
                     NULL, NULL, NULL, NULL, NULL, NULL, PACKAGE = "velmoran"), "double")
})

# The starts of the dispersion and the sd from the clusters: the glm's
# moment estimates take the spread of the cluster levels for noise, and a
# start far off costs the optimiser dozens of evaluations.
test_that("the Gamma and beta starts recover the shape, precision and sd of simulated clusters", {
  set.seed(5)
  K <- 400
  n <- 12
  g <- factor(rep(seq_len(K), each = n))
  x <- rnorm(K * n)
  eta <- 0.2 + 0.5 * x + rnorm(K, sd = 0.6)[g]
  y <- rgamma(K * n, shape = 3, rate = 3 / exp(eta))
  mu <- stats::glm(y ~ x, family = Gamma("log"))$fitted.values
  s <- velmoran:::gamma_group_start(y, mu, g)
  expect_equal(s$shape, 3, tolerance = 0.1)
  expect_equal(s$sd, 0.6, tolerance = 0.1)
  yb <- rbeta(K * n, plogis(eta) * 10, (1 - plogis(eta)) * 10)
  mub <- suppressWarnings(stats::glm(yb ~ x, family = quasibinomial())$fitted.values)
  b <- velmoran:::beta_group_start(yb, mub, g)
  expect_equal(b$precision, 10, tolerance = 0.1)
  expect_equal(b$sd, 0.6, tolerance = 0.1)
  # Clusters of one row say nothing about the spread within clusters.
  expect_null(velmoran:::gamma_group_start(y[1:5], mu[1:5], factor(1:5)))
})

# Scaling the factor of a random slope by its scores at the start (as the
# random intercept fits of these families do) ran this set's slope sd to a
# spurious boundary, 825 log-likelihood units below the maximum.
test_that("a Gamma fit with a correlated random slope keeps the slope sd away from 0", {
  set.seed(11)
  K <- 500
  n <- 15
  g <- factor(rep(seq_len(K), each = n))
  x <- rnorm(K * n)
  b0 <- rnorm(K, sd = 0.6)
  b1 <- 0.5 * b0 + rnorm(K, sd = 0.4)
  d <- data.frame(g = g, x = x,
                  y = rgamma(K * n, shape = 4, rate = 4 / exp(0.1 + 0.4 * x + b0[g] + b1[g] * x)))
  f <- vm_glmm(y ~ x + (1 + x | g), data = d, family = Gamma(link = "log"))
  expect_true(f$converged)
  expect_length(f$boundary, 0)
  expect_gt(as.numeric(logLik(f)), -6898.1)
})
