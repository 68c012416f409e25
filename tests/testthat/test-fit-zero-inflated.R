# Zero-inflated Poisson and negative binomial counts (zi = ~ z): the
# Laplace fit against glmmTMB's, the log-likelihood at fixed parameters
# against integrate(), the predictions, residuals and draws of the
# mixture, and the refusals.

zi_data <- function() {
  set.seed(3)
  K <- 60
  n <- 8
  d <- data.frame(g = factor(rep(seq_len(K), each = n)), x = rnorm(K * n), z = rnorm(K * n))
  mu <- exp(0.5 + 0.4 * d$x + rnorm(K, 0, 0.6)[d$g])
  zero <- runif(nrow(d)) < plogis(-0.8 + 0.9 * d$z)
  d$y_pois <- ifelse(zero, 0L, rpois(nrow(d), mu))
  d$y_nb <- ifelse(zero, 0L, rnbinom(nrow(d), mu = mu, size = 2))
  d
}

test_that("at points = 1 the fit is glmmTMB's Laplace fit, and its methods agree", {
  skip_if_not_installed("glmmTMB")
  d <- zi_data()
  cases <- list(list(y = "y_pois", ours = "poisson", theirs = poisson()),
                list(y = "y_nb", ours = "negbin", theirs = glmmTMB::nbinom2()))
  for (cs in cases) {
    form <- stats::as.formula(paste(cs$y, "~ x + (1 | g)"))
    f <- suppressWarnings(vm_glmm(form, data = d, family = cs$ours, zi = ~ z, points = 1))
    t <- glmmTMB::glmmTMB(form, ziformula = ~ z, data = d, family = cs$theirs)
    expect_lt(abs(as.numeric(logLik(f)) - as.numeric(logLik(t))), 1e-4, label = cs$y)
    expect_equal(unname(fixef(f)), unname(unlist(glmmTMB::fixef(t)[c("cond", "zi")])),
                 tolerance = 1e-4, label = cs$y)
    expect_equal(sigma(f), sigma(t), tolerance = 1e-4, label = cs$y)
    for (type in c("zprob", "conditional", "response"))
      expect_equal(predict(f, type = type), unname(predict(t, type = type)), tolerance = 1e-4,
                   label = paste(cs$y, type))
    expect_equal(fitted(f), unname(fitted(t)), tolerance = 1e-4, label = cs$y)
    expect_equal(residuals(f, type = "pearson"), unname(residuals(t, type = "pearson")),
                 tolerance = 1e-4, label = cs$y)
    # New data take the zero part's design from its own formula.
    expect_equal(unname(predict(f, newdata = d[1:5, ], type = "zprob")),
                 predict(f, type = "zprob")[1:5], tolerance = 1e-12)
    expect_true("zi~z" %in% rownames(confint(f)))
  }
})

# An offset in the zero part moves its predictor and nothing else: the
# hurdle's zero part is then the glm of y == 0 with that offset, the
# zero-inflated fit glmmTMB's with the same ziformula.
test_that("an offset in the zero part enters its predictor, in the fit and in predictions", {
  d <- zi_data()
  d$o <- runif(nrow(d), -1, 1)
  zero <- runif(nrow(d)) < plogis(-0.5 + 0.8 * d$z + d$o)
  d$y_h <- ifelse(zero, 0L, pmax(d$y_pois, 1L))
  f <- suppressWarnings(vm_glmm(y_h ~ x + (1 | g), data = d, family = "hurdle_poisson",
                                zi = ~ z + offset(o), points = 1))
  g <- stats::glm(I(y_h == 0) ~ z + offset(o), data = d, family = binomial)
  zi <- c("zi~(Intercept)", "zi~z")
  expect_equal(unname(fixef(f)[zi]), unname(coef(g)), tolerance = 1e-6)
  expect_equal(predict(f, type = "zprob"), unname(fitted(g)), tolerance = 1e-6)
  expect_equal(unname(predict(f, newdata = d[1:5, ], type = "zprob")), unname(fitted(g))[1:5],
               tolerance = 1e-6)
  skip_if_not_installed("glmmTMB")
  f <- suppressWarnings(vm_glmm(y_pois ~ x + (1 | g), data = d, family = "poisson",
                                zi = ~ z + offset(o), points = 1))
  t <- glmmTMB::glmmTMB(y_pois ~ x + (1 | g), ziformula = ~ z + offset(o), data = d,
                        family = poisson())
  expect_lt(abs(as.numeric(logLik(f)) - as.numeric(logLik(t))), 1e-4)
  expect_equal(unname(fixef(f)), unname(unlist(glmmTMB::fixef(t)[c("cond", "zi")])),
               tolerance = 1e-4)
  expect_equal(predict(f, type = "zprob"), unname(predict(t, type = "zprob")), tolerance = 1e-4)
})

# One cluster's integral of the mixture's density by integrate(), summed,
# against the library's log-likelihood at 40 nodes plus its constant.
test_that("the log-likelihood at fixed parameters is the integral of the mixture", {
  d <- zi_data()[1:48, ]
  X <- cbind(1, d$x)
  X2 <- cbind(1, d$z)
  beta <- c(0.4, 0.3)
  gamma <- c(-0.5, 0.7)
  sigma <- 0.7
  size <- 2.5
  csize <- as.vector(table(d$g))[1:6]
  gh <- gauss_hermite(40)
  for (model in c("zipoisson", "zinegbin")) {
    y <- if (model == "zipoisson") d$y_pois else d$y_nb
    par <- c(beta, gamma, sigma, if (model == "zinegbin") log(size))
    prob <- vm_problem(model, csize = csize, X = X, y = y, X2 = X2)
    got <- vm_evaluate(prob, par, gh$nodes, gh$weights)$loglik - sum(lgamma(y + 1))
    pz <- plogis(drop(X2 %*% gamma))
    eta <- drop(X %*% beta)
    count <- function(y, m) if (model == "zipoisson") dpois(y, m) else dnbinom(y, size = size, mu = m)
    want <- 0
    for (i in seq_along(csize)) {
      rows <- sum(csize[seq_len(i - 1L)]) + seq_len(csize[i])
      f <- function(b) vapply(b, function(bb) {
        dens <- ifelse(y[rows] == 0, pz[rows] + (1 - pz[rows]) * count(0, exp(eta[rows] + bb)),
                       (1 - pz[rows]) * count(y[rows], exp(eta[rows] + bb)))
        prod(dens) * dnorm(bb, 0, sigma)
      }, 0)
      want <- want + log(integrate(f, -10 * sigma, 10 * sigma, rel.tol = 1e-12)$value)
    }
    expect_lt(abs(got - want), 1e-6, label = model)
  }
})

test_that("draws are counts with the fit's zeros, and the refusals name what is wrong", {
  d <- zi_data()
  f <- vm_glmm(y_pois ~ x + (1 | g), data = d, family = "poisson", zi = ~ z)
  s <- simulate(f, 20, seed = 1)
  expect_true(all(unlist(s) >= 0) && all(unlist(s) == round(unlist(s))))
  # The draws' share of zeros is the fitted chance of a zero, pz + (1 - pz) e^-mu.
  p0 <- predict(f, type = "zprob")
  p0 <- mean(p0 + (1 - p0) * exp(-predict(f, type = "conditional")))
  expect_lt(abs(mean(unlist(s) == 0) - p0), 0.02)
  expect_error(residuals(f, type = "deviance"), "response and Pearson residuals only")
  expect_error(vm_glmm(y_pois ~ x + (1 | g), data = d, family = "binomial", zi = ~ z),
               "binomial family has no zero-inflated form")
  expect_error(vm_glmm(y_pois ~ x + (1 | g), data = d, family = "poisson",
                       zi = ~ z * (1 | g)), "a random intercept (1 | g) added to them",
               fixed = TRUE)
  expect_error(vm_glmm(y_pois ~ x + (1 | g), data = d, family = "poisson", zi = ~ z,
                       rule = "GH"), "rule = \"AGQ\"")
  d$h <- factor(rep_len(1:7, nrow(d)))
  expect_error(vm_glmm(y_pois ~ x + (1 | g) + (1 | h), data = d, family = "poisson", zi = ~ z),
               "terms of one grouping factor")
  d$y_pois[7] <- -1L
  expect_error(vm_glmm(y_pois ~ x + (1 | g), data = d, family = "poisson", zi = ~ z),
               "row 7")
})
