# Two random effects on a binary response made from lme4's sleepstudy data
# (reaction time above 300 ms, by subject and day of sleep deprivation):
# against glmer's Laplace fit, the only one lme4 offers for two random
# effects, and between the random-effect forms.

skip_if_not_installed("lme4")
data(sleepstudy, package = "lme4")
sleepstudy$slow <- as.integer(sleepstudy$Reaction > 300)
slope_formula <- slow ~ Days + (1 + Days | Subject)

test_that("the two-effect fit agrees with the Laplace fit", {
  fit <- vm_glmm(slope_formula, data = sleepstudy)
  ref <- lme4::glmer(slope_formula, data = sleepstudy, family = binomial)
  ref_se <- sqrt(diag(as.matrix(vcov(ref))))
  vc <- attr(lme4::VarCorr(ref)$Subject, "stddev")
  expect_true(fit$converged)
  expect_identical(c(fit$dims, fit$points$tol), c(2, 1e-4))
  expect_identical(fit$re_form, "correlated")
  # Agreement reached: fixed effects within 0.05 SE and standard errors
  # within 5 %; the Laplace approximation puts the SDs 5 to 9 % lower, the
  # correlation 0.03 closer to 0 and the logLik 0.37 lower than the
  # integrated likelihood.
  expect_lt(max(abs(fixef(fit) - lme4::fixef(ref)) / ref_se), 0.1)
  expect_equal(sqrt(diag(vcov(fit))), ref_se, tolerance = 0.1, ignore_attr = TRUE)
  expect_equal(unname(fit$varcorr$sd), unname(vc), tolerance = 0.15)
  expect_lt(abs(fit$varcorr$corr - attr(lme4::VarCorr(ref)$Subject, "correlation")[1, 2]), 0.1)
  d <- as.numeric(logLik(fit)) - as.numeric(logLik(ref))
  expect_gt(d, 0)
  expect_lt(d, 1)
  expect_identical(attr(logLik(fit), "df"), 5L)
  expect_identical(dim(fit$ranef$modes), c(18L, 2L))
  expect_identical(colnames(fit$ranef$condvar), c("v11", "v21", "v22"))
})

test_that("(x | g) is (1 + x | g); the other forms fit their own models", {
  full <- vm_glmm(slope_formula, data = sleepstudy)
  short <- vm_glmm(slow ~ Days + (Days | Subject), data = sleepstudy)
  expect_identical(short$theta, full$theta)
  unc <- vm_glmm(slow ~ Days + (1 + Days || Subject), data = sleepstudy)
  expect_identical(unc$re_form, "uncorrelated")
  expect_identical(names(unc$theta), c("(Intercept)", "Days", "log_R11", "log_R22"))
  expect_null(unc$varcorr$corr)
  # held at 0, the correlation can only lose likelihood
  expect_lt(as.numeric(logLik(unc)), as.numeric(logLik(full)))
  # a single slope against lme4's adaptive quadrature, which it offers for
  # one effect
  slope <- vm_glmm(slow ~ Days + (0 + Days | Subject), data = sleepstudy, points = 20)
  ref <- lme4::glmer(slow ~ Days + (0 + Days | Subject), data = sleepstudy,
                     family = binomial, nAGQ = 25)
  expect_identical(slope$re_form, "slope")
  expect_lt(abs(as.numeric(logLik(slope) - logLik(ref))), 1e-4)
  expect_lt(max(abs(fixef(slope) - lme4::fixef(ref)) / sqrt(diag(as.matrix(vcov(ref))))), 0.01)
})

test_that("more node pairs and the fixed rules leave the estimate where it is", {
  fit <- vm_glmm(slope_formula, data = sleepstudy)
  fine <- vm_glmm(slope_formula, data = sleepstudy, points = 12)
  gh <- vm_glmm(slope_formula, data = sleepstudy, rule = "GH", points = 30)
  qmc <- suppressWarnings(vm_glmm(slope_formula, data = sleepstudy, rule = "QMC",
                                  points = 500, seed = 4))
  se <- sqrt(diag(vcov(fine)))
  expect_lt(abs(as.numeric(logLik(fine) - logLik(fit))), 2e-3)
  expect_lt(max(abs(fixef(fine) - fixef(fit)) / se), 0.01)
  expect_lt(abs(as.numeric(logLik(gh) - logLik(fine))), 0.01)
  expect_lt(max(abs(fixef(gh) - fixef(fine)) / se), 0.01)
  expect_lt(abs(as.numeric(logLik(qmc) - logLik(fine))), 0.05)
  expect_lt(max(abs(fixef(qmc) - fixef(fine)) / se), 0.05)
})

test_that("every family fits two effects", {
  # simulated (1 + x | g) counts; their par holds a Laplace estimate, which
  # the integrated likelihood moves by a few thousandths
  for (fam in c("poisson", "negbin")) {
    d <- sim_two_effect_set(fam)
    df <- data.frame(y = d$y, x = d$X[, 2], g = rep(seq_along(d$csize), d$csize))
    fit <- vm_glmm(y ~ x + (1 + x | g), data = df, family = fam)
    expect_true(fit$converged)
    expect_equal(fit$lib_par, d$par, tolerance = 0.01)
  }
  pr <- vm_glmm(slope_formula, data = sleepstudy, link = "probit")
  expect_true(pr$converged)
  ref <- lme4::glmer(slope_formula, data = sleepstudy, family = binomial("probit"))
  expect_lt(max(abs(fixef(pr) - lme4::fixef(ref)) / sqrt(diag(as.matrix(vcov(ref))))), 0.1)
})

test_that("a correlation on its boundary is a singular fit with fixed-effect standard errors", {
  skip_if_not_installed("MASS")
  data(bacteria, package = "MASS")
  # every fitting program puts this correlation at 1
  warned <- character(0)
  fit <- withCallingHandlers(vm_glmm(y ~ trt + week + (1 + week | ID), data = bacteria),
                             warning = function(w) {
                               warned <<- c(warned, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_match(warned, "boundary of the parameter space.*log_R22 as known", all = FALSE)
  expect_true(fit$singular)
  expect_gt(fit$varcorr$corr, 0.99)
  expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
  expect_true(is.na(fit$vcov_theta["log_R22", "log_R22"]))
})
