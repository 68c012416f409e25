# A random intercept in the zero part (zi = ~ z + (1 | g)), integrated with
# the count part's effects as one correlated vector: the log-likelihood at
# fixed parameters against nested integrate(), the exact gradient, the
# Laplace value against glmmTMB's at independent effects, the fit at the
# defaults against one at many nodes, the methods and the refusals.

zero_effect_data <- function(K = 120, n = 10, seed = 5) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(seq_len(K), each = n)), x = rnorm(K * n), z = rnorm(K * n))
  b <- rnorm(K, 0, 0.5)
  u <- -0.6 * b + rnorm(K, 0, 0.6)
  mu <- exp(0.5 + 0.4 * d$x + b[d$g])
  zero <- runif(nrow(d)) < plogis(-0.6 + 0.7 * d$z + u[d$g])
  d$y <- ifelse(zero, 0L, rpois(nrow(d), mu))
  d$yh <- ifelse(zero, 0L, pmax(1L, rpois(nrow(d), mu)))
  d
}

# Every model of the zero part with its count density and its response.
zero_effect_models <- list(
  list(model = "zipoisson_re", family = "poisson", y = "y", size = NULL),
  list(model = "zinegbin_re", family = "negbin", y = "y", size = 2),
  list(model = "hurdle_poisson_re", family = "hurdle_poisson", y = "yh", size = NULL),
  list(model = "hurdle_negbin_re", family = "hurdle_negbin", y = "yh", size = 2))

zero_effect_problem <- function(cs, d) {
  X <- cbind(1, d$x)
  vm_problem(cs$model, dims = 2, csize = as.vector(table(d$g)), X = X, y = d[[cs$y]],
             Z = cbind(1, numeric(nrow(d))), X2 = cbind(1, d$z))
}

test_that("the log-likelihood is the double integral over both intercepts, its gradient exact", {
  d <- zero_effect_data(K = 5, n = 6)
  beta <- c(0.3, 0.4)
  gamma <- c(-0.5, 0.6)
  # b = F z: count intercept F11 z1, zero intercept F21 z1 + F22 z2.
  F <- c(0.7, -0.5, 0.6)
  gh <- gauss_hermite(30)
  g10 <- gauss_hermite(10)
  for (cs in zero_effect_models) {
    y <- d[[cs$y]]
    hurdle <- startsWith(cs$model, "hurdle")
    par <- c(beta, gamma, F, if (!is.null(cs$size)) log(cs$size))
    prob <- zero_effect_problem(cs, d)
    got <- vm_evaluate(prob, par, gh$nodes, gh$weights)$loglik - sum(lgamma(y + 1))
    count <- function(k, m) if (is.null(cs$size)) dpois(k, m) else dnbinom(k, size = cs$size, mu = m)
    eta <- beta[1] + beta[2] * d$x
    s <- gamma[1] + gamma[2] * d$z
    want <- 0
    for (i in seq_len(nlevels(d$g))) {
      r <- which(d$g == levels(d$g)[i])
      dens <- function(z1, z2) {
        mu <- exp(eta[r] + F[1] * z1)
        pz <- plogis(s[r] + F[2] * z1 + F[3] * z2)
        prod(if (hurdle) ifelse(y[r] == 0, pz, (1 - pz) * count(y[r], mu) / (1 - count(0, mu)))
             else ifelse(y[r] == 0, pz + (1 - pz) * count(0, mu), (1 - pz) * count(y[r], mu)))
      }
      inner <- function(z1) vapply(z1, function(a) {
        integrate(function(z2) vapply(z2, function(b) dens(a, b) * dnorm(b), 0),
                  -9, 9, rel.tol = 1e-12)$value * dnorm(a)
      }, 0)
      want <- want + log(integrate(inner, -9, 9, rel.tol = 1e-11)$value)
    }
    expect_lt(abs(got - want), 1e-6, label = cs$model)
    # Central differences of the library's own value, at 10 nodes and at the
    # Laplace approximation (where the motion of the mode and the factor is
    # the whole of the correction).
    for (rule in list(g10, list(nodes = 0, weights = 1))) {
      f <- function(p) vm_evaluate(prob, p, rule$nodes, rule$weights)$loglik
      h <- 1e-4
      num <- vapply(seq_along(par), function(j) {
        e <- replace(numeric(length(par)), j, h)
        (f(par + e) - f(par - e)) / (2 * h)
      }, 0)
      grad <- vm_evaluate(prob, par, rule$nodes, rule$weights)$gradient
      expect_lt(max(abs(grad - num) / pmax(1, abs(num))), 1e-6,
                label = paste(cs$model, length(rule$nodes), "nodes"))
    }
  }
})

test_that("prior weights of 2 are duplicated rows, and threads give the same bits", {
  d <- zero_effect_data(K = 6, n = 5)
  cs <- zero_effect_models[[2]]
  par <- c(0.3, 0.4, -0.5, 0.6, 0.7, -0.5, 0.6, log(2))
  gh <- gauss_hermite(8)
  twice <- d[rep(seq_len(nrow(d)), times = ifelse(seq_len(nrow(d)) %% 3 == 0, 2, 1)), ]
  twice <- twice[order(twice$g), ]
  w <- ifelse(seq_len(nrow(d)) %% 3 == 0, 2, 1)
  weighted <- vm_problem(cs$model, dims = 2, csize = as.vector(table(d$g)), X = cbind(1, d$x),
                         y = d$y, Z = cbind(1, numeric(nrow(d))), X2 = cbind(1, d$z),
                         prior_weights = w)
  a <- vm_evaluate(weighted, par, gh$nodes, gh$weights)
  b <- vm_evaluate(zero_effect_problem(cs, twice), par, gh$nodes, gh$weights)
  expect_equal(a$loglik, b$loglik, tolerance = 1e-6)
  expect_equal(a$gradient, b$gradient, tolerance = 1e-6)
  d <- zero_effect_data()
  fit_at <- function(threads) {
    old <- Sys.getenv("VELMORAN_NUM_THREADS", unset = NA)
    on.exit(if (is.na(old)) Sys.unsetenv("VELMORAN_NUM_THREADS")
            else Sys.setenv(VELMORAN_NUM_THREADS = old))
    Sys.setenv(VELMORAN_NUM_THREADS = threads)
    vm_glmm(y ~ x + (1 | g), data = d, family = "poisson", zi = ~ z + (1 | g))
  }
  one <- fit_at(1)
  four <- fit_at(4)
  expect_identical(logLik(four), logLik(one))
  expect_identical(four$theta, one$theta)
})

test_that("at points = 1 the value at glmmTMB's independent intercepts is glmmTMB's Laplace", {
  skip_if_not_installed("glmmTMB")
  d <- zero_effect_data()
  theirs <- list(poisson(), glmmTMB::nbinom2(), glmmTMB::truncated_poisson(),
                 glmmTMB::truncated_nbinom2())
  for (k in seq_along(zero_effect_models)) {
    cs <- zero_effect_models[[k]]
    form <- stats::as.formula(paste(cs$y, "~ x + (1 | g)"))
    t <- suppressWarnings(glmmTMB::glmmTMB(form, ziformula = ~ z + (1 | g), data = d,
                                           family = theirs[[k]]))
    fe <- glmmTMB::fixef(t)
    sds <- vapply(glmmTMB::VarCorr(t)[c("cond", "zi")], function(v) attr(v$g, "stddev"), 0)
    # glmmTMB's zero part intercept is independent of the count's: the
    # correlated model at a factor entry F21 = 0.
    par <- c(fe$cond, fe$zi, sds[["cond"]], 0, sds[["zi"]], if (!is.null(cs$size)) log(sigma(t)))
    y <- d[[cs$y]]
    ours <- vm_evaluate(zero_effect_problem(cs, d), par, 0, 1)$loglik - sum(lgamma(y + 1))
    expect_lt(abs(ours - as.numeric(logLik(t))), 1e-4, label = cs$model)
    # Free to correlate, the maximum is at least as high.
    f <- suppressWarnings(vm_glmm(form, data = d, family = cs$family, zi = ~ z + (1 | g),
                                  points = 1))
    expect_gt(as.numeric(logLik(f)), as.numeric(logLik(t)) - 1e-6, label = cs$model)
  }
})

test_that("the fit at the defaults is the many-node fit, and its methods read the zero effect", {
  d <- zero_effect_data()
  f <- vm_glmm(y ~ x + (1 | g), data = d, family = "poisson", zi = ~ z + (1 | g))
  ref <- vm_glmm(y ~ x + (1 | g), data = d, family = "poisson", zi = ~ z + (1 | g), points = 20)
  expect_lt(abs(as.numeric(logLik(f)) - as.numeric(logLik(ref))), 1e-4)
  vc <- as.data.frame(VarCorr(f))
  expect_true(all(c("(Intercept)", "zi~(Intercept)") %in% vc$var1))
  expect_lt(vc$sdcor[!is.na(vc$var2)], 0) # simulated with a negative correlation
  re <- ranef(f)$g
  expect_identical(colnames(re), c("(Intercept)", "zi~(Intercept)"))
  ci <- confint(f, method = "Wald")
  expect_true(all(c("sd_zi~(Intercept)|g", "cor_zi~(Intercept).(Intercept)|g") %in% rownames(ci)))
  # The zero chance carries each group's zero intercept; new data of the
  # same groups give the same chances, re.form = NA the population ones.
  u <- re[as.integer(d$g), 2]
  gamma <- fixef(f)[c("zi~(Intercept)", "zi~z")]
  expect_equal(predict(f, type = "zprob"), unname(plogis(gamma[1] + gamma[2] * d$z + u)),
               tolerance = 1e-12)
  expect_equal(unname(predict(f, newdata = d[1:7, ], type = "zprob")),
               predict(f, type = "zprob")[1:7], tolerance = 1e-12)
  expect_equal(unname(predict(f, newdata = d[1:7, ], type = "zprob", re.form = NA)),
               unname(plogis(gamma[1] + gamma[2] * d$z[1:7])), tolerance = 1e-12)
  pz <- predict(f, type = "zprob")
  expect_equal(predict(f, type = "response"), (1 - pz) * predict(f, type = "conditional"),
               tolerance = 1e-12)
  # Without the zero part's intercept the model is nested: its sd and its
  # correlation are the two parameters the test counts.
  f0 <- vm_glmm(y ~ x + (1 | g), data = d, family = "poisson", zi = ~ z)
  expect_identical(anova(f0, f)$Df[2], 2)
  # Draws with new effects of both parts: the share of zeros is near the
  # data's, which the fit reproduces.
  s <- simulate(f, 20, seed = 1)
  expect_lt(abs(mean(unlist(s) == 0) - mean(d$y == 0)), 0.03)
})

test_that("the zero part's random term is refused unless it is the count part's intercept", {
  d <- zero_effect_data(K = 20, n = 5)
  d$h <- factor(rep_len(1:4, nrow(d)))
  cases <- list(
    list(y ~ x + (1 | g), ~ z + (1 | h),
         "zero part's random intercept is grouped by h but the count part's effects by g"),
    list(y ~ x + (1 | g), ~ z + (0 + z | g), "random intercept only, (1 | g), not (0 + z | g)"),
    list(y ~ x + (1 | g), ~ z + (1 || g), "random intercept only"),
    list(y ~ x + (1 | g), ~ (1 | g) + (1 | g), "one random term"),
    list(y ~ x + (x || g), ~ z + (1 | g), "one correlated term such as"))
  for (cs in cases)
    expect_error(vm_glmm(cs[[1]], data = d, family = "poisson", zi = cs[[2]]), cs[[3]],
                 fixed = TRUE, label = deparse(cs[[2]]))
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path), add = TRUE)
  saveRDS(d, path)
  expect_error(vm_glmm(y ~ x + (1 | g), data = vm_shards(path), family = "poisson",
                       zi = ~ z + (1 | g), cluster = 2L), "fitted from data in memory")
})
