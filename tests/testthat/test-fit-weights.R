# Prior weights of the families other than the binomial ones: a row of
# weight 2 is the row twice, in the library's sums and in the fit.

weight_data <- function() {
  set.seed(11)
  K <- 40
  n <- 5
  d <- data.frame(g = factor(rep(seq_len(K), each = n)), x = runif(K * n, -1, 1),
                  z = runif(K * n))
  eta <- 0.4 + 0.5 * d$x + rnorm(K, 0, 0.6)[d$g]
  mu <- exp(eta)
  d$count <- rnbinom(nrow(d), size = 2, mu = mu)
  d$count[runif(nrow(d)) < 0.2] <- 0L
  d$pos <- pmax(d$count, 1L)
  d$gauss <- eta + rnorm(nrow(d), 0, 0.7)
  d$gamma <- rgamma(nrow(d), shape = 3, scale = mu / 3)
  d$beta <- rbeta(nrow(d), plogis(eta) * 8, (1 - plogis(eta)) * 8)
  d$w <- sample(c(1, 2), nrow(d), replace = TRUE, prob = c(0.6, 0.4))
  d$ord <- cut(eta + stats::rlogis(nrow(d)), c(-Inf, 0, 1, 2, Inf), ordered_result = TRUE)
  d
}

# Every row of `d` as often as its weight says.
duplicated_rows <- function(d) d[rep(seq_len(nrow(d)), d$w), , drop = FALSE]

weight_cases <- list(
  list(y = "count", family = "poisson"),
  list(y = "count", family = "negbin"),
  list(y = "count", family = "nbinom1"),
  list(y = "gauss", family = "gaussian"),
  list(y = "gauss", family = gaussian(link = "log"), shift = 3),
  list(y = "gamma", family = Gamma(link = "log")),
  list(y = "beta", family = "beta"),
  list(y = "count", family = "poisson", zi = ~ z),
  list(y = "count", family = "negbin", zi = ~ 1),
  list(y = "pos", family = "truncated_poisson"),
  list(y = "pos", family = "truncated_negbin"),
  list(y = "count", family = "hurdle_poisson", zi = ~ z),
  list(y = "count", family = "hurdle_negbin", zi = ~ 1),
  list(y = "ord", family = "ordinal"),
  list(y = "ord", family = "ordinal", link = "probit"))

case_label <- function(cs)
  paste(if (is.character(cs$family)) cs$family else cs$family$family,
        if (!is.null(cs$zi)) "zi", cs$link)

test_that("weights of 2 fit as duplicated rows: log-likelihood, estimates, sigma", {
  d <- weight_data()
  for (cs in weight_cases) {
    dd <- d
    if (!is.null(cs$shift)) dd[[cs$y]] <- dd[[cs$y]] + cs$shift
    form <- stats::as.formula(paste(cs$y, "~ x + (1 | g)"))
    fw <- vm_glmm(form, data = dd, family = cs$family, link = cs$link, weights = w, zi = cs$zi)
    fd <- vm_glmm(form, data = duplicated_rows(dd), family = cs$family, link = cs$link,
                  zi = cs$zi)
    lab <- case_label(cs)
    expect_lt(abs(as.numeric(logLik(fw)) - as.numeric(logLik(fd))), 1e-6, label = lab)
    expect_equal(fixef(fw), fixef(fd), tolerance = 1e-4, label = lab)
    expect_equal(attr(VarCorr(fw)$g, "stddev"), attr(VarCorr(fd)$g, "stddev"), tolerance = 1e-4,
                 label = lab)
    if (is.null(cs$link) && !identical(cs$family, "ordinal"))
      expect_equal(sigma(fw), sigma(fd), tolerance = 1e-4, label = lab)
    else expect_equal(fw$theta, fd$theta, tolerance = 1e-4, label = lab)
    expect_equal(nobs(fw), nrow(dd), label = lab)
  }
})

# The library's sums at fixed parameters: the weighted problem against the
# duplicated one, log-likelihood and every gradient entry, q = 1 and 2.
test_that("the weighted problem's value and gradient are the duplicated problem's", {
  set.seed(3)
  K <- 12
  csize <- as.integer(sample(2:6, K, replace = TRUE))
  N <- sum(csize)
  X <- cbind(1, runif(N, -1, 1))
  w <- sample(c(1, 2, 3), N, replace = TRUE)
  dup <- rep(seq_len(N), w)
  csize_dup <- as.integer(rowsum(w, rep(seq_len(K), csize))[, 1L])
  mu <- exp(0.3 + 0.4 * X[, 2])
  y_count <- as.integer(rpois(N, mu))
  # Four ordered categories: the linear predictor has no intercept.
  y_ord <- as.integer(cut(0.4 * X[, 2] + stats::rlogis(N), c(-Inf, -0.5, 0.3, 1, Inf)))
  cases <- list(
    list(model = "negbin", y = y_count, extra = log(2)),
    list(model = "gamma", y = rgamma(N, 2, scale = mu / 2), extra = log(2)),
    list(model = "beta", y = rbeta(N, 2, 3), extra = log(5)),
    list(model = "zinegbin", y = y_count, extra = log(2), X2 = cbind(1, runif(N))),
    list(model = "hurdle_poisson", y = y_count, X2 = cbind(1, runif(N))),
    list(model = "ordinal_logit", y = y_ord, categories = 4L, side = c(-0.4, log(0.8), log(0.7)),
         X = X[, 2L, drop = FALSE]),
    list(model = "ordinal_probit", y = y_ord, categories = 4L, side = c(-0.3, log(0.5), log(0.4)),
         X = X[, 2L, drop = FALSE]))
  gh <- gauss_hermite(6)
  for (cs in cases) for (q in 1:2) {
    Z <- if (q == 2L) cbind(1, X[, 2]) else NULL
    Fm <- if (q == 2L) c(0.5, 0.1, 0.3) else 0.5
    Xc <- if (is.null(cs$X)) X else cs$X
    beta <- c(0.3, 0.4)[seq_len(ncol(Xc))]
    side <- if (!is.null(cs$side)) cs$side else if (!is.null(cs$X2)) c(-1, 0.5)
    par <- c(beta, side, Fm, cs$extra)
    args <- list(cs$model, dims = q, X = Xc, y = cs$y, Z = Z)
    if (!is.null(cs$X2)) args$X2 <- cs$X2
    args$categories <- cs$categories
    pw <- do.call(vm_problem, c(args, list(csize = csize, prior_weights = w)))
    args$X <- Xc[dup, , drop = FALSE]
    args$y <- cs$y[dup]
    if (!is.null(Z)) args$Z <- Z[dup, ]
    if (!is.null(cs$X2)) args$X2 <- cs$X2[dup, ]
    pd <- do.call(vm_problem, c(args, list(csize = csize_dup)))
    ew <- vm_evaluate(pw, par, gh$nodes, gh$weights)
    ed <- vm_evaluate(pd, par, gh$nodes, gh$weights)
    lab <- paste(cs$model, "q =", q)
    expect_equal(ew$loglik, ed$loglik, tolerance = 1e-12, label = lab)
    expect_equal(ew$gradient, ed$gradient, tolerance = 1e-10, label = lab)
  }
})

test_that("bad prior weights and the fits that take none are refused by name", {
  d <- weight_data()
  bad <- d$w
  bad[7] <- -1
  expect_error(vm_glmm(count ~ x + (1 | g), data = d, family = "poisson", weights = bad),
               "weights must be finite and not negative but row 7 has -1", fixed = TRUE)
  expect_error(vm_glmm(count ~ x + (1 | g), data = d, family = "poisson", weights = w,
                       rule = "GH"),
               "available only with rule = \"AGQ\"", fixed = TRUE)
  d$h <- factor(rep(1:5, length.out = nrow(d)))
  expect_error(vm_glmm(count ~ x + (1 | g) + (1 | h), data = d, family = "poisson",
                       weights = w),
               "random-effect terms of one grouping factor", fixed = TRUE)
  X <- cbind(1, d$x)
  csize <- as.integer(table(d$g))
  expect_error(vm_problem("logit", csize = csize, X = X, y = as.integer(d$count > 0),
                          prior_weights = d$w),
               "prior_weights is given but the logit model does not use it", fixed = TRUE)
  expect_error(.Call("velmoran_prepare", "poisson", 1L, csize, X, 2L, NULL, as.integer(d$count), NULL,
                     NULL, NULL, NULL, NULL, replace(d$w, 3, -1), NULL, PACKAGE = "velmoran"),
               "weights[3] is -1 but must be finite and not negative", fixed = TRUE)
  # A row of weight 0 says nothing: it is dropped, as a proportion with 0 trials is.
  d$w[1:3] <- 0
  expect_message(f <- vm_glmm(count ~ x + (1 | g), data = d, family = "poisson", weights = w),
                 "3 rows with weights of 0 are dropped", fixed = TRUE)
  expect_equal(nobs(f), nrow(d) - 3L)
  expect_warning(simulate(f), "ignores the prior weights", fixed = TRUE)
})
