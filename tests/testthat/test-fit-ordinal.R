# Ordered responses with cumulative logit and probit links: the
# log-likelihood at fixed parameters against integrate(), the exact
# gradient against central differences, the Laplace fit against
# ordinal::clmm, the default fit against a 40-node one, the methods and the
# refusals.

ordinal_data <- function(link, K = 60, n = 8, seed = 5) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(seq_len(K), each = n)), x = rnorm(K * n))
  eta <- 0.7 * d$x + rnorm(K, 0, 0.9)[d$g]
  noise <- if (link == "logit") rlogis(K * n) else rnorm(K * n)
  d$y <- factor(findInterval(eta + noise, c(-1.2, 0, 0.9)) + 1L, levels = 1:4,
                labels = c("none", "mild", "marked", "severe"), ordered = TRUE)
  d
}

# log(F(u) - F(l)) from R's distribution functions on the log scale, taken
# in the tail where both ends lie on the same side; u = Inf and l = -Inf
# are the open ends.
log_interval_ref <- function(link, l, u) {
  cdf <- if (link == "logit") plogis else pnorm
  right <- l + u > 0
  a <- ifelse(right, cdf(l, lower.tail = FALSE, log.p = TRUE), cdf(u, log.p = TRUE))
  b <- ifelse(right, cdf(u, lower.tail = FALSE, log.p = TRUE), cdf(l, log.p = TRUE))
  a + log(-expm1(b - a))
}

test_that("the log-likelihood at fixed parameters is the integral over each cluster", {
  for (link in c("logit", "probit")) {
    d <- ordinal_data(link)[1:48, ]
    # One cluster pushed far into the top categories, where the bottom ones
    # are tail areas of 1e-6 and below.
    off <- ifelse(d$g == "6", 6, 0)
    y <- as.integer(d$y)
    y[d$g == "6"] <- c(1L, 2L, 4L, 4L, 3L, 4L, 4L, 1L)
    beta <- 0.6
    theta <- c(-1, 0.1, 1.2)
    sigma <- 0.8
    csize <- rep(8L, 6L)
    par <- c(beta, theta[1L], log(diff(theta)), sigma)
    prob <- vm_problem(paste0("ordinal_", link), csize = csize, X = cbind(d$x), y = y,
                       offset = off, categories = 4L)
    gh <- gauss_hermite(40)
    got <- vm_evaluate(prob, par, gh$nodes, gh$weights)$loglik
    ends <- c(-Inf, theta, Inf)
    want <- 0
    for (i in seq_along(csize)) {
      rows <- (i - 1L) * 8L + seq_len(8L)
      eta <- beta * d$x[rows] + off[rows]
      f <- function(b) vapply(b, function(bb) {
        exp(sum(log_interval_ref(link, ends[y[rows]] - eta - bb, ends[y[rows] + 1L] - eta - bb))) *
          dnorm(bb, 0, sigma)
      }, 0)
      # abs.tol = 0: the far cluster's integral is below any absolute tolerance.
      want <- want + log(integrate(f, -10 * sigma, 10 * sigma, rel.tol = 1e-12, abs.tol = 0)$value)
    }
    expect_lt(abs(got - want), 1e-6, label = link)
  }
})

test_that("the gradient is the derivative of the log-likelihood, one and two effects", {
  central <- function(f, par, j, h = 1e-5) {
    e <- numeric(length(par))
    e[j] <- h
    (f(par + e) - f(par - e)) / (2 * h)
  }
  gh <- gauss_hermite(12)
  for (link in c("logit", "probit")) {
    d <- ordinal_data(link, K = 20)
    y <- as.integer(d$y)
    for (q in 1:2) {
      Z <- if (q == 2L) cbind(1, d$x)
      factor <- if (q == 1L) 0.9 else c(0.9, 0.3, 0.5)
      par <- c(0.6, -1, log(c(1.1, 0.9)), factor)
      prob <- vm_problem(paste0("ordinal_", link), dims = q, csize = rep(8L, 20L),
                         X = cbind(d$x), y = y, Z = Z, categories = 4L)
      f <- function(p) vm_evaluate(prob, p, gh$nodes, gh$weights)$loglik
      g <- vm_evaluate(prob, par, gh$nodes, gh$weights)$gradient
      num <- vapply(seq_along(par), function(j) central(f, par, j), 0)
      expect_lt(max(abs(g - num) / pmax(1, abs(num))), 1e-6, label = paste(link, q))
    }
  }
})

fit_thresholds_of <- function(f) summary(f)$thresholds[, "Estimate"]

# The entry point's former input, a design marking each row's upper
# threshold, gives the bits of the prepared problem, which has none: the
# thresholds' coefficients come from the categories alone.
test_that("the thresholds need no side design: the entry point given one has the same bits", {
  d <- ordinal_data("probit", K = 12)
  y <- as.integer(d$y)
  N <- length(y)
  X2 <- matrix(0, N, 3L)
  X2[cbind(which(y < 4L), y[y < 4L])] <- 1
  gh <- gauss_hermite(7)
  par <- c(0.6, -1, log(c(1.1, 0.9)), 0.8)
  csize <- as.vector(table(d$g))
  K <- length(csize)
  for (model in c("ordinal_logit", "ordinal_probit")) {
    # .C passes every array: the effect as a slope on a column of ones.
    ones <- rep(1, N)
    prob <- vm_problem(model, csize = csize, X = cbind(d$x), y = y, Z = ones, categories = 4L)
    got <- vm_evaluate(prob, par, gh$nodes, gh$weights, cluster = TRUE, warm = FALSE)
    ref <- .C("agq_eval", model, 1L, par, 1L, cbind(d$x), ones, y, 0, 0L, numeric(N), X2, 3L,
              as.integer(N), csize, K, gh$nodes, gh$weights, length(gh$nodes), 0L, c(1e-10, 50),
              modes = rep(NaN, K), loglik = 0, grad = double(length(par)),
              cluster_loglik = double(K), cluster_score = double(K * length(par)),
              cluster_re = double(2 * K), info = double(2), NAOK = TRUE, PACKAGE = "velmoran")
    expect_identical(got$loglik, ref$loglik, label = model)
    expect_identical(got$gradient, ref$grad, label = model)
    expect_identical(got$cluster_loglik, ref$cluster_loglik, label = model)
  }
})

test_that("at points = 1 the fit is clmm's Laplace fit, for both links", {
  skip_if_not_installed("ordinal")
  for (link in c("logit", "probit")) {
    d <- ordinal_data(link)
    f <- suppressWarnings(vm_glmm(y ~ x + (1 | g), data = d, family = "ordinal", link = link,
                                  points = 1))
    # clmm at its default gradTol stops 2e-4 short of its maximum here; at
    # 1e-8 it reaches it (within 2e-8 of ours), warning along the way that
    # its inner updates of the effects stopped early.
    m <- suppressWarnings(ordinal::clmm(y ~ x + (1 | g), data = d, link = link, nAGQ = 1,
                                        control = ordinal::clmm.control(gradTol = 1e-8)))
    expect_lt(abs(as.numeric(logLik(f)) - as.numeric(logLik(m))), 1e-4, label = link)
    expect_equal(c(fit_thresholds_of(f), fixef(f)), coef(m), tolerance = 1e-3, label = link)
    expect_equal(attr(VarCorr(f)$g, "stddev")[[1L]], attr(ordinal::VarCorr(m)$g, "stddev")[[1L]],
                 tolerance = 1e-3, label = link)
  }
})

test_that("the default fit reaches the 40-node maximum", {
  for (link in c("logit", "probit")) {
    d <- ordinal_data(link, K = 80)
    f <- vm_glmm(y ~ x + (1 | g), data = d, family = "ordinal", link = link)
    r <- vm_glmm(y ~ x + (1 | g), data = d, family = "ordinal", link = link, points = 40)
    expect_lt(abs(as.numeric(logLik(f)) - as.numeric(logLik(r))), 1e-4, label = link)
    expect_equal(fit_thresholds_of(f), fit_thresholds_of(r), tolerance = 1e-4, label = link)
    expect_equal(fixef(f), fixef(r), tolerance = 1e-4, label = link)
  }
})

test_that("two categories are the binary model, its intercept the threshold's negative", {
  set.seed(2)
  d <- data.frame(g = factor(rep(1:50, each = 8)), x = rnorm(400))
  d$b <- rbinom(400, 1, plogis(0.3 + 0.7 * d$x + rnorm(50, 0, 0.9)[d$g]))
  d$y <- factor(d$b, levels = 0:1, ordered = TRUE)
  for (link in c("logit", "probit")) {
    f <- vm_glmm(y ~ x + (1 | g), data = d, family = "ordinal", link = link)
    b <- vm_glmm(b ~ x + (1 | g), data = d, family = "binomial", link = link)
    expect_equal(as.numeric(logLik(f)), as.numeric(logLik(b)), tolerance = 1e-9, label = link)
    expect_equal(unname(fit_thresholds_of(f)), -unname(fixef(b)[1L]), tolerance = 1e-5,
                 label = link)
    expect_equal(fixef(f)[["x"]], fixef(b)[["x"]], tolerance = 1e-5, label = link)
  }
})

test_that("predictions, draws and intervals of an ordinal fit", {
  d <- ordinal_data("logit")
  f <- vm_glmm(y ~ x + (1 | g), data = d, family = "ordinal")
  th <- fit_thresholds_of(f)
  expect_named(th, c("none|mild", "mild|marked", "marked|severe"))
  P <- predict(f, type = "prob")
  expect_equal(dim(P), c(nrow(d), 4L))
  expect_equal(colnames(P), levels(d$y))
  expect_equal(rowSums(P), rep(1, nrow(d)), tolerance = 1e-12)
  # fitted(): each row's chance of its own category, conditional on the modes.
  expect_equal(fitted(f), P[cbind(seq_len(nrow(d)), as.integer(d$y))], tolerance = 1e-12)
  # re.form = NA: the chances at effects of 0, from the thresholds and x alone.
  P0 <- predict(f, type = "prob", re.form = NA)
  eta <- fixef(f)[["x"]] * d$x
  cum <- plogis(outer(-eta, th, "+"))
  expect_equal(unname(P0), unname(cbind(cum, 1) - cbind(0, cum)), tolerance = 1e-12)
  expect_equal(unname(predict(f, newdata = d[1:5, ], type = "prob")), unname(P[1:5, ]),
               tolerance = 1e-12)
  expect_equal(predict(f, type = "link", re.form = NA), eta, tolerance = 1e-12)
  s <- simulate(f, nsim = 2, seed = 1)
  expect_true(is.ordered(s$sim_1))
  expect_equal(levels(s$sim_1), levels(d$y))
  # Wald intervals of the thresholds on their own scale: estimate +- 1.96 SE.
  ci <- confint(f, parm = names(th), method = "Wald")
  se <- summary(f)$thresholds[, "Std. Error"]
  expect_equal(unname(ci[, 2L]), unname(th + qnorm(0.975) * se), tolerance = 1e-6)
  pr <- confint(f, parm = "mild|marked", method = "profile")
  expect_true(pr[1L] < th[[2L]] && th[[2L]] < pr[2L])
  expect_error(residuals(f), "no deviance residuals")
})

test_that("a response that is not an ordered factor, and other misuse, are refused", {
  d <- ordinal_data("logit")
  d$u <- factor(as.character(d$y))
  d$n <- as.integer(d$y)
  expect_error(vm_glmm(u ~ x + (1 | g), data = d, family = "ordinal"),
               "response u of an ordinal model must be an ordered factor .*row 1 has")
  expect_error(vm_glmm(n ~ x + (1 | g), data = d, family = "ordinal"),
               "response n .*ordered factor but is of class integer; row 1 has")
  expect_error(vm_glmm(y ~ x + (1 | g), data = d, family = "ordinal", rule = "GH"),
               "rule = \"AGQ\"")
  expect_error(vm_glmm(y ~ x + (1 | g), data = d, family = "ordinal", link = "cloglog"),
               "link is \"cloglog\"")
  # The thresholds' coefficients follow from each row's category: a prepared
  # problem takes the number of categories and no design for them.
  y <- as.integer(d$y)
  args <- list("ordinal_logit", csize = as.vector(table(d$g)), X = cbind(d$x), y = y)
  cases <- list(list(list(), "needs categories"),
                list(list(categories = 4L, X2 = matrix(0, length(y), 3L)),
                     "X2 is given but the ordinal_logit model does not use it"),
                list(list(categories = 1L), "categories is 1 but must be one whole number of"))
  for (cs in cases)
    expect_error(do.call(vm_problem, c(args, cs[[1]])), cs[[2]], label = cs[[2]])
  expect_error(vm_problem("poisson", csize = 4L, X = cbind(rep(1, 4)), y = 1:4, categories = 3L),
               "categories is given but the poisson model does not use it")
})
