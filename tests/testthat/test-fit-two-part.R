# The two-part model for semicontinuous responses: recovery of simulated
# parameters, and the log-likelihood on the response's own scale.

simulate_two_part <- function(K, n, sd_occ, sd_amt, rho, sigma, seed) {
  set.seed(seed)
  g <- rep(seq_len(K), each = n)
  x <- rnorm(K * n)
  w <- rbinom(K * n, 1, 0.5)
  z1 <- rnorm(K)
  z2 <- rho * z1 + sqrt(1 - rho^2) * rnorm(K)
  b <- sd_occ * z1[g]
  a <- sd_amt * z2[g]
  pos <- rbinom(K * n, 1, plogis(-0.2 + 0.7 * x + b))
  y <- ifelse(pos == 1, exp(1 + 0.4 * x - 0.3 * w + a + rnorm(K * n, sd = sigma)), 0)
  data.frame(y, x, w, g = factor(g))
}

test_that("a fit recovers the simulated parameters within two standard errors", {
  d <- simulate_two_part(150, 8, sd_occ = 0.8, sd_amt = 0.6, rho = 0.5, sigma = 0.5, seed = 42)
  fit <- vm_twopart(y ~ x + (1 | g), amount = ~ x + w, data = d)
  expect_true(fit$converged)
  truth <- c(-0.2, 0.7, 1, 0.4, -0.3, 0.8, 0.6, 0.5, 0.5)
  vc <- fit$varcorr
  est <- c(fixef(fit), vc$sd, vc$corr, vc$sigma)
  expect_named(fixef(fit), c("occurrence:(Intercept)", "occurrence:x", "amount:(Intercept)",
                             "amount:x", "amount:w"))
  # standard errors of the natural parameters by the delta method
  th <- fit$theta
  nat <- function(t) {
    r <- t[6:9]
    sd2 <- sqrt(r[2]^2 + exp(2 * r[3]))
    c(exp(r[1]), sd2, r[2] / sd2, exp(r[4]))
  }
  J <- t(vapply(1:4, function(k) vapply(seq_along(th), function(j) {
    e <- replace(numeric(9), j, 1e-6)
    (nat(th + e)[k] - nat(th - e)[k]) / 2e-6
  }, 0), numeric(9)))
  se <- sqrt(c(diag(vcov(fit)), diag(J %*% fit$vcov_theta %*% t(J))))
  expect_true(all(abs(est - truth) < 2 * se))
  expect_equal(predict(fit, newdata = d[1:3, ], part = "amount", re.form = NA),
               1 * est[[3]] + d$x[1:3] * est[[4]] + d$w[1:3] * est[[5]], ignore_attr = TRUE)
  expect_output(print(summary(fit)), "Amount part")
})

test_that("logLik is that of the response itself, Jacobian and normal constants included", {
  # Independent parts: the two-part likelihood is then the product of a
  # logistic random-intercept likelihood and a normal one for the log
  # amounts, times the Jacobian 1/y of the log. Fitted separately by lme4
  # (adaptive quadrature; ML, not REML), their sum can only be below the
  # two-part maximum, which has one more parameter (the correlation).
  skip_if_not_installed("lme4")
  d <- simulate_two_part(80, 6, sd_occ = 0.7, sd_amt = 0.5, rho = 0, sigma = 0.6, seed = 9)
  fit <- vm_twopart(y ~ x + (1 | g), amount = ~ x + w, data = d)
  d$occ <- as.integer(d$y > 0)
  occ <- lme4::glmer(occ ~ x + (1 | g), data = d, family = binomial, nAGQ = 25)
  amt <- lme4::lmer(log(y) ~ x + w + (1 | g), data = d[d$y > 0, ], REML = FALSE)
  separate <- as.numeric(logLik(occ)) + as.numeric(logLik(amt)) - sum(log(d$y[d$y > 0]))
  gain <- as.numeric(logLik(fit)) - separate
  expect_gt(gain, -1e-3)
  expect_lt(gain, 3)
  # on the wrong scale the same data fit far worse, comparably measured
  ident <- vm_twopart(y ~ x + (1 | g), amount = ~ x + w, data = d, scale = "identity")
  expect_gt(as.numeric(logLik(fit) - logLik(ident)), 50)
  expect_identical(attr(logLik(fit), "df"), 9L)
})

test_that("bad two-part input is refused", {
  d <- simulate_two_part(10, 4, 0.5, 0.5, 0, 0.5, seed = 1)
  neg <- d
  neg$y[3] <- -2
  cases <- list(
    list(quote(vm_twopart(y ~ x + (1 | g), data = neg)),
         "finite and not below 0 \\(or give occurrence\\); row 3 has -2"),
    list(quote(vm_twopart(y ~ x + (1 | g), data = transform(d, y = y + 1))),
         "needs zeros and at least two positive values"),
    list(quote(vm_twopart(y ~ x + (1 + x | g), data = d)),
         "one random intercept per part, \\(1 \\| g\\), not \\(1 \\+ x \\| g\\)"),
    list(quote(vm_twopart(y ~ x + (1 | g), amount = y ~ x, data = d)),
         "amount must be a one-sided formula"),
    list(quote(vm_twopart(y ~ x + (1 | g), data = d, scale = "logit")), "should be one of"),
    list(quote(vm_twopart(y ~ x + (1 | g), data = d, points = -3)), "points is -3")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("a separate occurrence indicator lets amounts be 0 or negative", {
  set.seed(21)
  K <- 60
  n <- 6
  g <- rep(seq_len(K), each = n)
  x <- rnorm(K * n)
  b <- rnorm(K, sd = 0.6)[g]
  a <- 0.5 * b + rnorm(K, sd = 0.4)[g]
  occ <- rbinom(K * n, 1, plogis(0.4 + 0.5 * x + b)) == 1
  amt <- round(0.3 + 0.8 * x + a + rnorm(K * n, sd = 0.7), 1)
  d <- data.frame(y = ifelse(occ, amt, 0), x, g, occ)
  expect_true(any(d$y[d$occ] == 0) && any(d$y[d$occ] < 0))
  fit <- vm_twopart(y ~ x + (1 | g), occurrence = ~ occ, data = d, scale = "identity")
  expect_true(fit$converged)
  expect_identical(fit$ybin == 1L, d$occ)
  by_name <- vm_twopart(y ~ x + (1 | g), occurrence = "occ", data = d, scale = "identity")
  expect_identical(by_name$theta, fit$theta)
  # on the identity scale a shift of every amount moves only the amount
  # intercept; an amount of 0 read as "no occurrence" would break this
  shifted <- vm_twopart(y ~ x + (1 | g), occurrence = ~ occ, data = transform(d, y = y + 5),
                        scale = "identity")
  expect_equal(as.numeric(logLik(shifted)), as.numeric(logLik(fit)), tolerance = 1e-8)
  expect_equal(shifted$theta[["amount:(Intercept)"]], fit$theta[["amount:(Intercept)"]] + 5,
               tolerance = 1e-5)
  cases <- list(
    list(quote(vm_twopart(y ~ x + (1 | g), occurrence = ~ occ, data = d)),
         "on the log scale an amount must be above 0; row [0-9]+ has"),
    list(quote(vm_twopart(y ~ x + (1 | g), occurrence = ~ x, data = d, scale = "identity")),
         "occurrence: ~x must be logical or 0/1; row 1 has"),
    list(quote(vm_twopart(y ~ x + (1 | g), occurrence = y ~ occ, data = d)),
         "occurrence must be a one-sided formula"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})
