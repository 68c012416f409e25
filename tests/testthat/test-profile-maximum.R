# Each point of a profile is the maximum over the other parameters: a
# maximisation from elsewhere finds no higher log-likelihood.

test_that("the profile of sd(Intercept) of two effects is maximised at every point", {
  skip_if_not_installed("mlmRev")
  data(Contraception, package = "mlmRev")
  fit <- vm_glmm(use ~ urban + age + livch + (1 + urban | district), data = Contraception,
                 family = "binomial")
  pr <- profile(fit, which = "sd_(Intercept)|district")
  d <- pr$profiles[[1L]]
  # sd(Intercept) is exp(log_R11) on the optimiser's scale: refit with it
  # held, by the fit's own optimiser on theta, from the fixed effects at 0
  # and no correlation
  start <- fit$theta
  start[] <- 0
  start["log_R22"] <- log(0.5)
  gain <- vapply(seq_len(nrow(d)), function(i) {
    r <- velmoran:::refit(fit, fixed = c(log_R11 = d$phi[i]), start = start)
    r$loglik - (pr$loglik - d$zeta[i]^2 / 2)
  }, numeric(1L))
  expect_lt(max(gain), 1e-6)
  expect_true(all(diff(d$zeta) > 0))
})
