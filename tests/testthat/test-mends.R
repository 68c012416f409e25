# Inputs at the edge of the existing routines' models, called through .C:
# the negative binomial at a large size, integration points outside their
# range, and the two-part model where an effect vanishes.

test_that("the negative binomial agrees with dnbinom at every size", {
  # Poisson counts: the negative binomial tends to their likelihood, and the
  # direct formula had lost all its digits by log theta = 35.  dnbinom
  # itself is exact enough at small sizes and once the counts are below
  # 1e-10 times the size; in between (log theta near 20) its own rounding
  # shows at 2e-8, so those sizes are left to the native tests.
  base <- count_fixture(csize = c(5, 0, 2, 8, 1), p = 2, par = c(0.8, -0.4, 0.7))
  for (log_theta in c(3, 8, 35, 50)) {
    d <- within(base, par <- c(par, log_theta))
    for (name in nb_entries) {
      rule <- rule_for(name, d, M = 11)
      ref <- ref_one("nb", d, rule)
      label <- paste(name, "at log theta", log_theta)
      if (startsWith(name, "lik_")) {
        expect_rel(call_entry(name, d, rule), ref$loglik, 1e-12, label = label)
      } else {
        expect_rel(call_entry(name, d, rule), c(ref$G, ref$L), 1e-10, label = label)
      }
    }
  }
  d <- within(base, par <- c(par, 50))
  expect_rel(call_entry("lik_nb_GH1", d, gh_rule(11)),
             call_entry("lik_pois_GH1", base, gh_rule(11)), 1e-13)
})

test_that("a point outside its range makes the cluster NaN wherever it stands", {
  binary <- binary_fixture(c(4, 3, 5), p = 2, trials = 1, par = c(-0.2, 0.5, 0.9))
  counts <- count_fixture(c(4, 3, 5), p = 2, par = c(0.3, 0.2, 0.6))
  cases <- list(
    lik_QMC1 = binary, lik_GH1_probit = binary, lik_pois_QMC1 = counts,
    lik_nb_QMC1 = within(counts, par <- c(par, log(2))),
    lik_QMC2 = two_effect_fixture(c(4, 3, 5), p = 1, par = c(0.2, 0.8, -0.3, 0.6)),
    lik_tp_GH1 = two_part_fixture(c(4, 3, 5), p1 = 1, p2 = 1, par = c(0.5, 1, 0.8, 0.5, 0.6, 0.7)))
  for (name in names(cases)) {
    d <- cases[[name]]
    for (point in c(1, 5)) {
      rule <- rule_for(name, d, M = 5)
      # Point `point` of cluster 2 (QMC), or node `point` (GH, every cluster).
      if (rule$kind == "GH") {
        rule$nodes[point] <- 2
      } else if (grepl("2$", name)) {
        rule$U[point + rule$M] <- 1.5
      } else {
        rule$U[2 + d$K * (point - 1)] <- 1.5
      }
      expect_true(is.nan(call_entry(name, d, rule)), label = paste(name, "point", point))
    }
  }
})

test_that("the two-part model is finite and continuous where an effect vanishes", {
  d <- two_part_fixture(csize = c(5, 3, 6, 4), p1 = 2, p2 = 1,
                        par = c(0.4, -0.3, 0.9, 0.8, 0.35, 0.6, 0.7))
  rule <- gh_rule(20)
  with_factor <- function(R) within(d, par[4:6] <- R)
  lik <- function(R) call_entry("lik_tp_GH1", with_factor(R), rule)

  # Without the occurrence effect and the correlation the model separates
  # into a logistic GLM and a normal random-intercept model for the amounts.
  s2 <- d$par[7]^2
  v <- 0.6^2
  eta1 <- drop(d$X1 %*% d$par[1:2])
  resid <- d$ycont - drop(d$X2 %*% d$par[3])
  separated <- sum(dbinom(d$ybin, 1, plogis(eta1), log = TRUE))
  for (t in cluster_rows(d)) {
    occ <- t[d$ybin[t] == 1]
    m <- length(occ)
    if (m > 0) {
      V <- s2 * diag(m) + v * matrix(1, m, m)
      separated <- separated + mvtnorm::dmvnorm(resid[occ], numeric(m), V, log = TRUE) +
        m / 2 * log(2 * pi)
    }
  }
  expect_equal(lik(c(0, 0, 0.6)), separated, tolerance = 1e-12)

  # With the correlation, R11 -> 0 approaches the value at 0 linearly.
  at_zero <- lik(c(0, 0.35, 0.6))
  expect_true(is.finite(at_zero))
  expect_equal(lik(c(1e-300, 0.35, 0.6)), at_zero, tolerance = 1e-13)
  expect_lt(abs(lik(c(1e-9, 0.35, 0.6)) - at_zero), 1e-7)

  # R22 = 0: the amount effect is R21 / R11 times the occurrence effect;
  # integrated over the same nodes by hand.
  z <- qnorm((rule$nodes + 1) / 2)
  deterministic <- 0
  for (t in cluster_rows(d)) {
    occ <- t[d$ybin[t] == 1]
    ll <- vapply(z, function(zk) {
      sum(dbinom(d$ybin[t], 1, plogis(eta1[t] + 0.8 * zk), log = TRUE)) +
        sum(dnorm(resid[occ], 0.35 * zk, sqrt(s2), log = TRUE)) + length(occ) / 2 * log(2 * pi)
    }, 0)
    deterministic <- deterministic + combine_points(ll, log(rule$weights / 2))$logL
  }
  expect_equal(lik(c(0.8, 0.35, 0)), deterministic, tolerance = 1e-12)
  expect_equal(lik(c(0.8, 0.35, 1e-9)), deterministic, tolerance = 1e-12)

  for (R in list(c(0, 0.35, 0.6), c(0.8, 0.35, 0), c(0, 0.35, 0))) {
    expect_true(all(is.finite(call_entry("grad_tp_GH1", with_factor(R), rule))),
                label = paste("scores at R =", toString(R)))
  }
})
