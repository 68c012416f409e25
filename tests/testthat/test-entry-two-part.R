# Two-part occurrence and amount routines called through .C.

# par = (beta1, beta2, R11, R21, R22, [unused], sigma_e). Uneven clusters with
# an empty one and one without occurrences; a par vector with an unused
# element before sigma_e; a model whose amounts have no coefficients.
two_part_cases <- list(
  correlated = list(csize = c(5, 0, 3, 8, 4), p1 = 2, p2 = 2,
                    par = c(0.3, -0.5, 1.2, 0.4, 0.7, 0.5, 0.6, 0.8), none_in = 3),
  gap_before_sigma = list(csize = c(4, 6, 2), p1 = 1, p2 = 1,
                          par = c(-0.2, 0.9, 0.6, -0.3, 0.5, 99, 1.1), none_in = NULL),
  no_amount_coefficients = list(csize = c(6, 3), p1 = 2, p2 = 0,
                                par = c(0.4, 0.2, 0.9, 0.2, 0.4, 0.7), none_in = NULL)
)

two_part_fixture_for <- function(cs) {
  d <- two_part_fixture(cs$csize, cs$p1, cs$p2, cs$par)
  if (!is.null(cs$none_in)) {
    rows <- cluster_rows(d)[[cs$none_in]]
    d$ybin[rows] <- 0L
    d$ycont[rows] <- 0
  }
  d
}

test_that("results agree with a reference that integrates the amounts by mvtnorm", {
  for (case in names(two_part_cases)) {
    d <- two_part_fixture_for(two_part_cases[[case]])
    rule <- gh_rule(9)
    ref <- ref_two_part(d, rule)
    expect_rel(call_entry("lik_tp_GH1", d, rule), ref$loglik, 1e-11, label = case)
    expect_rel(call_entry("grad_tp_GH1", d, rule), c(ref$scores), 1e-9, label = case)
  }
})

test_that("one node at zero gives Bernoulli terms plus a multivariate normal density", {
  d <- two_part_fixture_for(two_part_cases$correlated)
  par <- d$par
  R <- matrix(c(par[5], par[6], 0, par[7]), 2, 2)
  Sig <- R %*% t(R)
  s2 <- par[d$plen]^2
  tau2 <- Sig[2, 2] - Sig[1, 2]^2 / Sig[1, 1]
  eta1 <- drop(d$X1 %*% par[1:2])
  resid <- d$ycont - drop(d$X2 %*% par[3:4])
  expected <- 0
  for (t in cluster_rows(d)) {
    occ <- t[d$ybin[t] == 1]
    m <- length(occ)
    expected <- expected + sum(dbinom(d$ybin[t], 1, plogis(eta1[t]), log = TRUE))
    if (m > 0) {
      V <- s2 * diag(m) + tau2 * matrix(1, m, m)
      expected <- expected + mvtnorm::dmvnorm(resid[occ], numeric(m), V, log = TRUE) +
        m / 2 * log(2 * pi)
    }
  }
  one_node <- list(kind = "GH", M = 1, nodes = 0, weights = 2)
  expect_equal(call_entry("lik_tp_GH1", d, one_node), expected, tolerance = 1e-12)
})

test_that("a small cluster's likelihood matches integrate() over the occurrence effect", {
  d <- two_part_fixture(csize = 5, p1 = 1, p2 = 1, par = c(0.5, 1, 0.8, 0.5, 0.6, 0.7))
  d$ybin[1:3] <- 1L
  par <- d$par
  R <- matrix(c(par[3], par[4], 0, par[5]), 2, 2)
  Sig <- R %*% t(R)
  occ <- which(d$ybin == 1)
  m <- length(occ)
  resid <- d$ycont[occ] - par[2] * d$X2[occ, 1]
  V <- par[6]^2 * diag(m) + (Sig[2, 2] - Sig[1, 2]^2 / Sig[1, 1]) * matrix(1, m, m)
  lambda <- Sig[1, 2] / Sig[1, 1]
  cluster <- function(b) {
    vapply(b, function(bb) {
      prod(dbinom(d$ybin, 1, plogis(par[1] * d$X1[, 1] + bb))) *
        mvtnorm::dmvnorm(resid, rep(lambda * bb, m), V)
    }, 0) * dnorm(b, sd = sqrt(Sig[1, 1]))
  }
  exact <- integrate(cluster, -Inf, Inf, rel.tol = 1e-12)$value
  # The posterior of b sits off centre, where nodes mapped through the normal
  # quantile converge slowly (about M^-3), hence the many nodes.
  expect_equal(call_entry("lik_tp_GH1", d, gh_rule(200)), log(exact) + m / 2 * log(2 * pi),
               tolerance = 1e-6)
})

test_that("a cluster with many occurrences gives finite results", {
  # 400 occurrences whose amounts lie far above their fixed part, with little
  # amount variance left given the occurrence effect: the node exponents reach
  # about 990 at the outer nodes and the sum over the nodes overflows.
  d <- two_part_fixture(csize = c(400, 5), p1 = 1, p2 = 1, par = c(2, 3, 1.5, 1.2, 0.1, 0.3))
  d$ybin[1:400] <- 1L
  d$ycont[1:400] <- 3 + 5 + rnorm(400, sd = 0.3)
  rule <- gh_rule(11)
  ref <- ref_two_part(d, rule)
  expect_rel(call_entry("lik_tp_GH1", d, rule), ref$loglik, 1e-10)
  expect_rel(call_entry("grad_tp_GH1", d, rule), c(ref$scores), 1e-8)
})

test_that("no clusters and no points give the documented values", {
  d <- two_part_fixture(csize = c(3, 4), p1 = 1, p2 = 2, par = c(0.1, 0.5, -0.2, 0.8, 0.3, 0.6, 0.9))
  expect_empty_rules(two_part_entries, d)
})

test_that("the reserved slot may hold any vector", {
  d <- two_part_fixture(csize = c(3, 0, 4), p1 = 1, p2 = 1, par = c(0.1, 0.5, 0.8, 0.3, 0.6, 0.9))
  expect_reserved_ignored(two_part_entries, d)
})
