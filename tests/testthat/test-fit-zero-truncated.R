# Zero-truncated Poisson and negative binomial counts: the Laplace fit
# against glmmTMB's, the mean and variance of the truncated response
# against their sums over the support, draws and the response check.

truncated_data <- function() {
  set.seed(7)
  K <- 60
  n <- 8
  d <- data.frame(g = factor(rep(seq_len(K), each = n)), x = rnorm(K * n))
  mu <- exp(0.2 + 0.5 * d$x + rnorm(K, 0, 0.6)[d$g])
  positive <- function(draw) {
    y <- draw()
    while (any(y == 0)) y[y == 0] <- draw()[y == 0]
    y
  }
  d$y_pois <- positive(function() rpois(nrow(d), mu))
  d$y_nb <- positive(function() rnbinom(nrow(d), mu = mu, size = 2))
  d
}

test_that("at points = 1 the fit is glmmTMB's Laplace fit", {
  skip_if_not_installed("glmmTMB")
  d <- truncated_data()
  cases <- list(list(y = "y_pois", ours = "truncated_poisson", theirs = glmmTMB::truncated_poisson()),
                list(y = "y_nb", ours = "truncated_nbinom2", theirs = glmmTMB::truncated_nbinom2()))
  for (cs in cases) {
    form <- stats::as.formula(paste(cs$y, "~ x + (1 | g)"))
    f <- suppressWarnings(vm_glmm(form, data = d, family = cs$ours, points = 1))
    t <- glmmTMB::glmmTMB(form, data = d, family = cs$theirs)
    expect_lt(abs(as.numeric(logLik(f)) - as.numeric(logLik(t))), 1e-4, label = cs$y)
    expect_equal(unname(fixef(f)), unname(glmmTMB::fixef(t)$cond), tolerance = 1e-4,
                 label = cs$y)
    expect_equal(sigma(f), sigma(t), tolerance = 1e-4, label = cs$y)
    expect_equal(fitted(f), unname(fitted(t)), tolerance = 1e-4, label = cs$y)
  }
})

test_that("the truncated mean and variance are the sums over the counts of at least 1", {
  y <- 1:20000
  for (name in c("truncpoisson", "truncnegbin")) {
    fam <- velmoran:::family_object(name)
    for (mu in c(1e-6, 0.3, 4, 60)) {
      extra <- list(size = 1.7)
      p <- if (name == "truncpoisson") dpois(y, mu) else dnbinom(y, size = 1.7, mu = mu)
      p <- p / sum(p)
      m <- sum(y * p)
      expect_equal(fam$mean_of(mu, extra), m, tolerance = 1e-10, label = paste(name, mu))
      expect_equal(fam$variance_of(mu, extra), sum((y - m)^2 * p), tolerance = 1e-6,
                   label = paste(name, mu))
    }
  }
})

test_that("draws are counts of at least 1 and a zero count is refused by its row", {
  d <- truncated_data()
  f <- vm_glmm(y_nb ~ x + (1 | g), data = d, family = "truncated_nbinom2")
  s <- unlist(simulate(f, 5, seed = 2))
  expect_true(all(s >= 1 & s == round(s)))
  expect_error(residuals(f, type = "deviance"), "Pearson residuals only")
  d$y_pois[9] <- 0L
  expect_error(vm_glmm(y_pois ~ x + (1 | g), data = d, family = "truncated_poisson"),
               "count of at least 1 but is 0 in row 9")
})

# The hurdle model's likelihood is the zero part's logistic one times the
# truncated counts': its zero part is the glm of y == 0, its covariance
# block-diagonal, and the whole at points = 1 glmmTMB's Laplace fit.
test_that("a hurdle fit is the logistic zero part beside the truncated counts", {
  d <- truncated_data()
  d$z <- rnorm(nrow(d))
  zero <- runif(nrow(d)) < plogis(-0.5 + 0.8 * d$z)
  for (cs in list(list(y = "y_pois", ours = "hurdle_poisson", theirs = "truncated_poisson"),
                  list(y = "y_nb", ours = "hurdle_negbin", theirs = "truncated_nbinom2"))) {
    d$y <- ifelse(zero, 0L, d[[cs$y]])
    f <- suppressWarnings(vm_glmm(y ~ x + (1 | g), data = d, family = cs$ours, zi = ~ z,
                                  points = 1))
    g <- stats::glm(I(y == 0) ~ z, data = d, family = binomial)
    zi <- c("zi~(Intercept)", "zi~z")
    expect_equal(unname(fixef(f)[zi]), unname(coef(g)), tolerance = 1e-6, label = cs$y)
    V <- vcov(f)
    expect_lt(max(abs(V[zi, c("(Intercept)", "x")])), 1e-6 * max(diag(V)))
    expect_equal(unname(V[zi, zi]), unname(vcov(g)), tolerance = 1e-3, label = cs$y)
    skip_if_not_installed("glmmTMB")
    t <- glmmTMB::glmmTMB(y ~ x + (1 | g), ziformula = ~ z, data = d,
                          family = get(cs$theirs, asNamespace("glmmTMB"))())
    expect_lt(abs(as.numeric(logLik(f)) - as.numeric(logLik(t))), 1e-4, label = cs$y)
    for (type in c("zprob", "response"))
      expect_equal(predict(f, type = type), unname(predict(t, type = type)), tolerance = 1e-3,
                   label = paste(cs$y, type))
  }
})
