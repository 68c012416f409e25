# The cluster-robust covariance: per-group scores from the library
# (sandwich::estfun), the bread, and vcov(fit, type = "robust").

skip_if_not_installed("lme4")

test_that("the robust covariance is the cluster sandwich built by hand from estfun", {
  skip_if_not_installed("sandwich")
  for (fx in c("cbpp", "counts")) {
    fit <- suppressWarnings(eco_pair(fx)$vm)
    S <- sandwich::estfun(fit)
    V <- vcov(fit, full = TRUE)
    expect_identical(dim(S), c(nlevels(eco_pair(fx)$data[[if (fx == "cbpp") "herd" else "g"]]),
                               length(fit$theta)))
    # the scores sum to the gradient, 0 at the optimum
    expect_lt(max(abs(colSums(S))), 1e-3)
    hand <- V %*% crossprod(S) %*% V
    expect_equal(unname(sandwich::sandwich(fit)), unname(hand), tolerance = 1e-10)
    b <- names(fixef(fit))
    expect_equal(vcov(fit, type = "robust"), hand[b, b], tolerance = 1e-10)
    # a correctly specified model: the outer product of the scores estimates
    # the information, so robust and model-based standard errors are close
    ratio <- sqrt(diag(vcov(fit, type = "robust")) / diag(vcov(fit)))
    expect_true(all(ratio > 0.6 & ratio < 1.6))
  }
})

test_that("a group's score is the derivative of that group's log-likelihood", {
  skip_if_not_installed("sandwich")
  pair <- eco_pair("cbpp")
  # One fixed rule for both fits: at a tolerance the rest's clusters would
  # get rungs of their own allocation, not the full fit's, and their
  # difference would enter herd 3's share.
  fit <- velmoran::vm_glmm(formula(pair$vm), data = pair$data, family = "binomial",
                           points = 20)
  S <- sandwich::estfun(fit)
  # herd 3's log-likelihood: the full one less that of the other herds,
  # each evaluated by the fit's rule with every parameter held
  rest <- pair$data[pair$data$herd != "3", ]
  rest$herd <- droplevels(rest$herd)
  fit_rest <- velmoran::vm_glmm(formula(fit), data = rest, family = "binomial", points = 20)
  ll3 <- function(th) {
    velmoran:::refit_at(fit, fixed = th)$loglik - velmoran:::refit_at(fit_rest, fixed = th)$loglik
  }
  h <- 1e-5
  g <- vapply(seq_along(fit$theta), function(j) {
    e <- replace(numeric(length(fit$theta)), j, h)
    (ll3(fit$theta + e) - ll3(fit$theta - e)) / (2 * h)
  }, 0)
  expect_equal(unname(S["3", ]), g, tolerance = 1e-5)
})

test_that("a singular fit's robust covariance holds the boundary parameter known", {
  d <- data.frame(g = factor(rep(1:8, each = 6)), x = rep(seq(-1, 1, length.out = 6), 8))
  d$y <- rep(c(0, 1, 0, 1, 1, 0), 8)
  fit <- suppressWarnings(velmoran::vm_glmm(y ~ x + (1 | g), data = d))
  R <- vcov(fit, type = "robust", full = TRUE)
  expect_true(all(is.na(R["log_sd", ])))
  expect_true(all(is.finite(vcov(fit, type = "robust"))))
})
