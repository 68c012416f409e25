# Several random-effect terms of one grouping factor, (1 | g) + (0 + x | g):
# one effect of g with a block-diagonal covariance. Checked against the
# same model written with || where there is one, against glmmTMB's and
# glmer's Laplace approximation, and through the methods' lme4 shapes.

terms_data <- function() {
  set.seed(1)
  K <- 150L
  n <- 10L
  d <- data.frame(g = rep(seq_len(K), each = n), x = rnorm(K * n), x2 = rnorm(K * n))
  b <- matrix(rnorm(3L * K), K) %*% diag(c(0.6, 0.3, 0.5))
  d$y <- rbinom(K * n, 1L, plogis(-0.3 + 0.5 * d$x + b[d$g, 1L] + b[d$g, 2L] * d$x))
  d$cnt <- rpois(K * n, exp(0.2 + 0.3 * d$x + b[d$g, 1L] + b[d$g, 2L] * d$x +
                              b[d$g, 3L] * d$x2))
  d
}

test_that("terms of one effect each are the uncorrelated model", {
  d <- terms_data()
  cases <- list(
    list(y ~ x + (1 | g) + (0 + x | g), y ~ x + (1 + x || g), binomial),
    list(cnt ~ x + (1 | g) + (0 + x | g) + (0 + x2 | g), cnt ~ x + (1 + x + x2 || g), poisson))
  for (cs in cases) {
    a <- vm_glmm(cs[[1L]], data = d, family = cs[[3L]])
    b <- vm_glmm(cs[[2L]], data = d, family = cs[[3L]])
    expect_equal(as.numeric(logLik(a)), as.numeric(logLik(b)), tolerance = 1e-8)
    expect_equal(fixef(a), fixef(b), tolerance = 1e-5)
    expect_equal(a$varcorr$sd, b$varcorr$sd, tolerance = 1e-4)
    expect_equal(as.matrix(ranef(a)$g), as.matrix(ranef(b)$g), tolerance = 1e-4)
    expect_equal(attr(logLik(a), "df"), attr(logLik(b), "df"))
  }
})

test_that("at points = 1 the fits are glmmTMB's and glmer's Laplace approximation", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("lme4")
  d <- terms_data()
  cases <- list(list(y ~ x + (1 | g) + (0 + x | g), binomial),
                list(cnt ~ x + (1 | g) + (0 + x + x2 | g), poisson))
  for (cs in cases) {
    f <- suppressWarnings(vm_glmm(cs[[1L]], data = d, family = cs[[2L]], points = 1))
    tmb <- glmmTMB::glmmTMB(cs[[1L]], data = d, family = cs[[2L]])
    expect_lt(abs(as.numeric(logLik(f)) - as.numeric(logLik(tmb))), 1e-4)
    expect_equal(unname(fixef(f)), unname(glmmTMB::fixef(tmb)$cond), tolerance = 1e-3)
    # glmer's deviance at velmoran's estimate: lme4's theta is the packed
    # factor without the entries between terms (sigma = 1 for these
    # families), its PIRLS tolerance tightened from the default 1e-7, at
    # which its inner mode is 2e-2 short in the log-likelihood.
    dev <- lme4::glmer(cs[[1L]], data = d, family = cs[[2L]], devFunOnly = TRUE,
                       control = lme4::glmerControl(tolPwrss = 1e-11))
    par <- velmoran:::theta_to_par(f)
    held <- velmoran:::held_between_terms(f$re_blocks)
    fac <- par[f$p + seq_along(held)][!held]
    expect_lt(abs(-dev(c(fac, par[seq_len(f$p)])) / 2 - as.numeric(logLik(f))), 1e-4)
  }
})

test_that("the methods give lme4's shapes per term", {
  d <- terms_data()
  f <- vm_glmm(cnt ~ x + (1 | g) + (0 + x + x2 | g), data = d, family = poisson)
  vc <- VarCorr(f)
  expect_named(vc, c("g", "g.1"))
  expect_equal(colnames(vc$g.1), c("x", "x2"))
  expect_equal(unname(attr(vc$g, "stddev")), unname(f$varcorr$sd[1L]))
  expect_equal(f$varcorr$corr_matrix[2:3, 1L], c(x = 0, x2 = 0))
  expect_output(print(vc), "g.1 +x")
  vdf <- as.data.frame(vc)
  expect_equal(vdf$grp, c("g", "g.1", "g.1", "g.1"))
  expect_equal(colnames(ranef(f)$g), c("(Intercept)", "x", "x2"))
  # the intervals hold no correlation between terms
  ci <- confint(f, method = "Wald")
  expect_equal(sum(grepl("^cor_", rownames(ci))), 1L)
  expect_true("cor_x2.x|g" %in% rownames(ci))
  # the profile of the correlation within a term holds those between terms at 0
  pc <- confint(f, parm = "cor_x2.x|g", method = "profile")
  expect_equal(unclass(pc)[, 1:2], ci["cor_x2.x|g", ], tolerance = 0.05, ignore_attr = TRUE)
  # re.form naming some terms keeps those terms' effects only
  m <- ranef(f)$g[as.character(d$g), ]
  fixed <- predict(f, re.form = NA)
  expect_equal(predict(f, re.form = ~ (1 | g)), fixed + m[, 1L], tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_equal(predict(f, re.form = ~ (0 + x + x2 | g)),
               fixed + m[, 2L] * d$x + m[, 3L] * d$x2, tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(predict(f, re.form = ~ (1 | g) + (0 + x + x2 | g)), predict(f))
  nd <- d[c(3, 40, 700), ]
  expect_equal(unname(predict(f, newdata = nd, re.form = ~ (1 | g))),
               unname(predict(f, re.form = ~ (1 | g))[c(3, 40, 700)]), tolerance = 1e-12)
  expect_equal(unname(predict(f, newdata = nd)), unname(predict(f)[c(3, 40, 700)]),
               tolerance = 1e-12)
  expect_error(predict(f, re.form = ~ (0 + x | g)), "some of them")
  sims <- simulate(f, nsim = 2, seed = 1)
  expect_equal(dim(sims), c(nrow(d), 2L))
  expect_error(simulate(f, re.form = ~ (1 | g)), "not some of the terms")
  # nesting: the terms' model lies between the uncorrelated and the correlated one
  u <- vm_glmm(cnt ~ x + (1 + x + x2 || g), data = d, family = poisson)
  co <- vm_glmm(cnt ~ x + (1 + x + x2 | g), data = d, family = poisson)
  a <- anova(u, f, co)
  expect_equal(a$Df[-1L], c(1, 2))
  expect_error(anova(f, vm_glmm(cnt ~ x + x2 + (1 + x | g) + (0 + x2 | g), data = d,
                                family = poisson)), "correlation of x:x2, which the larger")
})

test_that("several terms of a factor are refused where they cannot be fitted", {
  d <- terms_data()
  cases <- list(
    list(cnt ~ x + (1 | g) + (1 | g), list(), "appears in more than one of its terms"),
    list(cnt ~ x + (1 | g) + (x || g), list(), "uses \\|\\| beside further terms"),
    list(cnt ~ x + (1 | g) + (0 + x | g), list(rule = "GH"), "only with rule = \"AGQ\""))
  for (cs in cases)
    expect_error(do.call(vm_glmm, c(list(cs[[1L]], data = d, family = poisson), cs[[2L]])),
                 cs[[3L]])
})
