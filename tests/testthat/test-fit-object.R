# The fit object that every fitter builds with new_vm_fit().

test_that("a fit keeps its data once: no row names, no engine arrays, rebuilt alike", {
  skip_if_not_installed("lme4")
  data(cbpp, package = "lme4")
  fit <- vm_glmm(cbind(incidence, size - incidence) ~ period + (1 | herd), data = cbpp)
  expect_null(rownames(fit$X))
  expect_null(rownames(fit$Z))
  expect_null(fit$engine_setup$arrays)
  # the arrays rebuilt in cluster order give the fit's log-likelihood again
  es <- velmoran:::fit_engine_setup(fit)
  eng <- velmoran:::make_engine(es$setup, es$arrays, es$rule, es$points)
  expect_equal(eng$eval(fit$lib_par)$loglik, fit$loglik_lib, tolerance = 1e-10)
})
