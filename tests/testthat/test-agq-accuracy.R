# The adaptive rule against references that share no code with the library
# (helper-reference.R): the log-likelihood at the default node counts, and
# the gradient against central differences of the library's own
# log-likelihood.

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

# The default node counts of the front end (10, and 7 per coordinate for two
# effects) and the accuracy they are to reach on each set.
accuracy_cases <- function() {
  one <- function(d) list(d = d, nodes = 10L, tol = 1e-6)
  two <- function(d) list(d = d, nodes = 7L, tol = 1e-4)
  c(lapply(list(cbpp_set("logit"), cbpp_set("probit"), epil_set("poisson"), epil_set("negbin"),
                sim_large_count_set(), sim_binary_set(0.3), sim_binary_set(1), sim_binary_set(3),
                sim_twopart_set()), one),
    lapply(lapply(c("logit", "probit", "poisson", "negbin"), sim_two_effect_set), two))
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

test_that("the log-likelihood at the default nodes agrees with the reference", {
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
