# Logistic and probit random-intercept routines called through .C.

# Uneven clusters with an empty one; binomial counts, binary responses, and a
# model without fixed effects (par = sigma alone).
binary_cases <- list(
  binomial = list(csize = c(4, 1, 0, 7, 3), p = 3, trials = c(1, 5, 2, 8, 3, 6),
                  par = c(-0.4, 0.6, -0.3, 1.1)),
  binary = list(csize = c(6, 2, 9, 5), p = 1, trials = 1, par = c(0.3, 0.7)),
  no_coefficients = list(csize = c(3, 0, 5), p = 0, trials = 4, par = 0.9)
)

test_that("results agree with a dbinom reference on both rules", {
  for (case in names(binary_cases)) {
    cs <- binary_cases[[case]]
    for (link in c("logit", "probit")) {
      d <- binary_fixture(cs$csize, cs$p, cs$trials, cs$par, link = link)
      names <- if (link == "logit") logit_entries else probit_entries
      for (name in names) {
        rule <- rule_for(name, d, M = if (grepl("QMC", name)) 11 else 7)
        ref <- ref_one(link, d, rule)
        label <- paste(name, case)
        if (startsWith(name, "lik_")) {
          expect_rel(call_entry(name, d, rule), ref$loglik, 1e-12, label = label)
        } else if (startsWith(name, "grad_tot_")) {
          # The score is added to what out holds.
          before <- seq_len(d$p + 1) / 4
          expect_rel(call_entry(name, d, rule, out = before), before + ref$score, 1e-10,
                     label = label)
        } else {
          expect_rel(call_entry(name, d, rule), c(ref$G, ref$L), 1e-10, label = label)
        }
      }
    }
  }
})

test_that("a small cluster's likelihood matches integrate() over the random intercept", {
  d <- binary_fixture(csize = 5, p = 2, trials = c(2, 4, 1, 3, 5), par = c(0.2, -0.5, 1.3))
  eta <- drop(d$X %*% d$par[1:2])
  sigma <- d$par[3]
  cluster <- function(z, pr) {
    vapply(z, function(zz) prod(dbinom(d$y, d$trials, pr(eta + sigma * zz)) /
                                  choose(d$trials, d$y)), 0) * dnorm(z)
  }
  for (link in c("logit", "probit")) {
    pr <- if (link == "logit") plogis else probit_clip
    exact <- integrate(cluster, -Inf, Inf, pr = pr, rel.tol = 1e-12)$value
    name <- if (link == "logit") "lik_GH1" else "lik_GH1_probit"
    expect_equal(call_entry(name, d, gh_rule(40)), log(exact), tolerance = 1e-7, label = name)
  }
})

test_that("clusters whose integrals leave the double range give finite results", {
  # 2000 binary responses in one cluster: every node likelihood underflows.
  big <- binary_fixture(csize = c(2000, 3), p = 2, trials = 1, par = c(0.1, 0.8, 0.6))
  # All successes at a predictor near 40, where the probability rounds to 1.
  sure <- binary_fixture(csize = c(4, 3), p = 1, trials = 3, par = c(40, 1))
  sure$y <- sure$trials
  for (case in list(big, sure)) {
    for (name in c("lik_GH1", "lik_QMC1", "grad_tot_GH1", "lik_GH1_probit")) {
      rule <- rule_for(name, case, 9)
      ref <- ref_one(if (grepl("probit", name)) "probit" else "logit", case, rule)
      if (startsWith(name, "lik_")) {
        # Absolute below 1: a log-likelihood near 0 carries rounding of the sum
        # of the weight factors.
        expect_rel(call_entry(name, case, rule), ref$loglik, 1e-11, floor = 1, label = name)
      } else {
        expect_rel(call_entry(name, case, rule, out = numeric(case$p + 1)), ref$score, 1e-8,
                   floor = 1e-8, label = name)
      }
    }
  }
})

test_that("no clusters and no points give the documented values", {
  d <- binary_fixture(csize = c(3, 2), p = 2, trials = 2, par = c(0.1, -0.2, 0.5))
  expect_empty_rules(c(logit_entries, probit_entries), d)
})

test_that("the reserved slot may hold any vector", {
  d <- binary_fixture(csize = c(3, 0, 4), p = 2, trials = 3, par = c(0.1, -0.2, 0.5))
  expect_reserved_ignored(c(logit_entries, probit_entries), d)
})
