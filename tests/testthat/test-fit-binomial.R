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

test_that("logit and probit fits reproduce adaptive quadrature with 25 nodes", {
  for (link in c("logit", "probit")) {
    fit <- vm_glmm(cbpp_formula, data = cbpp, link = link, points = 100)
    ref <- lme4::glmer(cbpp_formula, data = cbpp, family = binomial(link), nAGQ = 25)
    ref_se <- sqrt(diag(as.matrix(vcov(ref))))
    expect_true(fit$converged)
    # stated tolerances: logLik within 0.01, each fixed effect within 0.05 SE
    expect_lt(abs(as.numeric(logLik(fit)) - (as.numeric(logLik(ref)) + saturated)), 0.01)
    expect_lt(max(abs(fixef(fit) - lme4::fixef(ref)) / ref_se), 0.05)
    expect_equal(sqrt(diag(vcov(fit))), ref_se, tolerance = 0.01, ignore_attr = TRUE)
    expect_equal(unname(coef(fit)[5]),
                 unname(attr(lme4::VarCorr(ref)$herd, "stddev")), tolerance = 0.01)
  }
})

test_that("the QMC rule and the BFGS optimiser reach the same estimate", {
  gh <- vm_glmm(cbpp_formula, data = cbpp, points = 100)
  qmc <- vm_glmm(cbpp_formula, data = cbpp, rule = "QMC", points = 2000, seed = 1)
  bfgs <- vm_glmm(cbpp_formula, data = cbpp, points = 100, optimizer = "BFGS")
  se <- sqrt(diag(vcov(gh)))
  expect_lt(max(abs(fixef(qmc) - fixef(gh)) / se), 0.01)
  expect_lt(abs(as.numeric(logLik(qmc) - logLik(gh))), 0.01)
  expect_lt(max(abs(coef(bfgs) - coef(gh))), 1e-3)
  expect_true(bfgs$converged)
})

test_that("one row per trial gives the same fit, less the binomial coefficients", {
  i <- rep(seq_len(nrow(cbpp)), cbpp$size)
  long <- cbpp[i, c("herd", "period")]
  long$y <- unlist(Map(function(s, n) rep(c(1, 0), c(s, n - s)), cbpp$incidence, cbpp$size))
  agg <- vm_glmm(cbpp_formula, data = cbpp, points = 100)
  for (resp in list(long$y, long$y == 1, factor(long$y, labels = c("no", "yes")))) {
    long$r <- resp
    bin <- vm_glmm(r ~ period + (1 | herd), data = long, points = 100)
    expect_equal(as.numeric(logLik(bin)),
                 as.numeric(logLik(agg)) - sum(lchoose(cbpp$size, cbpp$incidence)),
                 tolerance = 1e-9)
    expect_equal(coef(bin), coef(agg), tolerance = 1e-6)
    expect_identical(nobs(bin), nrow(long))
  }
})

test_that("rows in any order give the same fit, with results in the caller's order", {
  fit <- vm_glmm(cbpp_formula, data = cbpp, points = 60)
  set.seed(5)
  perm <- sample(nrow(cbpp))
  shuffled <- vm_glmm(cbpp_formula, data = cbpp[perm, ], points = 60)
  expect_equal(coef(shuffled), coef(fit), tolerance = 1e-7)
  expect_equal(fitted(shuffled), fitted(fit)[perm], tolerance = 1e-7)
  expect_equal(predict(fit, newdata = cbpp[perm, ], type = "response"), fitted(fit)[perm])
  expect_equal(predict(fit), qlogis(fitted(fit)))
  ll <- logLik(fit)
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * 5)
  expect_equal(BIC(fit), -2 * as.numeric(ll) + log(56) * 5)
})

test_that("missing values follow na.action", {
  d <- cbpp
  d$period[3] <- NA
  d$incidence[10] <- NA
  omit <- vm_glmm(cbpp_formula, data = d, points = 40)
  ref <- vm_glmm(cbpp_formula, data = cbpp[-c(3, 10), ], points = 40)
  expect_equal(coef(omit), coef(ref))
  expect_identical(nobs(omit), 54L)
  excl <- vm_glmm(cbpp_formula, data = d, points = 40, na.action = na.exclude)
  f <- fitted(excl)
  expect_length(f, 56)
  expect_true(all(is.na(f[c(3, 10)])))
  expect_equal(f[-c(3, 10)], fitted(ref))
  expect_error(vm_glmm(cbpp_formula, data = d, na.action = na.fail), "missing values")
})

test_that("summary and print report the fit and its standard errors", {
  fit <- vm_glmm(cbpp_formula, data = cbpp, points = 40)
  s <- summary(fit)
  expect_equal(unname(s$fixed[, "z value"]), unname(fixef(fit) / sqrt(diag(vcov(fit)))))
  out <- capture.output(print(s))
  expect_true(any(grepl("Pr(>|z|)", out, fixed = TRUE)))
  expect_true(any(grepl("sd((Intercept)|herd)", out, fixed = TRUE)))
  expect_true(any(grepl("converged", out)))
  expect_output(print(fit), "binomial, logit link")
})

test_that("a fit that stops early says so", {
  expect_warning(fit <- vm_glmm(cbpp_formula, data = cbpp, points = 40,
                                control = list(iter.max = 2)),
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
         "probit model is available only with rule = \"GH\""),
    list(quote(vm_glmm(cbpp_formula, data = d, link = "cloglog")), "link is \"cloglog\""),
    list(quote(vm_glmm(cbpp_formula, data = d, rule = "MC")), "rule is MC"),
    list(quote(vm_glmm(incidence ~ period + (1 | herd), data = d)), "0/1 vector; row"),
    list(quote(vm_glmm(cbind(incidence, size - incidence) ~ period, data = d)),
         "exactly one grouping term"),
    list(quote(vm_glmm(cbind(incidence, size - incidence) ~ period + (1 | herd) + (1 | period),
                       data = d)), "exactly one grouping term"),
    list(quote(vm_glmm(cbind(incidence, size - incidence) ~ (0 + size | herd), data = d)),
         "one random effect must be an intercept"),
    list(quote(vm_glmm(cbind(incidence, size - incidence) ~ offset(log(size)) + (1 | herd),
                       data = d)), "offsets are available only for the count families"),
    list(quote(vm_glmm(incidence ~ period + (1 + size | herd), data = d, family = "poisson")),
         "two random effects are available only for the logistic"),
    list(quote(vm_glmm(cbpp_formula, data = d, start = c(1, 2))), "start must be 5 finite numbers")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})
