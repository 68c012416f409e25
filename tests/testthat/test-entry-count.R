# Poisson and negative binomial random-intercept routines called through .C.

# par = (beta, sigma) for Poisson, (beta, sigma, log theta) for the negative
# binomial; uneven clusters with an empty one, and a model whose linear
# predictor is the offset alone.
count_cases <- list(
  with_covariates = list(csize = c(5, 0, 2, 8, 1), p = 2, par = c(0.8, -0.4, 0.7)),
  offset_only = list(csize = c(3, 6, 4), p = 0, par = 0.5)
)

count_fixture_for <- function(family, cs) {
  if (family == "pois") return(count_fixture(cs$csize, cs$p, cs$par))
  count_fixture(cs$csize, cs$p, c(cs$par, log(2.5)), theta = 2.5)
}

test_that("results agree with dpois and dnbinom references on both rules", {
  for (case in names(count_cases)) {
    for (family in c("pois", "nb")) {
      d <- count_fixture_for(family, count_cases[[case]])
      for (name in if (family == "pois") pois_entries else nb_entries) {
        rule <- rule_for(name, d, M = if (grepl("QMC", name)) 13 else 9)
        ref <- ref_one(family, d, rule)
        label <- paste(name, case)
        if (startsWith(name, "lik_")) {
          expect_rel(call_entry(name, d, rule), ref$loglik, 1e-12, label = label)
        } else {
          expect_rel(call_entry(name, d, rule), c(ref$G, ref$L), 1e-10, label = label)
        }
      }
    }
  }
})

test_that("a small cluster's likelihood matches integrate() over the random intercept", {
  d <- count_fixture(csize = 4, p = 2, par = c(0.5, 0.3, 0.8), theta = 3)
  eta <- drop(d$X %*% d$par[1:2]) + d$offset
  sigma <- d$par[3]
  densities <- list(
    lik_pois_GH1 = function(mu) dpois(d$y, mu) * factorial(d$y),
    lik_nb_GH1 = function(mu) dnbinom(d$y, size = 3, mu = mu) * factorial(d$y))
  for (name in names(densities)) {
    dens <- densities[[name]]
    cluster <- function(z) vapply(z, function(zz) prod(dens(exp(eta + sigma * zz))), 0) * dnorm(z)
    exact <- integrate(cluster, -Inf, Inf, rel.tol = 1e-12)$value
    dn <- if (name == "lik_nb_GH1") within(d, par <- c(par, log(3))) else d
    expect_equal(call_entry(name, dn, gh_rule(40)), log(exact), tolerance = 1e-7, label = name)
  }
})

test_that("clusters whose integrals leave the double range give finite log-likelihoods", {
  # Counts near 100 in a cluster of three: without the factorials the node
  # log-likelihoods exceed 709 and the integral overflows.
  many <- count_fixture(csize = c(3, 2), p = 1, par = c(log(100), 0.3), offset = 0)
  many$y <- c(95L, 110L, 102L, 3L, 120L)
  # A cluster of 1500 counts: the node likelihoods underflow.
  long <- count_fixture(csize = c(1500, 4), p = 2, par = c(-1, 0.2, 0.5))
  for (case in list(many, long)) {
    for (family in c("pois", "nb")) {
      d <- if (family == "pois") case else within(case, par <- c(par, log(4)))
      for (name in paste0("lik_", family, c("_GH1", "_QMC1"))) {
        rule <- rule_for(name, d, 9)
        expect_rel(call_entry(name, d, rule), ref_one(family, d, rule)$loglik, 1e-11,
                   label = name)
      }
    }
  }
})

test_that("no clusters and no points give the documented values", {
  for (family in c("pois", "nb")) {
    d <- count_fixture_for(family, list(csize = c(2, 3), p = 1, par = c(0.2, 0.4)))
    expect_empty_rules(if (family == "pois") pois_entries else nb_entries, d)
  }
})

test_that("the reserved slot may hold any vector", {
  d <- count_fixture(csize = c(2, 0, 3), p = 2, par = c(0.2, 0.1, 0.4))
  expect_reserved_ignored(pois_entries, d)
  expect_reserved_ignored(nb_entries, within(d, par <- c(par, 0.7)))
})
