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

test_that("vcovCL sums the scores within clusters of whole groups", {
  skip_if_not_installed("sandwich")
  fit <- eco_pair("cbpp")$vm
  S <- sandwich::estfun(fit)
  V <- vcov(fit, full = TRUE)
  # the default clusters are the herds; herds paired into 8 regions (herd
  # 15 alone) sum their scores, with sandwich's G / (G - 1)
  region <- (as.integer(rownames(S)) + 1L) %/% 2L
  for (cl in list(NULL, region)) {
    Sc <- if (is.null(cl)) S else rowsum(S, cl)
    G <- nrow(Sc)
    expect_equal(unname(sandwich::vcovCL(fit, cluster = cl)),
                 unname(G / (G - 1) * V %*% crossprod(Sc) %*% V), tolerance = 1e-8)
  }
  expect_error(sandwich::vcovHC(fit), "use sandwich::sandwich\\(\\) or sandwich::vcovCL")
})

test_that("crossed fits refuse robust covariances and say why; nested fits sum over top groups", {
  skip_if_not_installed("sandwich")
  d <- crossed_slope_counts(400L, seed = 9)
  d$s <- factor((as.integer(d$a) - 1L) %/% 4L)
  crossed <- vm_glmm(y ~ x + (1 | a) + (1 | b), data = d, family = "poisson")
  calls <- list(sandwich::estfun, sandwich::bread, sandwich::sandwich, sandwich::vcovCL,
                sandwich::vcovHC, function(m) vcov(m, type = "robust"))
  for (call in calls)
    expect_error(call(crossed), "crossed grouping factors .*does not split into independent")
  expect_equal(vcov(crossed, full = TRUE)[1:2, 1:2], vcov(crossed))

  # The nested fit's units are the schools: each one's score, summing to the
  # fit's gradient, and the sandwich over them.
  for (f in list(y ~ x + (1 | s/a), y ~ x + (1 + x | s) + (1 | s:a))) {
    nested <- vm_glmm(f, data = d, family = "poisson")
    S <- sandwich::estfun(nested)
    expect_identical(dimnames(S), list(levels(d$s), names(nested$theta)))
    expect_equal(unname(colSums(S)), unname(nested$gradient), tolerance = 1e-8)
    V <- vcov(nested, full = TRUE)
    hand <- V %*% crossprod(S) %*% V
    expect_equal(unname(sandwich::sandwich(nested)), unname(hand), tolerance = 1e-10)
    b <- names(fixef(nested))
    expect_equal(unname(vcov(nested, type = "robust")), unname(hand[b, b]), tolerance = 1e-10)
    G <- nlevels(d$s)
    expect_equal(unname(sandwich::vcovCL(nested)), unname(G / (G - 1) * hand),
                 tolerance = 1e-8)
    expect_error(sandwich::vcovHC(nested), "use sandwich::sandwich\\(\\) or sandwich::vcovCL")
  }
  # The rows are named by school whatever the order of its levels.
  r <- transform(d, s = factor(s, levels = rev(levels(s))))
  again <- sandwich::estfun(vm_glmm(y ~ x + (1 | s/a), data = r, family = "poisson"))
  first <- sandwich::estfun(vm_glmm(y ~ x + (1 | s/a), data = d, family = "poisson"))
  expect_equal(again[rownames(first), ], first, tolerance = 1e-6)
})
