# The observed information from forward differences of the analytic
# gradient (one evaluation per parameter) against central differences with
# the step 1e-4 (two per parameter, the O(h^2) reference): the standard
# errors of every parameter agree to 1e-4 relative on fits with one and two
# effects, counts with an extra parameter, and a small data set.

central_hessian <- function(gr, theta) {
  n <- length(theta)
  H <- matrix(0, n, n)
  for (j in seq_len(n)) {
    h <- 1e-4 * max(1, abs(theta[[j]]))
    e <- numeric(n)
    e[j] <- h
    H[, j] <- (gr(theta + e) - gr(theta - e)) / (2 * h)
  }
  (H + t(H)) / 2
}

fit_gradient <- function(fit) {
  es <- velmoran:::fit_engine_setup(fit)
  eng <- velmoran:::make_engine(es$setup, es$arrays, es$rule, es$points, es$cluster, es$threads)
  obj <- velmoran:::objective(eng, es$layout, fit$theta, seq_along(fit$theta), es$upper)
  list(gr = obj$gr, close = eng$close)
}

test_that("forward-difference standard errors match central differences to 1e-4", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  data(cbpp, package = "lme4")
  data(epil, package = "MASS")
  data(sleepstudy, package = "lme4")
  sleepstudy$slow <- as.integer(sleepstudy$Reaction > 300)
  fits <- list(
    cbpp = vm_glmm(cbind(incidence, size - incidence) ~ period + (1 | herd), data = cbpp),
    cbpp_probit = vm_glmm(cbind(incidence, size - incidence) ~ period + (1 | herd), data = cbpp,
                          link = "probit"),
    epil_poisson = vm_glmm(y ~ lbase * trt + lage + V4 + (1 | subject), data = epil,
                           family = "poisson"),
    epil_negbin = vm_glmm(y ~ lbase * trt + lage + V4 + (1 | subject), data = epil,
                          family = "negbin"),
    sleep_two = vm_glmm(slow ~ Days + (1 + Days | Subject), data = sleepstudy))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    g <- fit_gradient(fit)
    se_forward <- sqrt(diag(solve(velmoran:::numeric_hessian(g$gr, fit$theta))))
    se_central <- sqrt(diag(solve(central_hessian(g$gr, fit$theta))))
    g$close()
    expect_lt(max(abs(se_forward / se_central - 1)), 1e-4, label = nm)
  }
})
