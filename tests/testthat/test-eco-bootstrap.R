# Parametric bootstrap: refit() to a new response, vm_bootstrap() in one
# process and over a socket cluster, confint(method = "boot").

skip_if_not_installed("lme4")

test_that("refit() to a simulated response is the fit of that response, as lme4's refit", {
  pair <- eco_pair("cbpp")
  fit <- pair$vm
  sim <- simulate(fit, nsim = 1, seed = 7)[[1L]]
  new <- pair$data
  new$incidence <- sim[, 1L]
  direct <- velmoran::vm_glmm(formula(fit), data = new, family = "binomial")
  re <- lme4::refit(fit, sim)
  # the same maximum, reached from the fit's estimate instead of a glm's
  expect_lt(max(abs(fixef(re) - fixef(direct))), 1e-5)
  # each within tol = 1e-4 of the integral: the refit keeps the fit's node
  # counts per cluster, a new fit chooses its own at its own start
  expect_lt(abs(as.numeric(logLik(re)) - as.numeric(logLik(direct))), 1e-4)
  expect_identical(formula(re)[[3L]], formula(fit)[[3L]])
  expect_lt(max(abs(fixef(re) - lme4::fixef(lme4::refit(pair$ref, sim)))), 1e-3)
  expect_equal(fixef(velmoran::vm_refit(fit, sim)), fixef(re))
  expect_error(velmoran::vm_refit(fit, sim[-1L, ]), "newresp has 55 rows but the fit used 56")
})

test_that("refit() takes a count and a logical response in their own form", {
  pair <- eco_pair("counts")
  fit <- pair$vm
  sim <- simulate(fit, nsim = 1, seed = 3)[[1L]]
  new <- pair$data
  new$y <- sim
  direct <- suppressWarnings(velmoran::vm_glmm(y ~ x + trt + (1 + x | g), data = new,
                                               family = "poisson", points = 1))
  expect_lt(max(abs(fixef(suppressWarnings(lme4::refit(fit, sim))) - fixef(direct))), 1e-5)
  d <- pair$data
  d$yb <- d$y > 2
  fb <- velmoran::vm_glmm(yb ~ x + (1 | g), data = d)
  sb <- simulate(fb, nsim = 1, seed = 4)[[1L]]
  expect_type(sb, "logical")
  d$yb <- sb
  expect_lt(max(abs(fixef(lme4::refit(fb, sb)) -
                    fixef(velmoran::vm_glmm(yb ~ x + (1 | g), data = d)))), 1e-5)
})

test_that("a bootstrap over a socket cluster gives the refits of the one-process run", {
  fit <- eco_pair("cbpp")$vm
  one <- velmoran::vm_bootstrap(fit, nsim = 12, seed = 5)
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  two <- velmoran::vm_bootstrap(fit, nsim = 12, seed = 5, cluster = cl)
  expect_identical(two$t, one$t)
  expect_identical(one$t0, fixef(fit))
  expect_false(anyNA(one$t))
  # the bootstrap's spread is the standard error's size
  ratio <- apply(one$t, 2L, sd) / sqrt(diag(vcov(fit)))
  expect_true(all(ratio > 0.4 & ratio < 2.5))
  ci <- confint(fit, method = "boot", nsim = 12, seed = 5, cluster = cl)
  expect_identical(rownames(ci), rownames(confint(fit)))
  est <- c(VarCorr(fit)$herd[1L]^0.5, fixef(fit))
  expect_true(all(ci[, 1L] < est & est < ci[, 2L]))
  # the statistic as the user's function gives it, on the workers too
  three <- velmoran::vm_bootstrap(fit, FUN = function(f) c(sd = attr(VarCorr(f)$herd, "stddev")),
                                  nsim = 4, seed = 5, cluster = cl)
  expect_identical(colnames(three$t), "sd.(Intercept)")
})

test_that("a refit that fails gives a row of NA and its message", {
  fit <- eco_pair("cbpp")$vm
  calls <- 0
  fails_after_first <- function(f) {
    calls <<- calls + 1
    if (calls > 1) stop("no statistic here")
    fixef(f)
  }
  b <- velmoran::vm_bootstrap(fit, FUN = fails_after_first, nsim = 2, seed = 1)
  expect_true(all(is.na(b$t)))
  expect_identical(unname(b$errors), rep("no statistic here", 2L))
})
