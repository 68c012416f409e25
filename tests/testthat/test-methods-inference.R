# Likelihood-ratio tests and confidence intervals: against glmer where it
# computes the same quantity, and against maximisations of the
# log-likelihood that do not share the profile's code.

skip_if_not_installed("lme4")
data(cbpp, package = "lme4")
data(sleepstudy, package = "lme4")
cbpp_formula <- cbind(incidence, size - incidence) ~ period + (1 | herd)
sleep <- transform(sleepstudy, y = as.integer(Reaction > 300))

cbpp_fit <- vm_glmm(cbpp_formula, data = cbpp)
cbpp_null <- vm_glmm(cbind(incidence, size - incidence) ~ 1 + (1 | herd), data = cbpp)
sleep_fit <- vm_glmm(y ~ Days + (1 + Days | Subject), data = sleep)
sleep_unc <- vm_glmm(y ~ Days + (1 + Days || Subject), data = sleep)
sleep_int <- vm_glmm(y ~ Days + (1 | Subject), data = sleep)

test_that("anova gives glmer's likelihood-ratio table for nested fits in any order", {
  ref <- lme4::glmer(cbpp_formula, data = cbpp, family = binomial, nAGQ = 25)
  ref0 <- update(ref, . ~ . - period)
  a <- anova(cbpp_fit, cbpp_null)
  a_ref <- anova(ref0, ref)
  expect_s3_class(a, "anova")
  expect_identical(names(a), names(a_ref))
  expect_identical(rownames(a), c("cbpp_null", "cbpp_fit"))
  expect_equal(a$Chisq[2], a_ref$Chisq[2], tolerance = 1e-4)
  expect_identical(a$Df, a_ref$Df)
  expect_identical(a$npar, c(2, 5))
  expect_equal(a$AIC, -2 * c(cbpp_null$loglik, cbpp_fit$loglik) + 2 * c(2, 5))

  three <- anova(sleep_fit, sleep_int, sleep_unc)
  expect_identical(rownames(three), c("sleep_int", "sleep_unc", "sleep_fit"))
  expect_equal(three$Chisq[3], 2 * (sleep_fit$loglik - sleep_unc$loglik))
  expect_equal(three$`Pr(>Chisq)`[2],
               pchisq(2 * (sleep_unc$loglik - sleep_int$loglik), 1, lower.tail = FALSE))
})

test_that("anova refuses fits that are not nested or not of the same data", {
  probit <- vm_glmm(cbpp_formula, data = cbpp, link = "probit")
  fewer <- vm_glmm(cbpp_formula, data = cbpp[-1, ])
  other <- vm_glmm(cbind(incidence, size - incidence) ~ size + (1 | herd), data = cbpp)
  cases <- list(
    list(quote(anova(cbpp_fit)), "given one"),
    list(quote(anova(cbpp_fit, probit)), "same number of parameters"),
    list(quote(anova(cbpp_null, probit)), "logit model is not nested in a probit"),
    list(quote(anova(cbpp_fit, fewer)), "same observations"),
    list(quote(anova(cbpp_fit, other)), "fixed effect size of the smaller model"),
    list(quote(anova(cbpp_fit, sleep_fit)), "same observations"),
    list(quote(anova(cbpp_fit, lm(incidence ~ period, cbpp))), "argument 2 .* is a lm"),
    list(quote(anova(cbpp_fit, cbpp_null, test = "F")), "does not take the argument `test`"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
  d <- cbpp
  d$incidence[1] <- d$incidence[1] + 1L
  shifted <- vm_glmm(cbind(incidence, size - incidence) ~ 1 + (1 | herd), data = d)
  expect_error(anova(cbpp_fit, shifted), "other responses or groups")
})

test_that("Wald intervals: fixed effects on their scale, sds and correlation mapped back", {
  ci <- confint(sleep_fit, level = 0.9)
  expect_identical(rownames(ci), c("sd_(Intercept)|Subject", "cor_Days.(Intercept)|Subject",
                                   "sd_Days|Subject", "(Intercept)", "Days"))
  expect_identical(colnames(ci), c("5 %", "95 %"))
  z <- qnorm(0.95)
  se <- sqrt(diag(vcov(sleep_fit)))
  expect_equal(ci[4:5, 1], fixef(sleep_fit) - z * se, ignore_attr = TRUE)
  # the first sd is exp(log_R11): its interval is that of log_R11, mapped
  se1 <- sqrt(sleep_fit$vcov_theta["log_R11", "log_R11"])
  expect_equal(ci[1, ], exp(sleep_fit$theta[["log_R11"]] + c(-z, z) * se1), ignore_attr = TRUE)
  expect_true(ci[2, 1] > -1 && ci[2, 2] < 1 && all(ci[c(1, 3), ] > 0))
  expect_identical(confint(sleep_fit, parm = "beta_"), confint(sleep_fit)[4:5, ])
  expect_identical(confint(sleep_fit, parm = 2), confint(sleep_fit)[2, , drop = FALSE])
})

test_that("profile intervals match glmer's profile for a random intercept", {
  ref <- lme4::glmer(cbpp_formula, data = cbpp, family = binomial, nAGQ = 10)
  ci_ref <- suppressMessages(confint(ref, method = "profile"))
  ci <- confint(cbpp_fit, method = "profile")
  # both profile the same 10-node adaptive likelihood; the ends agree to the
  # accuracy of the optimisations and the interpolation
  expect_equal(c(ci), c(ci_ref), tolerance = 1e-4)
  pr <- attr(ci, "profile")
  expect_s3_class(pr, "vm_profile")
  expect_equal(confint(pr, level = 0.9), confint(cbpp_fit, method = "profile", level = 0.9),
               tolerance = 1e-8, ignore_attr = TRUE)
  expect_error(confint(pr, level = 0.999), "smaller alphamax")
})

# The log-likelihood maximised with the correlation held at `rho`, by
# Nelder-Mead over (beta, log sd1, log sd2) through refit_at() with every theta
# entry held: no code in common with the profile.
loglik_at_cor <- function(fit, rho) {
  f <- function(v) {
    sd2 <- exp(v[4])
    th <- c(v[1:2], v[3], rho * sd2, log(sqrt(1 - rho^2) * sd2))
    -velmoran:::refit_at(fit, fixed = setNames(th, names(fit$theta)))$loglik
  }
  vc <- fit$varcorr
  o <- optim(c(fixef(fit), log(vc$sd)), f, control = list(reltol = 1e-12, maxit = 2000))
  -o$value
}

test_that("profile intervals of two effects hold the correlation and the second sd", {
  ci <- confint(sleep_fit, method = "profile")
  q <- qchisq(0.95, 1)
  # ends inside the parameter space lie where the deviance has grown by the
  # chi-square quantile
  lo <- ci["cor_Days.(Intercept)|Subject", 1]
  expect_gt(lo, -1)
  expect_equal(2 * (sleep_fit$loglik - loglik_at_cor(sleep_fit, lo)), q, tolerance = 0.01)
  hi <- ci["sd_(Intercept)|Subject", 2]
  held <- velmoran:::refit_at(sleep_fit, fixed = c(log_R11 = log(hi)))
  expect_equal(2 * (sleep_fit$loglik - held$loglik), q, tolerance = 0.01)
  # the second sd is not a theta entry; its profile reaches 0 within the interval
  expect_identical(ci["sd_Days|Subject", 1], 0)

  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(attr(ci, "profile")))
  expect_silent(plot(profile(sleep_unc, which = "theta_"), absVal = TRUE))
})

test_that("profile ends of the family parameters lie at the chi-square quantile", {
  skip_if_not_installed("MASS")
  set.seed(3)
  g <- rep(1:30, each = 6)
  x <- rnorm(180)
  b <- rnorm(30)[g]
  a <- 0.3 * b + rnorm(30, sd = 0.4)[g]
  pos <- rbinom(180, 1, plogis(0.2 + 0.5 * x + b))
  d <- data.frame(y = ifelse(pos == 1, exp(1 + 0.3 * x + a + rnorm(180, sd = 0.5)), 0), x, g)
  fits <- list(twopart = vm_twopart(y ~ x + (1 | g), data = d),
               negbin = vm_glmm(y ~ trt + lbase + (1 | subject), data = MASS::epil,
                                family = "negbin"))
  held <- c(twopart = "log_sigma", negbin = "log_size")
  parm <- c(twopart = "sigma", negbin = "size")
  for (k in names(fits)) {
    fit <- fits[[k]]
    ci <- confint(fit, parm = parm[[k]], method = "profile")
    for (end in ci) {
      r <- velmoran:::refit_at(fit, fixed = setNames(log(end), held[[k]]))
      expect_equal(2 * (fit$loglik - r$loglik), qchisq(0.95, 1), tolerance = 0.01, info = k)
    }
  }
})

test_that("confint and profile name the argument they do not take", {
  cases <- list(
    list(quote(confint(cbpp_fit, parm = "sigma")), "parm \"sigma\" is not a parameter"),
    list(quote(confint(cbpp_fit, parm = 9)), "parm is 9"),
    list(quote(confint(cbpp_fit, level = 95)), "level is 95"),
    list(quote(confint(cbpp_fit, method = "bootstrap")), "method is \"bootstrap\""),
    list(quote(confint(cbpp_fit, nsim = 10)), "does not take the argument `nsim`"),
    list(quote(profile(cbpp_fit, alphamax = 2)), "alphamax is 2"),
    list(quote(profile(cbpp_fit, signames = FALSE)), "does not take the argument `signames`"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
})
