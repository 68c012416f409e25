# Count fits on MASS's epil data (seizure counts of 59 epileptics over four
# two-week periods): Poisson against lme4's adaptive quadrature, negative
# binomial against glmmTMB's nbinom2 (a Laplace fit).
#
# As for the binomial family, lme4's nAGQ > 1 logLik leaves out the
# saturated model's sum(dpois(y, y, log = TRUE)); the comparison adds it.

skip_if_not_installed("lme4")
skip_if_not_installed("MASS")
data(epil, package = "MASS")
epil_formula <- y ~ lbase * trt + lage + V4 + (1 | subject)
saturated <- with(epil, sum(dpois(y, y, log = TRUE)))

test_that("the Poisson fit reproduces adaptive quadrature with 25 nodes, with and without offset", {
  forms <- list(epil_formula,
                y ~ trt + lage + V4 + offset(log(base / 4)) + (1 | subject))
  for (f in forms) {
    fit <- vm_glmm(f, data = epil, family = "poisson")
    ref <- lme4::glmer(f, data = epil, family = poisson, nAGQ = 25)
    ref_se <- sqrt(diag(as.matrix(vcov(ref))))
    expect_true(fit$converged)
    expect_lt(abs(as.numeric(logLik(fit)) - (as.numeric(logLik(ref)) + saturated)), 1e-4)
    expect_lt(max(abs(fixef(fit) - lme4::fixef(ref)) / ref_se), 0.01)
    expect_equal(sqrt(diag(vcov(fit))), ref_se, tolerance = 0.01, ignore_attr = TRUE)
      expect_equal(predict(fit, newdata = epil[1:8, ], re.form = NA, type = "response"),
                 unname(predict(ref, newdata = epil[1:8, ], re.form = NA, type = "response")),
                 tolerance = 1e-3, ignore_attr = TRUE)
  }
})

test_that("the negative binomial fit agrees with glmmTMB's nbinom2 Laplace fit", {
  skip_if_not_installed("glmmTMB")
  fit <- vm_glmm(epil_formula, data = epil, family = "negbin")
  ref <- glmmTMB::glmmTMB(epil_formula, data = epil, family = glmmTMB::nbinom2)
  ref_se <- sqrt(diag(vcov(ref)$cond))
  expect_true(fit$converged)
  # Agreement reached: fixed effects within 0.002 SE, standard errors, the
  # size and the intercept SD within 0.5 %; the integrated logLik is 0.13
  # above the Laplace value. Tolerances leave room for both optimisers.
  expect_lt(max(abs(fixef(fit) - glmmTMB::fixef(ref)$cond) / ref_se), 0.02)
  expect_equal(sqrt(diag(vcov(fit))), ref_se, tolerance = 0.01, ignore_attr = TRUE)
  expect_equal(fit$varcorr$size, glmmTMB::sigma(ref), tolerance = 0.01)
  # sigma() is the size, as glmmTMB's is.
  expect_equal(sigma(fit), fit$varcorr$size)
  expect_equal(unname(fit$varcorr$sd),
               sqrt(glmmTMB::VarCorr(ref)$cond$subject[1]), tolerance = 0.01)
  d <- as.numeric(logLik(fit)) - as.numeric(logLik(ref))
  expect_gt(d, 0)
  expect_lt(d, 0.5)
  expect_identical(attr(logLik(fit), "df"), 8L)
})

test_that("the GH and QMC rules reach the adaptive estimate for both count families", {
  for (fam in c("poisson", "negbin")) {
    agq <- vm_glmm(epil_formula, data = epil, family = fam)
    gh <- vm_glmm(epil_formula, data = epil, family = fam, rule = "GH", points = 100)
    # 300 randomized points: the logLik error is a few hundredths, above the
    # accuracy check's 1e-3
    expect_warning(qmc <- vm_glmm(epil_formula, data = epil, family = fam, rule = "QMC",
                                  points = 300, seed = 2), "changes by")
    se <- sqrt(diag(vcov(agq)))
    expect_lt(max(abs(fixef(gh) - fixef(agq)) / se), 0.01)
    expect_lt(abs(as.numeric(logLik(gh) - logLik(agq))), 1e-3)
    expect_lt(max(abs(fixef(qmc) - fixef(agq)) / se), 0.05)
    expect_lt(abs(as.numeric(logLik(qmc) - logLik(agq))), 0.1)
  }
})

test_that("counts without overdispersion take the size to its limit and the Poisson fit", {
  set.seed(3)
  g <- rep(1:30, each = 6)
  x <- rnorm(180)
  y <- rpois(180, exp(0.5 + 0.3 * x + rnorm(30, sd = 0.4)[g]))
  d <- data.frame(y, x, g)
  # One fixed rule for both: the comparison is of the models, not of two
  # rules each within its own tolerance.
  pois <- vm_glmm(y ~ x + (1 | g), data = d, family = "poisson", points = 10)
  expect_warning(nb <- vm_glmm(y ~ x + (1 | g), data = d, family = "negbin", points = 10),
                 "size at its limit: the Poisson model")
  expect_true(nb$converged)
  expect_match(nb$message, "size at its limit: the Poisson model")
  expect_equal(log(nb$varcorr$size), velmoran:::nb_log_size_limit(y))
  expect_gte(as.numeric(logLik(nb) - logLik(pois)), -1e-6)
  expect_lt(abs(as.numeric(logLik(nb) - logLik(pois))), 1e-3)
  expect_equal(fixef(nb), fixef(pois), tolerance = 1e-4)
  # with the size held known, the other standard errors are the Poisson ones
  expect_equal(sqrt(diag(vcov(nb))), sqrt(diag(vcov(pois))), tolerance = 0.01)
})

test_that("counts must be whole and not below 0", {
  bad <- epil
  bad$y[5] <- 2.5
  expect_error(vm_glmm(epil_formula, data = bad, family = "poisson"),
               "counts must be whole numbers not below 0; row 5 has 2.5")
  bad$y[5] <- -1
  expect_error(vm_glmm(epil_formula, data = bad, family = "negbin"), "row 5 has -1")
  expect_error(vm_glmm(epil_formula, data = epil, family = "weibull"), "family is \"weibull\"")
  expect_error(vm_glmm(epil_formula, data = epil, family = "poisson", link = "identity"),
               "link is \"identity\"")
})
