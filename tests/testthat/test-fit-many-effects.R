# Three and more correlated effects of one grouping factor: the q x q
# factor algebra of the R side, the lme4 shapes of VarCorr, ranef and
# confint, and fits of q = 3 against long product rules and glmmTMB's
# Laplace fits.

central_jacobian <- function(f, x, h = 1e-6) {
  f0 <- f(x)
  J <- matrix(0, length(f0), length(x))
  for (j in seq_along(x)) {
    e <- numeric(length(x))
    e[j] <- h
    J[, j] <- (f(x + e) - f(x - e)) / (2 * h)
  }
  J
}

test_that("the factor of (sd, Fisher z) and its derivatives are right for q up to 6", {
  pack <- velmoran:::factor_pack
  set.seed(3)
  for (q in c(2L, 3L, 4L, 6L)) {
    sd <- exp(rnorm(q, sd = 0.5))
    # correlations of a random positive definite matrix, as Fisher z
    A <- matrix(rnorm(q * q), q)
    C <- cov2cor(crossprod(A) + diag(q))
    z <- atanh(C[lower.tri(C)])
    F <- velmoran:::factor_of_sd_z(sd, z)
    expect_equal(tcrossprod(F), C * outer(sd, sd), tolerance = 1e-13)
    expect_true(all(F[upper.tri(F)] == 0) && all(diag(F) > 0))
    # columns: log sd and z in packed order (sd_1, z_21, .., z_q1, sd_2, ..)
    rc <- velmoran:::packed_rc(q)
    on_diag <- rc[, "row"] == rc[, "col"]
    phi <- numeric(nrow(rc))
    phi[on_diag] <- log(sd)
    phi[!on_diag] <- z
    f <- function(v) pack(velmoran:::factor_of_sd_z(exp(v[on_diag]), v[!on_diag]))
    expect_equal(velmoran:::factor_jacobian(sd, z, TRUE), central_jacobian(f, phi),
                 tolerance = 1e-8)
    expect_equal(velmoran:::factor_jacobian(sd, 0 * z, FALSE),
                 central_jacobian(function(v) pack(diag(exp(v), q)), log(sd)),
                 tolerance = 1e-8)
  }
  # two effects: exactly (1, tanh z; 0, sech z), with full relative accuracy
  # of the small entry next to a correlation of 1
  L <- velmoran:::corr_cholesky(10, 2L)
  expect_identical(L[2L, 2L], 1 / cosh(10))
  # correlations in (-1, 1) that are no correlation matrix
  expect_null(velmoran:::corr_cholesky(atanh(c(0.9, 0.9, -0.9)), 3L))
})

test_that("a singular q x q covariance is flagged at the effect that makes it so", {
  F <- t(chol(matrix(c(1, 0.3, 0.2, 0.3, 1, 0.1, 0.2, 0.1, 1), 3)))
  cases <- list(
    list(F, integer(0)),
    # the third effect with sd 0
    list({m <- F; m[3, ] <- 0; m}, 3L),
    # the third effect a combination of the first two (an eigenvalue at 0,
    # no pairwise correlation at +-1)
    list({m <- F; m[3, ] <- c(0.6, 0.8, 0); m}, 3L),
    # the second effect proportional to the first
    list({m <- F; m[2, ] <- c(-0.5, 0, 0); m}, 2L))
  for (case in cases)
    expect_identical(velmoran:::singular_effects(case[[1]], c(1, 1, 1)), case[[2]])
  vc <- velmoran:::varcorr_of(velmoran:::family_object("logit"), "correlated",
                              c("(Intercept)", "x1", "x2"),
                              c(0.1, velmoran:::factor_pack(cases[[2]][[1]])), 1L)
  expect_identical(velmoran:::boundary_entries("logit", 3L, "correlated", vc, c(1, 1, 1)),
                   "log_R33")
})

# A q = 3 logistic set: K clusters of n rows, correlated intercept and two
# slopes.
sim_three <- function(K = 300L, n = 15L, seed = 1L, S = NULL, family = "binomial") {
  set.seed(seed)
  if (is.null(S)) S <- matrix(c(1, .3, -.2, .3, .5, .1, -.2, .1, .4), 3)
  L <- t(chol(S))
  g <- rep(seq_len(K), each = n)
  x1 <- rnorm(K * n)
  x2 <- rnorm(K * n)
  b <- matrix(rnorm(K * 3L), K) %*% t(L)
  d <- data.frame(x1, x2, g = factor(g))
  if (family == "binomial") {
    eta <- -0.5 + 0.8 * x1 - 0.4 * x2 + b[g, 1] + b[g, 2] * x1 + b[g, 3] * x2
    d$y <- rbinom(K * n, 1, plogis(eta))
  } else {
    d$t <- runif(K * n, 0.5, 2)
    eta <- 0.3 + 0.4 * x1 - 0.2 * x2 + log(d$t) + b[g, 1] + b[g, 2] * x1 + b[g, 3] * x2
    d$y <- rpois(K * n, exp(eta))
  }
  d
}

test_that("VarCorr of three effects has lme4's layout, names and long form", {
  skip_if_not_installed("lme4")
  d <- sim_three(K = 60L, n = 10L, seed = 2L)
  f <- y ~ x1 + x2 + (1 + x1 + x2 | g)
  m <- suppressWarnings(lme4::glmer(f, data = d, family = binomial))
  # a fit holding glmer's covariance: VarCorr reads only the factor
  L <- lme4::getME(m, "Lambda")[1:3, 1:3]
  nm <- c("(Intercept)", "x1", "x2")
  vc <- velmoran:::varcorr_of(velmoran:::family_object("logit"), "correlated", nm,
                              c(0, velmoran:::factor_pack(as.matrix(L))), 1L)
  fit <- structure(list(varcorr = vc, group_name = "g", kind = "logit"), class = "vm_fit")
  ours <- VarCorr(fit)
  theirs <- lme4::VarCorr(m)
  expect_equal(unclass(ours$g)[1:3, 1:3], unclass(theirs$g)[1:3, 1:3], ignore_attr = TRUE,
               tolerance = 1e-12)
  expect_identical(dimnames(ours$g), dimnames(theirs$g))
  expect_equal(attr(ours$g, "correlation"), attr(theirs$g, "correlation"), tolerance = 1e-12)
  a <- as.data.frame(ours)
  b <- as.data.frame(theirs)
  expect_identical(a[c("grp", "var1", "var2")], b[c("grp", "var1", "var2")])
  expect_equal(a$sdcor, b$sdcor, tolerance = 1e-12)
  expect_identical(capture.output(print(ours)), capture.output(print(theirs)))
})

test_that("the profiling scale of three effects maps to the factor and back", {
  nm <- c("(Intercept)", "x1", "x2")
  for (form in c("correlated", "uncorrelated")) {
    fit <- list(p = 2L, group_name = "g", re_terms = nm, kind = "poisson", re_form = form,
                theta = c(a = 0, b = 0), fixef_idx = 1:2)
    ns <- velmoran:::natural_scale(fit)
    expect_identical(ns$names[ns$random],
                     if (form == "correlated")
                       c("sd_(Intercept)|g", "cor_x1.(Intercept)|g", "cor_x2.(Intercept)|g",
                         "sd_x1|g", "cor_x2.x1|g", "sd_x2|g")
                     else c("sd_(Intercept)|g", "sd_x1|g", "sd_x2|g"))
    phi <- c(0.2, -0.1, if (form == "correlated") c(log(0.9), 0.3, -0.4, log(0.6), 0.2, log(0.5))
             else log(c(0.9, 0.6, 0.5)))
    par <- ns$phi_to_par(phi)
    expect_length(par, 2L + 6L)
    expect_equal(ns$par_to_phi(par), phi, tolerance = 1e-13)
    expect_equal(ns$jacobian(phi), central_jacobian(ns$phi_to_par, phi), tolerance = 1e-8)
  }
  # where the correlations are no correlation matrix the point is outside
  fit$re_form <- "correlated"
  ns <- velmoran:::natural_scale(fit)
  expect_null(ns$phi_to_par(c(0, 0, 0, atanh(0.9), atanh(0.9), 0, atanh(-0.9), 0)))
})

test_that("ranef's conditional covariances unpack to q x q x K arrays", {
  # two groups' packed lower triangles (v11, v21, v31, v22, v32, v33)
  cv <- rbind(c(4, 1, 2, 5, 3, 6), c(1, 0, 0, 1, 0, 1))
  a <- velmoran:::condvar_array(cv, 3L)
  expect_identical(dim(a), c(3L, 3L, 2L))
  expect_identical(a[, , 1L], matrix(c(4, 1, 2, 1, 5, 3, 2, 3, 6), 3))
  expect_identical(a[, , 2L], diag(3))
})

# ---- Fits (the library's q-dimensional rules) ------------------------------

many_effects_available <- function() {
  ok <- tryCatch({
    velmoran:::vm_problem("logit", dims = 3L, csize = 2L, X = matrix(1, 2, 1), y = c(0L, 1L),
                          Z = matrix(1, 2, 3))
    TRUE
  }, error = function(e) FALSE)
  ok
}

test_that("q = 3 fits reach the long product rule's maximum and glmmTMB's Laplace fit", {
  skip_if_not(many_effects_available(), "the library integrates at most two effects")
  skip_if_not_installed("glmmTMB")
  cases <- list(
    list(family = "binomial", f = y ~ x1 + x2 + (1 + x1 + x2 | g),
         tmb = y ~ x1 + x2 + (1 + x1 + x2 | g), tfam = stats::binomial()),
    list(family = "poisson", f = y ~ x1 + x2 + offset(log(t)) + (1 + x1 + x2 | g),
         tmb = y ~ x1 + x2 + offset(log(t)) + (1 + x1 + x2 | g), tfam = stats::poisson()))
  for (case in cases) {
    d <- sim_three(family = case$family)
    fit <- vm_glmm(case$f, data = d, family = case$family)
    expect_true(fit$converged)
    # the default integrates to a tolerance, each cluster at its own count
    expect_s3_class(fit$points, "vm_rungs")
    # the true maximum: 20^3 product nodes, started from the default fit
    long <- suppressWarnings(vm_glmm(case$f, data = d, family = case$family, points = 20L,
                                     start = fit$theta))
    expect_lt(abs(fit$loglik - long$loglik), 1e-3)
    # the tolerance is met and said so: each cluster's rung settled within
    # the ladder (whose top had been 10^3, short of what these clusters
    # need), and the reported error bounds the error at the estimate,
    # measured against 24^3 nodes there
    it <- fit$integration
    expect_true(it$confirmed)
    expect_lte(it$error, 1e-4)
    eng <- velmoran:::make_engine(fit$engine_setup$setup,
                                  velmoran:::fit_engine_setup(fit)$arrays, "AGQ", 24L)
    exact <- eng$eval(velmoran:::theta_to_par(fit))$loglik
    expect_lte(abs(fit$loglik_lib - exact), it$error)
    lap <- suppressWarnings(vm_glmm(case$f, data = d, family = case$family, points = 1L))
    tmb <- glmmTMB::glmmTMB(case$tmb, data = d, family = case$tfam)
    expect_lt(abs(lap$loglik - as.numeric(logLik(tmb))), 1e-4)
  }
})

test_that("(x1 + x2 || g) is the diagonal model and its shapes follow lme4", {
  skip_if_not(many_effects_available(), "the library integrates at most two effects")
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("lme4")
  d <- sim_three(K = 150L, n = 12L, seed = 4L)
  unc <- suppressWarnings(vm_glmm(y ~ x1 + x2 + (x1 + x2 || g), data = d, points = 1L))
  tmb <- glmmTMB::glmmTMB(y ~ x1 + x2 + diag(1 + x1 + x2 | g), data = d,
                          family = stats::binomial())
  expect_lt(abs(unc$loglik - as.numeric(logLik(tmb))), 1e-4)
  expect_null(unc$varcorr$corr)
  expect_identical(names(unc$theta)[4:6], c("log_R11", "log_R22", "log_R33"))
  # shapes against glmer's Laplace fit of the correlated model
  fit <- suppressWarnings(vm_glmm(y ~ x1 + x2 + (1 + x1 + x2 | g), data = d, points = 1L))
  m <- suppressWarnings(lme4::glmer(y ~ x1 + x2 + (1 + x1 + x2 | g), data = d,
                                    family = binomial))
  expect_identical(dimnames(VarCorr(fit)$g), dimnames(lme4::VarCorr(m)$g))
  ours <- ranef(fit, condVar = TRUE)
  theirs <- lme4::ranef(m, condVar = TRUE)
  expect_identical(names(ours$g), names(theirs$g))
  expect_identical(dim(attr(ours$g, "postVar")), dim(attr(theirs$g, "postVar")))
  expect_identical(names(coef(fit)$g), names(coef(m)$g))
  ci <- confint(fit)
  expect_identical(rownames(ci)[1:6],
                   c("sd_(Intercept)|g", "cor_x1.(Intercept)|g", "cor_x2.(Intercept)|g",
                     "sd_x1|g", "cor_x2.x1|g", "sd_x2|g"))
  pr <- profile(fit, which = "cor_x2.x1|g")
  expect_true(all(is.finite(confint(pr))))
})

test_that("a q = 3 fit whose third effect has sd 0 is singular", {
  skip_if_not(many_effects_available(), "the library integrates at most two effects")
  S <- diag(c(1, 0.5, 0))
  d <- sim_three(K = 200L, n = 10L, seed = 5L, S = S + diag(c(0, 0, 1e-12)))
  fit <- suppressWarnings(vm_glmm(y ~ x1 + x2 + (1 + x1 + x2 | g), data = d, points = 1L))
  expect_true(fit$singular)
  expect_true("log_R33" %in% fit$boundary)
})

test_that("a factor slope gives its contrast columns as effects, to q = 4", {
  skip_if_not(many_effects_available(), "the library integrates at most two effects")
  skip_if_not_installed("glmmTMB")
  set.seed(6)
  K <- 200L
  n <- 20L
  d <- data.frame(g = factor(rep(seq_len(K), each = n)),
                  f = factor(sample(c("a", "b", "c", "d"), K * n, replace = TRUE)))
  b <- matrix(rnorm(K * 4L, sd = 0.8), K)
  X <- stats::model.matrix(~ f, d)
  d$y <- rpois(K * n, exp(0.5 + rowSums(X * b[as.integer(d$g), ])))
  fit <- suppressWarnings(vm_glmm(y ~ f + (1 + f | g), data = d, family = "poisson",
                                  points = 1L))
  expect_identical(fit$dims, 4L)
  expect_identical(rownames(VarCorr(fit)$g), c("(Intercept)", "fb", "fc", "fd"))
  tmb <- glmmTMB::glmmTMB(y ~ f + (1 + f | g), data = d, family = stats::poisson())
  expect_lt(abs(fit$loglik - as.numeric(logLik(tmb))), 1e-4)
  # new data holding one level of f predict with the fit's columns
  nd <- d[d$f == "c", ][1:3, ]
  expect_equal(predict(fit, newdata = nd), predict(fit)[as.integer(rownames(nd))],
               ignore_attr = TRUE)
})
