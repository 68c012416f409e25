# The fixed-effects GLM behind the starting values and the separation
# check, and the rank test in front of it.

glm_reference <- function(kind, X, y, trials = NULL, offset = NULL) {
  if (kind %in% c("logit", "probit"))
    suppressWarnings(glm.fit(X, cbind(y, trials - y), family = binomial(kind)))
  else suppressWarnings(glm.fit(X, y, family = poisson(), offset = offset))
}

test_that("the fixed-effects fit lands where glm.fit does, for every family and on many rows", {
  set.seed(3)
  n <- 400L
  X <- cbind(1, x = rnorm(n), f = rbinom(n, 1, 0.4))
  eta <- drop(X %*% c(-0.4, 0.7, 0.5))
  trials <- rpois(n, 3)            # some rows have no trials: they carry no weight
  # The last case has enough rows for the first iterations to run on a
  # subsample.
  N <- 60000L
  XN <- cbind(1, x = rnorm(N))
  offN <- rnorm(N, sd = 0.2)
  cases <- list(
    list("logit", X, rbinom(n, 1, plogis(eta)), rep(1L, n), NULL),
    list("probit", X, rbinom(n, trials, pnorm(eta)), trials, NULL),
    list("poisson", X, rpois(n, exp(eta + 2)), NULL, rnorm(n, sd = 0.3)),
    list("poisson", XN, rpois(N, exp(0.5 + 0.3 * XN[, 2] + offN)), NULL, offN))
  for (cs in cases) {
    g <- velmoran:::irls_glm(cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]])
    ref <- glm_reference(cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]])
    expect_true(g$converged)
    expect_equal(g$coefficients, ref$coefficients, tolerance = 1e-7, label = cs[[1]])
    expect_equal(g$fitted.values, ref$fitted.values, tolerance = 1e-7, label = cs[[1]])
  }
})

test_that("under separation the fit runs off as glm.fit's does, for the separation check", {
  # complete separation by x, quasi-complete by z
  set.seed(2)
  x <- rnorm(60)
  z <- rbinom(60, 1, 0.5)
  cases <- list(list(X = cbind(1, x), y = as.integer(x > 0)),
                list(X = cbind(1, x, z), y = ifelse(z == 1, 1L, rbinom(60, 1, plogis(x)))))
  for (cs in cases) {
    g <- velmoran:::fixed_glm("logit", cs$X, cs$y, rep(1L, 60))
    ref <- glm_reference("logit", cs$X, cs$y, rep(1L, 60))
    expect_identical(g$converged, ref$converged)
    expect_equal(g$coefficients, ref$coefficients, tolerance = 1e-6)
    expect_identical(velmoran:::at_bound("logit", g$fitted.values, cs$y, rep(1L, 60)),
                     velmoran:::at_bound("logit", ref$fitted.values, cs$y, rep(1L, 60)))
  }
})

test_that("the rank test drops exactly the aliased columns, also near the tolerance", {
  set.seed(4)
  x <- rnorm(50)
  z <- rnorm(50)
  cases <- list(
    list(X = cbind(a = 1, x, z), drop = character(0)),
    list(X = cbind(a = 1, x, s = x + 1), drop = "s"),
    # aliased up to rounding: the Cholesky factor cannot tell, the QR
    # decomposition must decide
    list(X = cbind(a = 1, x, s = x + 1e-9 * z), drop = "s"),
    list(X = cbind(a = 1, x, s = x + 1e-5 * z), drop = character(0)))
  for (cs in cases) {
    got <- suppressMessages(velmoran:::drop_aliased(cs$X))
    expect_identical(setdiff(colnames(cs$X), colnames(got)), cs$drop)
  }
})
