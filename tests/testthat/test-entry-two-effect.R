# Logistic routines with a correlated random intercept and slope, through .C.

# par = (beta, R11, R21, R22); uneven clusters with an empty one, and a model
# without fixed effects.
two_effect_cases <- list(
  with_covariates = list(csize = c(4, 7, 0, 2, 5), p = 2, par = c(-0.3, 0.5, 0.9, -0.4, 0.6)),
  no_coefficients = list(csize = c(3, 5), p = 0, par = c(0.7, 0.3, 0.5))
)

test_that("results agree with a dbinom reference on both rules", {
  for (case in names(two_effect_cases)) {
    cs <- two_effect_cases[[case]]
    d <- two_effect_fixture(cs$csize, cs$p, cs$par)
    for (name in two_effect_entries) {
      rule <- rule_for(name, d, M = if (grepl("QMC", name)) 17 else 6)
      ref <- ref_two_effect(d, rule)
      label <- paste(name, case)
      if (startsWith(name, "lik_")) {
        expect_rel(call_entry(name, d, rule), ref$loglik, 1e-12, label = label)
      } else {
        expect_rel(call_entry(name, d, rule), c(ref$G, ref$L), 1e-10, label = label)
      }
    }
  }
})

test_that("a small cluster's likelihood matches a double integrate() over both effects", {
  d <- two_effect_fixture(csize = 4, p = 1, par = c(0.2, 0.8, 0.3, 0.6), trials = 2)
  eta <- d$X[, 1] * d$par[1]
  R <- matrix(c(d$par[2], d$par[3], 0, d$par[4]), 2, 2)
  conditional <- function(z1, z2) {
    b <- R %*% c(z1, z2)
    prod(dbinom(d$y, d$trials, plogis(eta + d$Z %*% b)) / choose(d$trials, d$y))
  }
  inner <- function(z1) {
    vapply(z1, function(a) {
      integrate(function(z2) vapply(z2, function(b) conditional(a, b), 0) * dnorm(z2),
                -Inf, Inf, rel.tol = 1e-11)$value
    }, 0) * dnorm(z1)
  }
  exact <- integrate(inner, -Inf, Inf, rel.tol = 1e-10)$value
  # Nodes mapped through the normal quantile converge algebraically (about
  # M^-3 here), hence the many nodes for a bound of 1e-6.
  expect_equal(call_entry("lik_GH2", d, gh_rule(120)), log(exact), tolerance = 1e-6)
})

test_that("with the slope effect switched off the one-effect routines are reproduced", {
  d2 <- two_effect_fixture(csize = c(3, 6, 2), p = 2, par = c(0.4, -0.6, 0.8, 0, 0))
  d2$Z[, 1] <- 1
  d1 <- d2[c("p", "X", "y", "trials", "csize", "N", "K")]
  d1$par <- d2$par[1:3]
  M <- 8
  qmc1 <- qmc_rule(d1$K, M)
  # The same first coordinates rearranged to the two-effect layout (point
  # index fastest), any second coordinates.
  qmc2 <- list(kind = "QMC", M = M,
               U = c(t(matrix(qmc1$U, d1$K, M)), runif(M * d1$K, 0.05, 0.95)))
  expect_identical(call_entry("lik_QMC2", d2, qmc2), call_entry("lik_QMC1", d1, qmc1))
  expect_identical(call_entry("grad_QMC2", d2, qmc2), call_entry("grad_QMC1", d1, qmc1))
  gh <- gh_rule(M)
  expect_equal(call_entry("lik_GH2", d2, gh), call_entry("lik_GH1", d1, gh), tolerance = 1e-13)
  expect_equal(call_entry("grad_GH2", d2, gh), call_entry("grad_GH1", d1, gh), tolerance = 1e-12)
})

test_that("no clusters and no points give the documented values", {
  d <- two_effect_fixture(csize = c(2, 3), p = 1, par = c(0.2, 0.5, 0.1, 0.4))
  expect_empty_rules(two_effect_entries, d)
})

test_that("the reserved slot may hold any vector", {
  d <- two_effect_fixture(csize = c(3, 0, 2), p = 1, par = c(0.2, 0.5, 0.1, 0.4))
  expect_reserved_ignored(two_effect_entries, d)
})
