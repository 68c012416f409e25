# Fits whose reported optimum is not one: the negative binomial on Poisson
# counts (the maximum is the Poisson limit), a random-effect sd that runs
# to infinity, counts so large that the optimiser's model Hessian is
# singular, a predictor on a large scale, and infinite predictors.

test_that("the negative binomial on Poisson counts ends at the Poisson fit, never below it", {
  for (m in c(1e4, 1e5, 1e7)) {
    set.seed(11)
    g <- rep(1:40, each = 10)
    # Counts a little less dispersed than Poisson ones about their cluster
    # means: the negative binomial maximum is the Poisson limit.
    mu <- m * exp(rnorm(40, sd = 0.2)[g])
    d <- data.frame(g = g, y = round(mu + 0.8 * (rpois(400, mu) - mu)))
    # One fixed rule for both: the comparison is of the models, not of two
    # rules each within its own tolerance.
    pois <- vm_glmm(y ~ 1 + (1 | g), data = d, family = "poisson", points = 10)
    expect_warning(nb <- vm_glmm(y ~ 1 + (1 | g), data = d, family = "negbin", points = 10),
                   "size at its limit: the Poisson model", label = paste("mean", m))
    expect_true(nb$converged, label = paste("mean", m))
    diff <- as.numeric(logLik(nb) - logLik(pois))
    expect_gte(diff, -1e-6, label = paste("mean", m))
    expect_lt(abs(diff), 1e-3, label = paste("mean", m))
  }
})

test_that("a random-effect sd that is not identified is reported, and the fit not converged", {
  set.seed(5)
  cases <- list(
    singletons = data.frame(y = rbinom(200, 1, 0.4), x = rnorm(200), g = 1:200),
    all_0_or_1 = data.frame(y = rep(rbinom(50, 1, 0.5), each = 4), x = rnorm(200),
                            g = rep(1:50, each = 4)))
  for (nm in names(cases)) {
    expect_warning(fit <- vm_glmm(y ~ x + (1 | g), data = cases[[nm]]),
                   "sd is not identified", label = nm)
    expect_false(fit$converged, label = nm)
    expect_match(fit$message, "sd is not identified", label = nm)
  }
})

test_that("counts of 1e7 and 1e8 converge to glmer's 25-node log-likelihood", {
  skip_if_not_installed("lme4")
  for (m in c(1e7, 1e8)) {
    set.seed(1)
    g <- rep(1:100, each = 10)
    d <- data.frame(g = g, y = rpois(1000, m * exp(0.1 * rnorm(100)[g])))
    fit <- vm_glmm(y ~ 1 + (1 | g), data = d, family = "poisson", points = 25)
    ref <- lme4::glmer(y ~ 1 + (1 | g), data = d, family = poisson, nAGQ = 25)
    expect_true(fit$converged, label = paste("mean", m))
    # glmer's adaptive log-likelihood leaves out the saturated model's
    # sum(log dpois(y, y)).
    sat <- sum(dpois(d$y, d$y, log = TRUE))
    expect_lt(abs(as.numeric(logLik(fit)) - sat - as.numeric(logLik(ref))), 1e-4,
              label = paste("mean", m))
  }
})

test_that("a predictor in units of 1e5 gives no false verdict", {
  set.seed(1)
  g <- rep(1:100, each = 10)
  d <- data.frame(x = rnorm(1000) * 1e5, g = g)
  d$y <- rbinom(1000, 1, plogis(0.3 + 0.5e-5 * d$x + rnorm(100)[g]))
  expect_no_warning(fit <- vm_glmm(y ~ x + (1 | g), data = d))
  expect_true(fit$converged)
  ref <- vm_glmm(y ~ I(x / 1e5) + (1 | g), data = d)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-8)
  expect_equal(unname(sqrt(diag(vcov(fit)))[2L]) * 1e5, unname(sqrt(diag(vcov(ref)))[2L]),
               tolerance = 1e-3)
})

test_that("an infinite predictor or offset is named by its column", {
  d <- data.frame(y = rpois(20, 2), x = rnorm(20), t = 1, g = rep(1:4, each = 5))
  d$x[7] <- Inf
  expect_error(vm_glmm(y ~ x + (1 | g), data = d, family = "poisson"),
               "the fixed-effect column x is Inf in row 7")
  d$x[7] <- 0
  d$t[3] <- 0
  expect_error(vm_glmm(y ~ x + offset(log(t)) + (1 | g), data = d, family = "poisson"),
               "the offset is -Inf in row 3")
})
