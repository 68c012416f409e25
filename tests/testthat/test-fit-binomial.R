# Binomial random-intercept fits from a formula, validated against lme4 on
# its cbpp data (contagious bovine pleuropneumonia: incidence out of size,
# by herd and period).
#
# lme4's logLik at nAGQ > 1 is reported relative to the saturated model: it
# leaves out sum(dbinom(y, n, y / n, log = TRUE)), which its Laplace value
# (nAGQ = 1) and velmoran include. The comparison adds that sum back.

skip_if_not_installed("lme4")
data(cbpp, package = "lme4")
cbpp_formula <- cbind(incidence, size - incidence) ~ period + (1 | herd)
saturated <- with(cbpp, sum(dbinom(incidence, size, incidence / size, log = TRUE)))

test_that("logit and probit fits at the defaults reproduce adaptive quadrature with 25 nodes", {
  for (link in c("logit", "probit")) {
    fit <- vm_glmm(cbpp_formula, data = cbpp, link = link)
    ref <- lme4::glmer(cbpp_formula, data = cbpp, family = binomial(link), nAGQ = 25)
    ref_se <- sqrt(diag(as.matrix(vcov(ref))))
    expect_true(fit$converged)
    expect_identical(c(fit$rule, fit$integration$tol), c("AGQ", "1e-04"))
    expect_lt(abs(as.numeric(logLik(fit)) - (as.numeric(logLik(ref)) + saturated)), 1e-4)
    expect_lt(max(abs(fixef(fit) - lme4::fixef(ref)) / ref_se), 0.01)
    expect_equal(sqrt(diag(vcov(fit))), ref_se, tolerance = 0.01, ignore_attr = TRUE)
    expect_equal(unname(fit$varcorr$sd),
                 unname(attr(lme4::VarCorr(ref)$herd, "stddev")), tolerance = 0.01)
    # conditional modes: lme4's at nAGQ = 25 are those of the same posterior
    expect_equal(unname(fit$ranef$modes[, 1]), lme4::ranef(ref)$herd[, 1], tolerance = 1e-3)
  }
})

test_that("the fixed rules, QMC and the BFGS optimiser reach the adaptive estimate", {
  agq <- vm_glmm(cbpp_formula, data = cbpp)
  gh <- vm_glmm(cbpp_formula, data = cbpp, rule = "GH", points = 100)
  qmc <- suppressWarnings(vm_glmm(cbpp_formula, data = cbpp, rule = "QMC", points = 2000,
                                  seed = 1))
  bfgs <- vm_glmm(cbpp_formula, data = cbpp, optimizer = "BFGS")
  se <- sqrt(diag(vcov(agq)))
  expect_lt(max(abs(fixef(gh) - fixef(agq)) / se), 0.01)
  expect_lt(abs(as.numeric(logLik(gh) - logLik(agq))), 1e-3)
  expect_lt(max(abs(fixef(qmc) - fixef(agq)) / se), 0.01)
  expect_lt(abs(as.numeric(logLik(qmc) - logLik(agq))), 0.01)
  expect_lt(max(abs(bfgs$theta - agq$theta)), 1e-3)
  expect_true(bfgs$converged)
  # the fixed rules take their modes from the adaptive routines
  expect_equal(gh$ranef$modes, agq$ranef$modes, tolerance = 1e-3)
})

test_that("one row per trial, or a proportion with weights, gives the same fit", {
  i <- rep(seq_len(nrow(cbpp)), cbpp$size)
  long <- cbpp[i, c("herd", "period")]
  long$y <- unlist(Map(function(s, n) rep(c(1, 0), c(s, n - s)), cbpp$incidence, cbpp$size))
  agg <- vm_glmm(cbpp_formula, data = cbpp)
  for (resp in list(long$y, long$y == 1, factor(long$y, labels = c("no", "yes")))) {
    long$r <- resp
    bin <- vm_glmm(r ~ period + (1 | herd), data = long)
    expect_equal(as.numeric(logLik(bin)),
                 as.numeric(logLik(agg)) - sum(lchoose(cbpp$size, cbpp$incidence)),
                 tolerance = 1e-9)
    expect_equal(bin$theta, agg$theta, tolerance = 1e-6)
    expect_identical(nobs(bin), nrow(long))
  }
  prop <- vm_glmm(incidence / size ~ period + (1 | herd), data = cbpp, weights = size)
  expect_equal(prop$theta, agg$theta, tolerance = 1e-8)
  expect_equal(as.numeric(logLik(prop)), as.numeric(logLik(agg)), tolerance = 1e-10)
  expect_equal(prop$trials, cbpp$size)
})

test_that("rows in any order give the same fit, with results in the caller's order", {
  fit <- vm_glmm(cbpp_formula, data = cbpp)
  set.seed(5)
  perm <- sample(nrow(cbpp))
  shuffled <- vm_glmm(cbpp_formula, data = cbpp[perm, ])
  expect_equal(shuffled$theta, fit$theta, tolerance = 1e-7)
  expect_equal(velmoran:::fixed_predictor(shuffled), velmoran:::fixed_predictor(fit)[perm], tolerance = 1e-7)
  expect_identical(shuffled$y, fit$y[perm])
  expect_identical(shuffled$group, fit$group[perm])
  expect_equal(shuffled$ranef, fit$ranef, tolerance = 1e-7)
  expect_equal(fitted(shuffled), fitted(fit)[perm], tolerance = 1e-7)
  expect_equal(predict(fit, newdata = cbpp[perm, ], type = "response"), fitted(fit)[perm],
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(predict(fit), qlogis(fitted(fit)))
  ll <- logLik(fit)
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * 5)
  expect_equal(BIC(fit), -2 * as.numeric(ll) + log(56) * 5)
})

test_that("missing values follow na.action", {
  d <- cbpp
  d$period[3] <- NA
  d$incidence[10] <- NA
  omit <- vm_glmm(cbpp_formula, data = d)
  ref <- vm_glmm(cbpp_formula, data = cbpp[-c(3, 10), ])
  expect_equal(omit$theta, ref$theta)
  expect_identical(nobs(omit), 54L)
  expect_identical(omit$keep, setdiff(1:56, c(3L, 10L)))
  excl <- vm_glmm(cbpp_formula, data = d, na.action = na.exclude)
  expect_s3_class(excl$na_action, "exclude")
  expect_equal(excl$theta, ref$theta)
  f <- fitted(excl)
  expect_length(f, 56)
  expect_true(all(is.na(f[c(3, 10)])))
  expect_equal(f[-c(3, 10)], fitted(ref))
  expect_error(vm_glmm(cbpp_formula, data = d, na.action = na.fail), "missing values")
})

test_that("summary gives z values from the standard errors", {
  fit <- vm_glmm(cbpp_formula, data = cbpp)
  s <- summary(fit)
  expect_equal(unname(s$fixed[, "z value"]), unname(fixef(fit) / sqrt(diag(vcov(fit)))))
  expect_true(any(grepl("Pr(>|z|)", capture.output(print(s)), fixed = TRUE)))
  expect_output(print(fit), "binomial, logit link")
})

test_that("a fit that stops early says so", {
  expect_warning(fit <- vm_glmm(cbpp_formula, data = cbpp, control = list(iter.max = 2)),
                 "did not converge")
  expect_false(fit$converged)
  expect_output(print(fit), "did not converge")
})

test_that("bad input is refused with the argument named", {
  d <- cbpp
  frac <- d
  frac$incidence[2] <- 1.5
  over <- d
  over$incidence[4] <- over$size[4] + 1
  one <- d
  one$herd <- factor(rep("a", nrow(d)))
  cases <- list(
    list(quote(vm_glmm(cbpp_formula, data = frac)), "successes .* whole numbers.*row 2 has 1.5"),
    list(quote(vm_glmm(cbpp_formula, data = over)), "successes exceed trials in row 4"),
    list(quote(vm_glmm(cbpp_formula, data = one)), "grouping factor herd has 1 level"),
    list(quote(vm_glmm(cbpp_formula, data = d, points = 0)), "points is 0"),
    list(quote(vm_glmm(cbpp_formula, data = d, link = "probit", rule = "QMC")),
         "probit model is available only with rule = \"AGQ\" or \"GH\""),
    list(quote(vm_glmm(cbpp_formula, data = d, link = "cauchit")), "link is \"cauchit\""),
    list(quote(vm_glmm(cbpp_formula, data = d, rule = "MC")), "rule is MC"),
    list(quote(vm_glmm(incidence ~ period + (1 | herd), data = d)), "0/1 vector .*row 1 has 2"),
    list(quote(vm_glmm(cbind(incidence, size - incidence) ~ period, data = d)),
         "exactly one random-effect term such as \\(1 \\| g\\); it holds none"),
    list(quote(vm_glmm(cbind(incidence, size - incidence) ~ (0 + size | herd), data = d,
                       rule = "GH")), "single random slope \\(0 \\+ size \\| herd\\) .*\"AGQ\""),
    list(quote(vm_glmm(cbind(incidence, size - incidence) ~ offset(log(size)) + (1 | herd),
                       data = d)), "offsets are not available for the binomial family"),
    list(quote(vm_glmm(incidence ~ period + (1 + size | herd), data = d, family = "poisson",
                       rule = "GH")),
         "two random effects with the poisson model are available only with rule = \"AGQ\""),
    list(quote(vm_glmm(cbpp_formula, data = d, start = c(1, 2))), "start must be 5 finite numbers")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("refit_at holds the named parameters and maximises over the rest", {
  fit <- vm_glmm(cbpp_formula, data = cbpp)
  ll <- as.numeric(logLik(fit))
  expect_identical(velmoran:::theta_to_par(fit), fit$lib_par)
  free <- velmoran:::refit_at(fit)
  # both at the maximum, to the optimiser's tolerance
  expect_equal(free$theta, fit$theta, tolerance = 1e-4)
  expect_lt(abs(free$loglik - ll), 1e-7)
  all_held <- velmoran:::refit_at(fit, fixed = fit$theta)
  expect_identical(all_held$theta, fit$theta)
  expect_equal(all_held$loglik, ll, tolerance = 1e-10)
  held <- velmoran:::refit_at(fit, fixed = c(log_sd = log(0.3)))
  expect_identical(held$theta[["log_sd"]], log(0.3))
  expect_true(held$converged)
  # the maximum over the fixed effects lies above the value at the fit's own
  # fixed effects, and below the unrestricted maximum
  at_fit <- velmoran:::refit_at(fit, fixed = replace(fit$theta, "log_sd", log(0.3)))$loglik
  expect_gt(held$loglik, at_fit)
  expect_lt(held$loglik, ll)
  expect_error(velmoran:::refit_at(fit, fixed = c(sd = 1)), "fixed must be a named numeric vector")
})
