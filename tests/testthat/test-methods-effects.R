# Conditional modes, per-group coefficients and the random-effect covariance,
# checked against glmer where the meaning is shared and against an
# independent per-group maximisation of the joint density elsewhere.

skip_if_not_installed("lme4")
data(cbpp, package = "lme4")
data(sleepstudy, package = "lme4")
cbpp_formula <- cbind(incidence, size - incidence) ~ period + (1 | herd)
sleep <- transform(sleepstudy, y = as.integer(Reaction > 300))

cbpp_fit <- vm_glmm(cbpp_formula, data = cbpp)
sleep_fit <- vm_glmm(y ~ Days + (1 + Days | Subject), data = sleep)

test_that("ranef and coef of a random intercept match glmer with 25 nodes", {
  ref <- lme4::glmer(cbpp_formula, data = cbpp, family = binomial, nAGQ = 25)
  re <- ranef(cbpp_fit)
  re_ref <- lme4::ranef(ref, condVar = TRUE)
  expect_s3_class(re, "ranef.vm")
  expect_named(re, "herd")
  expect_identical(dimnames(re$herd), dimnames(re_ref$herd))
  # both fits are accurate to about 1e-5 in the parameters, so the modes
  # and their variances agree to that order
  expect_equal(re$herd, re_ref$herd, tolerance = 1e-3, ignore_attr = TRUE)
  expect_equal(attr(re$herd, "postVar"), attr(re_ref$herd, "postVar"), tolerance = 1e-3)
  co <- coef(cbpp_fit)
  expect_identical(dimnames(co$herd), dimnames(coef(ref)$herd))
  expect_equal(unclass(co)$herd, unclass(coef(ref))$herd, tolerance = 1e-3)

  vc <- VarCorr(cbpp_fit)
  expect_equal(attr(vc$herd, "stddev"), attr(lme4::VarCorr(ref)$herd, "stddev"),
               tolerance = 1e-3)
  expect_equal(vc$herd[1, 1], attr(vc$herd, "stddev")[[1]]^2)

  dropped <- ranef(cbpp_fit, drop = TRUE, condVar = FALSE)$herd
  expect_identical(names(dropped), levels(cbpp$herd))
  expect_null(attr(dropped, "postVar"))
})

# The mode of each group's joint log density of responses and effects,
# found by optim, and the inverse of its negative Hessian there.
joint_mode <- function(y, eta, Z, Sigma) {
  Si <- solve(Sigma)
  f <- function(b) -(sum(dbinom(y, 1, plogis(eta + drop(Z %*% b)), log = TRUE)) -
                       0.5 * sum(b * (Si %*% b)))
  o <- optim(c(0, 0), f, method = "BFGS", control = list(reltol = 1e-14))
  H <- optimHess(o$par, f)
  list(mode = o$par, var = solve(H))
}

test_that("modes and conditional variances of two effects are those of the joint density", {
  vc <- VarCorr(sleep_fit)$Subject
  re <- ranef(sleep_fit)$Subject
  pv <- attr(re, "postVar")
  X <- model.matrix(sleep_fit)
  eta <- drop(X %*% fixef(sleep_fit))
  Z <- cbind(1, sleep$Days)
  for (s in c("308", "335", "372")) {
    rows <- sleep$Subject == s
    ref <- joint_mode(sleep$y[rows], eta[rows], Z[rows, ], vc[, ])
    expect_equal(unlist(re[s, ]), ref$mode, tolerance = 1e-5, ignore_attr = TRUE)
    expect_equal(pv[, , match(s, rownames(re))], ref$var, tolerance = 1e-4)
  }
  co <- coef(sleep_fit)$Subject
  expect_equal(co$Days, fixef(sleep_fit)[["Days"]] + re$Days)
  expect_equal(co$`(Intercept)`, fixef(sleep_fit)[["(Intercept)"]] + re$`(Intercept)`)

  long <- as.data.frame(ranef(sleep_fit))
  expect_named(long, c("grpvar", "term", "grp", "condval", "condsd"))
  expect_equal(long$condsd[long$term == "Days"], sqrt(pv[2, 2, ]))
})

test_that("VarCorr prints lme4's table: correlation, uncorrelated terms, two-part residual", {
  vc <- VarCorr(sleep_fit)
  expect_equal(attr(vc$Subject, "correlation")[2, 1], sleep_fit$varcorr$corr)
  expect_equal(vc$Subject[2, 1], sleep_fit$varcorr$corr * prod(sleep_fit$varcorr$sd))
  out <- capture.output(print(vc))
  expect_match(out[1], "Groups +Name +Std.Dev. +Corr")
  long <- as.data.frame(vc)
  ref <- as.data.frame(lme4::VarCorr(suppressWarnings(
    lme4::glmer(y ~ Days + (1 + Days | Subject), data = sleep, family = binomial))))
  expect_identical(names(long), names(ref))
  expect_identical(long[c("grp", "var1", "var2")], ref[c("grp", "var1", "var2")])
  expect_equal(long$sdcor, c(sleep_fit$varcorr$sd, sleep_fit$varcorr$corr), ignore_attr = TRUE)
  expect_match(out[3], "Days")

  unc <- vm_glmm(y ~ Days + (1 + Days || Subject), data = sleep)
  out <- capture.output(print(VarCorr(unc), comp = c("Variance", "Std.Dev.")))
  expect_match(out[1], "Variance +Std.Dev.$")
  expect_equal(attr(VarCorr(unc)$Subject, "correlation")[2, 1], 0)

  set.seed(3)
  g <- rep(1:30, each = 6)
  x <- rnorm(180)
  b <- rnorm(30)[g]
  a <- 0.3 * b + rnorm(30, sd = 0.4)[g]
  pos <- rbinom(180, 1, plogis(0.2 + 0.5 * x + b))
  d <- data.frame(y = ifelse(pos == 1, exp(1 + 0.3 * x + a + rnorm(180, sd = 0.5)), 0),
                  x, g)
  tp <- vm_twopart(y ~ x + (1 | g), data = d)
  vt <- VarCorr(tp)
  expect_identical(names(attr(vt$g, "stddev")), c("occurrence", "amount"))
  expect_equal(attr(vt, "sc"), sigma(tp))
  expect_match(capture.output(print(vt)), "^ Residual", all = FALSE)
  co <- coef(tp)$g
  m <- ranef(tp)$g
  expect_equal(co$`amount:(Intercept)`, fixef(tp)[["amount:(Intercept)"]] + m$amount)
  expect_equal(co$`occurrence:x`, rep(fixef(tp)[["occurrence:x"]], 30))
})

test_that("the caterpillar plot draws for one and two effects", {
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(ranef(cbpp_fit)))
  expect_silent(plot(ranef(sleep_fit), level = 0.9))
  expect_error(plot(ranef(sleep_fit), level = 2), "level is 2")
})

test_that("fixef dispatches through nlme's generic with lme4 and glmmTMB attached", {
  skip_if_not_installed("glmmTMB")
  expect_identical(environment(fixef), asNamespace("nlme"))
  withr_attach <- function(pkg) suppressPackageStartupMessages(
    library(pkg, character.only = TRUE, warn.conflicts = FALSE))
  withr_attach("lme4")
  withr_attach("glmmTMB")
  on.exit({
    detach("package:glmmTMB")
    detach("package:lme4")
  })
  expect_identical(fixef(cbpp_fit), cbpp_fit$theta[cbpp_fit$fixef_idx])
  expect_s3_class(ranef(cbpp_fit), "ranef.vm")
  expect_s3_class(VarCorr(cbpp_fit), "VarCorr.vm")
})
