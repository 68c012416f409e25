# The logistic model with a correlated random intercept and slope, on a
# binary response made from lme4's sleepstudy data (reaction time above
# 300 ms, by subject and day of sleep deprivation), against glmer's Laplace
# fit, the only one lme4 offers for two random effects.

skip_if_not_installed("lme4")
data(sleepstudy, package = "lme4")
sleepstudy$slow <- as.integer(sleepstudy$Reaction > 300)
slope_formula <- slow ~ Days + (1 + Days | Subject)

test_that("the two-effect fit agrees with the Laplace fit", {
  fit <- vm_glmm(slope_formula, data = sleepstudy, points = 20)
  ref <- lme4::glmer(slope_formula, data = sleepstudy, family = binomial)
  ref_se <- sqrt(diag(as.matrix(vcov(ref))))
  vc <- attr(lme4::VarCorr(ref)$Subject, "stddev")
  cf <- coef(fit)
  expect_true(fit$converged)
  # Agreement reached: fixed effects within 0.05 SE and standard errors
  # within 5 %; the Laplace approximation puts the SDs 5 to 9 % lower, the
  # correlation 0.03 closer to 0 and the logLik 0.37 lower than the
  # integrated likelihood.
  expect_lt(max(abs(fixef(fit) - lme4::fixef(ref)) / ref_se), 0.1)
  expect_equal(sqrt(diag(vcov(fit))), ref_se, tolerance = 0.1, ignore_attr = TRUE)
  expect_equal(unname(cf[3:4]), unname(vc), tolerance = 0.15)
  expect_lt(abs(cf[[5]] - attr(lme4::VarCorr(ref)$Subject, "correlation")[1, 2]), 0.1)
  d <- as.numeric(logLik(fit)) - as.numeric(logLik(ref))
  expect_gt(d, 0)
  expect_lt(d, 1)
  expect_identical(attr(logLik(fit), "df"), 5L)
})

test_that("more node pairs and the QMC rule leave the estimate where it is", {
  fit <- vm_glmm(slope_formula, data = sleepstudy, points = 20)
  fine <- vm_glmm(slope_formula, data = sleepstudy, points = 30)
  qmc <- vm_glmm(slope_formula, data = sleepstudy, rule = "QMC", points = 500, seed = 4)
  se <- sqrt(diag(vcov(fit)))
  expect_lt(abs(as.numeric(logLik(fine) - logLik(fit))), 0.01)
  expect_lt(max(abs(fixef(fine) - fixef(fit)) / se), 0.01)
  expect_lt(abs(as.numeric(logLik(qmc) - logLik(fit))), 0.05)
  expect_lt(max(abs(fixef(qmc) - fixef(fit)) / se), 0.05)
})

test_that("a correlation on its boundary warns and keeps fixed-effect standard errors", {
  skip_if_not_installed("MASS")
  data(bacteria, package = "MASS")
  # every fitting program puts this correlation at 1
  expect_warning(fit <- vm_glmm(y ~ trt + week + (1 + week | ID), data = bacteria,
                                points = 12),
                 "singular at the estimate.*R22 as known")
  expect_gt(coef(fit)[[7]], 0.99)
  expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
})
