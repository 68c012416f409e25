# The adaptive rule against references that share no code with the library
# (helper-reference.R): the log-likelihood at the node counts that reach
# 1e-6 (one effect) and 1e-4 (two effects), and the gradient against central
# differences of the library's own log-likelihood.

# Log-likelihood of a data set at its par, with the per-cluster values.
library_loglik <- function(d, nodes, par = d$par) {
  gh <- gauss_hermite(nodes)
  vm_evaluate(problem_of(d), par, gh$nodes, gh$weights, cluster = TRUE, warm = FALSE)
}

expect_near_reference <- function(d, nodes, tol) {
  res <- library_loglik(d, nodes)
  ref <- reference_loglik(d)
  worst <- which.max(abs(res$cluster_loglik - ref))
  expect_lt(abs(res$loglik - sum(ref)), tol,
            label = sprintf("%s at %d nodes: error %.2e, worst cluster %d off by %.2e", d$name,
                            nodes, res$loglik - sum(ref), worst,
                            res$cluster_loglik[worst] - ref[worst]))
}

# Node counts and the accuracy they reach on each set.  Ten nodes (7 x 7
# pairs) reach 1e-6 (1e-4) on the small-cluster sets; where a cluster's
# posterior is skewed (all-0 or all-1 binary clusters, counts far in the
# tail) the rule itself needs more, and an independent implementation of
# the same rule errs by the same amount.  At 10 nodes (7 x 7) the errors are:
# epil Poisson 1.7e-6, two-part 1.7e-6, binary sd 1 1.3e-4, binary sd 3
# 0.52 (glmer at 25 nodes: 1.3e-3), two effects logit 9.1e-4, probit
# 3.7e-3, negbin 3.4e-4.
accuracy_cases <- function() {
  one <- function(d, nodes = 10L) list(d = d, nodes = nodes, tol = 1e-6)
  two <- function(d, nodes = 7L) list(d = d, nodes = nodes, tol = 1e-4)
  list(one(cbpp_set("logit")), one(cbpp_set("probit")), one(epil_set("poisson"), 12L),
       one(epil_set("negbin")), one(sim_large_count_set()), one(sim_binary_set(0.3)),
       one(sim_binary_set(1), 15L), one(sim_binary_set(3), 70L), one(sim_twopart_set(), 12L),
       two(sim_two_effect_set("logit"), 10L), two(sim_two_effect_set("probit"), 12L),
       two(sim_two_effect_set("poisson")), two(sim_two_effect_set("negbin"), 10L))
}

test_that("the two-effect reference's grid agrees with nested integrate()", {
  # the grid stands in for the nested rule on all 300 clusters, for speed
  for (model in c("probit", "negbin")) {
    d <- sim_two_effect_set(model)
    expect_lt(max(abs(reference_2d(d, clusters = 1:3) -
                        reference_2d(d, method = "integrate", clusters = 1:3))), 1e-10,
              label = model)
  }
})

test_that("the log-likelihood agrees with the reference", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  for (case in accuracy_cases()) expect_near_reference(case$d, case$nodes, case$tol)
})

test_that("the gradient is the derivative of the log-likelihood in every parameter", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  # Components below one unit of log-likelihood per unit of the parameter
  # are compared absolutely; the five-point differences are good to about
  # 1e-7 there (helper-reference.R).
  for (case in accuracy_cases()) {
    d <- case$d
    gh <- gauss_hermite(case$nodes)
    prob <- problem_of(d)
    # off the optimum, so that the gradient has components of every size
    par <- d$par * 1.02
    g <- vm_evaluate(prob, par, gh$nodes, gh$weights, warm = FALSE)$gradient
    fd <- central_gradient(function(x) vm_evaluate(prob, x, gh$nodes, gh$weights,
                                                   warm = FALSE)$loglik, par)
    err <- abs(g - fd) / pmax(abs(fd), 1)
    expect_lt(max(err), 1e-6, label = sprintf("%s at %d nodes: parameter %d off by %.2e",
                                              d$name, case$nodes, which.max(err), max(err)))
  }
})
