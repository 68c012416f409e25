# Full fits at the default adaptive rule against accuracy references that
# share nothing with the library (per-cluster integrate(), nested in two
# dimensions; helper-reference.R), evaluated at the fit's own estimate, and
# the fixed effects against lme4's adaptive quadrature with 25 nodes where
# lme4 offers it (one effect).

# The reference log-likelihood of a fit at its estimate, on the full scale.
reference_at_estimate <- function(fit) {
  es <- velmoran:::fit_engine_setup(fit)
  d <- c(list(model = es$setup$model, dims = es$setup$dims), es$arrays)
  sum(reference_loglik(d, fit$lib_par)) + fit$const
}

expect_fit_accurate <- function(fit, tol = 1e-4) {
  expect_true(fit$converged)
  expect_lt(abs(as.numeric(logLik(fit)) - reference_at_estimate(fit)), tol)
}

# Fixed effects within 0.01 standard errors of glmer at nAGQ = 25.
expect_fixef_as_glmer <- function(fit, formula, data, family) {
  # glmer's check of its own scaling warns on a million trials per row
  ref <- suppressWarnings(lme4::glmer(formula, data = data, family = family, nAGQ = 25))
  se <- sqrt(diag(as.matrix(vcov(ref))))
  expect_lt(max(abs(fixef(fit) - lme4::fixef(ref)) / se), 0.01)
}

test_that("cbpp and epil fits at the defaults are accurate", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  data(cbpp, package = "lme4")
  data(epil, package = "MASS")
  for (link in c("logit", "probit"))
    expect_fit_accurate(vm_glmm(cbind(incidence, size - incidence) ~ period + (1 | herd),
                                data = cbpp, link = link))
  f <- y ~ trt + lage + V4 + offset(log(base / 4)) + (1 | subject)
  for (fam in c("poisson", "negbin")) expect_fit_accurate(vm_glmm(f, data = epil, family = fam))
})

# Per-cluster one-effect log-likelihoods of the logistic and Poisson models
# by a dense rule in plain R, for posteriors too narrow for integrate()
# (it reports roundoff on counts near 1000 or a million trials): the mode by
# Newton's method, then M Gauss-Hermite points scaled by the curvature
# there, summed on the log scale.
reference_1d_dense <- function(d, par, M = 100L) {
  p <- ncol(d$X)
  sigma <- par[p + 1]
  eta <- drop(d$X %*% par[seq_len(p)])
  if (!is.null(d$offset)) eta <- eta + d$offset
  gh <- gauss_hermite(M)
  vapply(cluster_index(d$csize), function(t) {
    h <- function(b) {
      e <- eta[t] + outer(rep(1, length(t)), b)
      colSums(cond_loglik(d$model, e, d$y[t], d$trials[t])) + dnorm(b, 0, sigma, log = TRUE)
    }
    b <- 0
    for (it in 1:200) {
      m <- if (d$model == "poisson") exp(eta[t] + b) else d$trials[t] * plogis(eta[t] + b)
      w <- if (d$model == "poisson") m else m * plogis(-(eta[t] + b))
      H <- sum(w) + 1 / sigma^2
      step <- (sum(d$y[t] - m) - b / sigma^2) / H
      # halve steps that overshoot from far away
      while (h(b + step) < h(b) && abs(step) > 1e-14) step <- step / 2
      b <- b + step
      if (abs(step) < 1e-13 * max(1, abs(b))) break
    }
    s <- 1 / sqrt(H)
    v <- log(gh$weights) + h(b + s * gh$nodes) + gh$nodes^2 / 2
    mx <- max(v)
    mx + log(sum(exp(v - mx))) + log(s) + log(2 * pi) / 2
  }, 0)
}

test_that("large counts, a million trials and clusters of 2000 are fitted accurately", {
  skip_if_not_installed("lme4")
  lc <- sim_large_count_set()
  big <- data.frame(y = lc$y, x = lc$X[, 2], g = factor(rep(seq_along(lc$csize), lc$csize)))
  set.seed(31)
  g <- factor(rep(1:30, each = 10))
  x <- rnorm(300, sd = 0.3)
  trials <- data.frame(s = rbinom(300, 1e6, plogis(-1 + 0.2 * x + rnorm(30, sd = 0.5)[g])),
                       x, g)
  g2 <- factor(rep(1:30, each = 2000))
  x2 <- rnorm(60000)
  long <- data.frame(y = rbinom(60000, 1, plogis(0.5 * x2 + rnorm(30, sd = 3)[g2])),
                     x = x2, g = g2)
  sets <- list(
    list(y ~ x + (1 | g), big, poisson, "poisson"),
    list(cbind(s, 1e6 - s) ~ x + (1 | g), trials, binomial, "binomial"),
    list(y ~ x + (1 | g), long, binomial, "binomial"))
  for (s in sets) {
    fit <- vm_glmm(s[[1]], data = s[[2]], family = s[[4]])
    expect_true(fit$converged)
    d <- c(list(model = fit$kind), velmoran:::fit_engine_setup(fit)$arrays)
    expect_lt(abs(fit$loglik_lib - sum(reference_1d_dense(d, fit$lib_par))), 1e-4)
    expect_fixef_as_glmer(fit, s[[1]], s[[2]], s[[3]])
  }
})

test_that("the binary sleepstudy two-effect fit is accurate with more node pairs", {
  # At the default 10 x 10 pairs this fit errs by 1.5e-4 (7 x 7: 8e-4):
  # subjects slow on every day or on none have skewed posteriors, which
  # take 14 x 14 pairs to reach 2e-5.
  skip_if_not_installed("lme4")
  data(sleepstudy, package = "lme4")
  sleepstudy$slow <- as.integer(sleepstudy$Reaction > 300)
  fit <- vm_glmm(slow ~ Days + (1 + Days | Subject), data = sleepstudy, points = 14)
  expect_fit_accurate(fit)
  default <- vm_glmm(slow ~ Days + (1 + Days | Subject), data = sleepstudy)
  expect_lt(abs(as.numeric(logLik(default)) - reference_at_estimate(default)), 5e-4)
})

# Per-cluster two-effect log-likelihoods by a dense product rule in plain R:
# the mode and curvature of each cluster's log density by Newton's method on
# R's own arithmetic, then M x M Gauss-Hermite points around it, summed on
# the log scale. Nested integrate() takes minutes for the 316 clusters of
# VerbAgg; 30 x 30 points integrate these smooth, nearly normal posteriors
# far below 1e-6 per cluster.
reference_2d_dense <- function(d, par, M = 30L) {
  p <- ncol(d$X)
  Sigma <- sigma_of_r(par[p + 1:3])
  P <- solve(Sigma)
  eta <- drop(d$X %*% par[seq_len(p)])
  gh <- gauss_hermite(M)
  U <- rbind(rep(gh$nodes, M), rep(gh$nodes, each = M))
  lw <- log(rep(gh$weights, M)) + log(rep(gh$weights, each = M)) + colSums(U^2) / 2
  vapply(cluster_index(d$csize), function(t) {
    Zt <- d$Z[t, , drop = FALSE]
    h <- function(B) {
      e <- eta[t] + Zt %*% B
      colSums(cond_loglik("logit", e, d$y[t], d$trials[t])) + dnorm2(B, Sigma)
    }
    b <- c(0, 0)
    for (it in 1:100) {
      pr <- plogis(eta[t] + drop(Zt %*% b))
      g <- drop(crossprod(Zt, d$y[t] - d$trials[t] * pr)) - drop(P %*% b)
      H <- crossprod(Zt, Zt * (d$trials[t] * pr * (1 - pr))) + P
      step <- solve(H, g)
      b <- b + step
      if (max(abs(step)) < 1e-12) break
    }
    L <- t(chol(solve(H)))
    B <- b + L %*% U
    v <- lw + h(B)
    m <- max(v)
    m + log(sum(exp(v - m))) + log(det(L)) + log(2 * pi)
  }, 0)
}

test_that("VerbAgg (1 + mode | id) is fitted accurately", {
  skip_if_not_installed("lme4")
  data(VerbAgg, package = "lme4")
  # The default 10 x 10 pairs err by 4e-5 here (7 x 7: 1e-3)
  fit <- vm_glmm(r2 ~ mode + (1 + mode | id), data = VerbAgg)
  es <- velmoran:::fit_engine_setup(fit)
  d <- c(list(model = "logit", dims = 2L), es$arrays)
  expect_true(fit$converged)
  expect_lt(abs(fit$loglik_lib - sum(reference_2d_dense(d, fit$lib_par))), 1e-4)
})

test_that("a simulated two-part set is fitted accurately", {
  d <- sim_twopart_set()
  df <- data.frame(y = d$ycont, occ = d$ybin == 1L, x1 = d$X1[, 2], x2 = d$X2[, 2],
                   g = factor(rep(seq_along(d$csize), d$csize)))
  fit <- vm_twopart(y ~ x1 + (1 | g), amount = ~ x2, occurrence = ~ occ, data = df,
                    scale = "identity")
  expect_fit_accurate(fit)
  # d$par holds the simulation's values
  truth <- c(d$par[1:4], log(d$par[5]), d$par[6], log(d$par[7:8]))
  expect_lt(max(abs(fit$theta - truth) / sqrt(diag(fit$vcov_theta))), 3)
})

test_that("a full fit has the same bits on one thread as on several", {
  # separate processes: the library's thread count is read once per process
  run_fit_in <- function(threads) {
    out <- tempfile(fileext = ".rds")
    code <- sprintf(paste(
      "library(velmoran)",
      "set.seed(7)",
      "d <- data.frame(x = rnorm(2e4), g = rep(1:400, each = 50))",
      "d$y <- rbinom(2e4, 1, plogis(-0.4 + 0.5 * d$x + rnorm(400)[d$g]))",
      "fit <- vm_glmm(y ~ x + (1 | g), data = d)",
      "saveRDS(list(theta = fit$theta, loglik = fit$loglik, modes = fit$ranef$modes), '%s')",
      sep = "; "), out)
    env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
             paste0("VELMORAN_NUM_THREADS=", threads))
    status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), env = env,
                      stdout = FALSE, stderr = FALSE)
    expect_identical(status, 0L)
    readRDS(out)
  }
  expect_identical(run_fit_in(1), run_fit_in(6))
})
