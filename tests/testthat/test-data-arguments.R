# offset =, subset = and rows without trials: the same fit as the formula's
# offset() term and the subset of the data.

test_that("offset = gives the fit of offset() in the formula, and the two add", {
  skip_if_not_installed("MASS")
  data(epil, package = "MASS")
  ref <- vm_glmm(y ~ trt + lage + offset(log(base / 4)) + (1 | subject), data = epil,
                 family = "poisson")
  arg <- vm_glmm(y ~ trt + lage + (1 | subject), data = epil, family = "poisson",
                 offset = log(base / 4))
  expect_identical(logLik(arg), logLik(ref))
  expect_identical(fitted(arg), fitted(ref))
  both <- vm_glmm(y ~ trt + lage + offset(log(base)) + (1 | subject), data = epil,
                  family = "poisson", offset = rep(-log(4), nrow(epil)))
  expect_equal(as.numeric(logLik(both)), as.numeric(logLik(ref)), tolerance = 1e-10)
  expect_error(vm_glmm(incidence / size ~ period + (1 | herd), data = lme4::cbpp,
                       weights = size, offset = rep(1, 56)),
               "offsets are available only for the count families")
})

test_that("subset = gives the fit of the data's subset, row numbers those of the data", {
  skip_if_not_installed("lme4")
  data(cbpp, package = "lme4")
  f <- cbind(incidence, size - incidence) ~ period + (1 | herd)
  keep <- cbpp$herd != "3" & cbpp$period != "4"
  cases <- list(quote(herd != "3" & period != "4"), which(keep), -which(!keep))
  ref <- vm_glmm(f, data = cbpp[keep, ])
  for (s in cases) {
    fit <- eval(bquote(vm_glmm(f, data = cbpp, subset = .(s))))
    expect_identical(logLik(fit), logLik(ref))
    expect_identical(nobs(fit), sum(keep))
  }
  bad <- cbpp
  bad$incidence[40] <- 1.5
  expect_error(vm_glmm(f, data = bad, subset = herd != "3"), "row 40 has 1.5")
  expect_error(vm_glmm(f, data = cbpp, subset = period == "9"), "subset: no rows")
  expect_error(vm_glmm(f, data = cbpp, subset = 57), "subset must be .* between 1 and 56")
})

test_that("proportions with 0 trials are dropped with a message and not counted", {
  skip_if_not_installed("lme4")
  data(cbpp, package = "lme4")
  d <- cbpp
  d$prop <- d$incidence / d$size
  d$n <- d$size
  d$n[c(3, 10)] <- 0
  expect_message(fit <- vm_glmm(prop ~ period + (1 | herd), data = d, weights = n),
                 "2 rows with weights of 0 \\(no trials\\) are dropped")
  ref <- vm_glmm(prop ~ period + (1 | herd), data = d[-c(3, 10), ], weights = n)
  expect_identical(nobs(fit), 54L)
  expect_identical(logLik(fit), logLik(ref))
})
