# Terms of several grouping factors: the joint Laplace approximation
# against glmer's (its inner tolerance tightened) and glmmTMB's, its
# gradient, the routing of formulas and the methods of its fits.

tight_glmer <- function(formula, data, family) {
  lme4::glmer(formula, data = data, family = family,
              control = lme4::glmerControl(optimizer = "nloptwrap", tolPwrss = 1e-11,
                                           optCtrl = list(ftol_abs = 1e-12, xtol_abs = 1e-10,
                                                          maxeval = 1e5)))
}

crossed_poisson <- function(n = 1500L, seed = 7) {
  set.seed(seed)
  # two partially crossed factors: each row a pair (a, b) drawn at random
  s <- data.frame(a = sample(60L, n, TRUE), b = sample(40L, n, TRUE), x = rnorm(n))
  s$y <- rpois(n, exp(0.3 + 0.4 * s$x + rnorm(60L, 0, 0.5)[s$a] + rnorm(40L, 0, 0.3)[s$b]))
  s
}

test_that("fits of crossed factors are glmer's and glmmTMB's Laplace fits", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("glmmTMB")
  data(VerbAgg, package = "lme4", envir = environment())
  data(cbpp, package = "lme4", envir = environment())
  cbpp$obs <- factor(seq_len(nrow(cbpp)))
  cases <- list(
    list(name = "VerbAgg", data = VerbAgg, family = binomial, fam = "binomial",
         formula = r2 ~ btype + mode + situ + (1 | id) + (1 | item), glmer_tol = 1e-6),
    list(name = "cbpp", data = cbpp, family = binomial, fam = "binomial",
         # glmer's value at its estimate is 7e-6 from ours there
         formula = cbind(incidence, size - incidence) ~ period + (1 | herd) + (1 | obs),
         glmer_tol = 1e-5),
    # glmer's Poisson value stays 3.6e-5 below the dense reference and
    # glmmTMB (which agree to 1e-9) at any tolPwrss from 1e-11 on
    list(name = "crossed Poisson", data = crossed_poisson(), family = poisson, fam = "poisson",
         formula = y ~ x + (1 | a) + (1 | b), glmer_tol = 1e-4))
  for (cs in cases) {
    # cbpp's row-level effect nests in herd: its default is nested quadrature
    f <- vm_glmm(cs$formula, data = cs$data, family = cs$fam, points = 1)
    expect_s3_class(f, "vm_crossed")
    expect_true(f$converged, label = cs$name)
    m <- tight_glmer(cs$formula, cs$data, cs$family)
    tmb <- glmmTMB::glmmTMB(cs$formula, data = cs$data, family = cs$family)
    expect_lt(abs(as.numeric(logLik(f)) - as.numeric(logLik(tmb))), 1e-4, label = cs$name)
    expect_gt(as.numeric(logLik(f)), as.numeric(logLik(m)) - cs$glmer_tol)
    se <- sqrt(diag(as.matrix(stats::vcov(m))))
    expect_lt(max(abs(fixef(f) - lme4::fixef(m)) / se), 1e-3, label = cs$name)
    expect_equal(unname(sqrt(diag(vcov(f)))), unname(se), tolerance = 1e-2, label = cs$name)
    vc <- lme4::VarCorr(m)
    expect_equal(vapply(VarCorr(f), attr, 0, "stddev"),
                 vapply(vc[names(VarCorr(f))], attr, 0, "stddev"), tolerance = 1e-3,
                 label = cs$name)
    # the approximation itself at glmer's estimate (theta = the sds here)
    th <- lme4::getME(m, "theta")[paste0(vapply(f$re, `[[`, "", "group_name"), ".(Intercept)")]
    at <- velmoran:::crossed_loglik(f$problem, lme4::fixef(m), log(unname(th)))
    expect_lt(abs(at$loglik - as.numeric(logLik(m))), cs$glmer_tol, label = cs$name)
  }
})

test_that("the sparse Laplace value is the dense one", {
  set.seed(3)
  n <- 400L
  d <- data.frame(a = sample(25L, n, TRUE), b = sample(15L, n, TRUE), x = rnorm(n))
  d$y <- rpois(n, exp(0.2 + 0.5 * d$x + rnorm(25L, 0, 0.6)[d$a] + rnorm(15L, 0, 0.4)[d$b]))
  X <- cbind(1, d$x)
  prob <- velmoran:::crossed_problem(velmoran:::as_family("poisson"), X, d$y, NULL, numeric(n),
                                     list(list(group = d$a), list(group = d$b)))
  beta <- c(0.1, 0.45)
  sd <- c(0.7, 0.3)
  r <- velmoran:::crossed_loglik(prob, beta, log(sd))
  # the mode by a general optimiser, the curvature and its determinant dense
  Zt <- rbind(t(outer(d$a, seq_len(25L), `==`)), t(outer(d$b, seq_len(15L), `==`))) * 1
  A <- Zt * rep(sd, c(25L, 15L))
  l <- function(u) {
    eta <- drop(X %*% beta + crossprod(A, u))
    sum(stats::dpois(d$y, exp(eta), log = TRUE)) - sum(u^2) / 2
  }
  gr <- function(u) drop(A %*% (d$y - exp(drop(X %*% beta + crossprod(A, u))))) - u
  u <- stats::optim(numeric(nrow(A)), l, gr, method = "BFGS",
                    control = list(fnscale = -1, reltol = 1e-15, maxit = 1000L))$par
  mu <- exp(drop(X %*% beta + crossprod(A, u)))
  H <- A %*% (mu * t(A)) + diag(nrow(A))
  ref <- l(u) - as.numeric(determinant(H)$modulus) / 2
  expect_equal(r$loglik, ref, tolerance = 1e-9)
  expect_equal(r$u, u, tolerance = 1e-5)
})

test_that("the gradient of the Laplace value is its central differences", {
  set.seed(11)
  n <- 500L
  d <- data.frame(a = sample(30L, n, TRUE), b = sample(12L, n, TRUE), x = rnorm(n))
  d$c <- paste0(d$a, "-", sample(3L, n, TRUE))
  eta <- 0.2 + 0.4 * d$x + rnorm(30L, 0, 0.5)[d$a] + rnorm(30L, 0, 0.3)[d$a] * d$x +
    rnorm(12L, 0, 0.4)[d$b]
  d$count <- rpois(n, exp(eta))
  d$hit <- rbinom(n, 1L, plogis(eta))
  X <- cbind(1, d$x)
  term <- function(g, Z = NULL, diagonal = FALSE)
    list(group = as.integer(factor(g)), Z = Z, diagonal = diagonal)
  cases <- list(
    # a correlated intercept and slope crossed with an intercept
    list("poisson", d$count, list(term(d$a, X), term(d$b)), c(log(0.6), 0.1, log(0.3), log(0.4)),
         numeric(0)),
    # independent effects, and the family's own parameter
    list("negbin", d$count, list(term(d$a, X, TRUE), term(d$b)), log(c(0.5, 0.2, 0.4)), log(4)),
    # nested: levels of c within a
    list("logit", d$hit, list(term(d$a), term(d$c)), log(c(0.8, 0.5)), numeric(0)))
  for (cs in cases) {
    fam <- velmoran:::as_family(cs[[1L]])
    prob <- velmoran:::crossed_problem(fam, X, cs[[2L]], if (fam$trials) rep(1L, n), numeric(n),
                                       cs[[3L]])
    th <- c(0.15, 0.35, cs[[4L]], cs[[5L]])
    k <- length(cs[[4L]])
    f <- function(th) velmoran:::crossed_loglik(prob, th[1:2], th[2L + seq_len(k)],
                                                th[-seq_len(2L + k)])
    g <- f(th)
    g <- velmoran:::crossed_loglik(prob, th[1:2], th[2L + seq_len(k)], th[-seq_len(2L + k)],
                                   gradient = TRUE)$gradient
    num <- vapply(seq_along(th), function(i) {
      h <- 1e-5
      e <- replace(numeric(length(th)), i, h)
      (f(th + e)$loglik - f(th - e)$loglik) / (2 * h)
    }, 0)
    expect_lt(max(abs(g - num) / pmax(1, abs(num))), 1e-6, label = cs[[1L]])
  }
})

test_that("formulas go to the engine of their grouping; other integration is refused", {
  kinds <- list(list(y ~ x + (1 | a), "one"), list(y ~ (1 | a) + (0 + x | a), "one"),
                list(y ~ (1 | a:b), "one"), list(y ~ (1 | a/b), "nested"),
                list(y ~ (1 | a) + (1 | a:b), "nested"), list(y ~ (1 | a) + (1 | b), "crossed"),
                list(y ~ (1 + x | a) + (1 | b) + (1 | a:b), "crossed"))
  for (k in kinds)
    expect_identical(velmoran:::grouping_structure(k[[1L]]), k[[2L]], label = deparse(k[[1L]]))
  s <- crossed_poisson(400L)
  f <- y ~ x + (1 | a) + (1 | b)
  expect_error(vm_glmm(f, data = s, family = "poisson", points = 5),
               "points is 5 but the terms \\(1 \\| a\\) \\+ \\(1 \\| b\\) are fitted at points = 1 only: .*Laplace")
  expect_error(vm_glmm(f, data = s, family = "poisson", tol = 1e-6), "tol is given")
  expect_error(vm_glmm(f, data = s, family = "poisson", rule = "GH"), "rule is \"GH\"")
  fit <- vm_glmm(f, data = s, family = "poisson", points = 1)
  expect_match(fit$note, "Laplace approximation \\(points = 1\\)")
  expect_output(print(fit), "Laplace approximation")
})

test_that("the methods of a crossed fit have lme4's shapes", {
  n <- 800L
  d <- crossed_slope_counts(n, seed = 5)
  fit <- vm_glmm(y ~ x + (1 + x | a) + (1 | b), data = d, family = "poisson")
  vc <- VarCorr(fit)
  expect_named(vc, c("a", "b"))
  expect_identical(dim(vc$a), c(2L, 2L))
  re <- ranef(fit)
  expect_named(re, c("a", "b"))
  expect_identical(dim(re$a), c(40L, 2L))
  expect_identical(dim(attr(re$b, "postVar")), c(1L, 1L, 15L))
  # re.form: NULL all terms, NA none, a formula the terms it names
  fx <- predict(fit, re.form = NA)
  eta <- predict(fit)
  only_b <- predict(fit, re.form = ~ (1 | b))
  expect_equal(only_b - fx, re$b[as.character(d$b), 1L], tolerance = 1e-12)
  expect_equal(eta - only_b, re$a[as.character(d$a), 1L] + re$a[as.character(d$a), 2L] * d$x,
               tolerance = 1e-12)
  expect_equal(predict(fit, newdata = d[1:20, ]), eta[1:20], tolerance = 1e-12)
  expect_equal(fitted(fit), exp(eta), tolerance = 1e-12)
  nd <- data.frame(a = "new", b = d$b[1], x = 1)
  expect_error(predict(fit, newdata = nd), "levels of a the fit has not seen")
  expect_equal(predict(fit, newdata = nd, allow.new.levels = TRUE),
               sum(fixef(fit)) + re$b[as.character(d$b[1]), 1L], tolerance = 1e-12)
  expect_error(predict(fit, re.form = ~ (1 | c)), "not terms of the fit")
  expect_identical(dim(simulate(fit, nsim = 3, seed = 1)), c(n, 3L))
  ci <- confint(fit)
  expect_identical(rownames(ci), c("(Intercept)", "x", "sd_(Intercept)|a", "sd_x|a",
                                   "cor_x.(Intercept)|a", "sd_(Intercept)|b"))
  expect_true(all(ci[, 1L] < c(fixef(fit), sqrt(diag(vc$a)), vc$a[2, 1] / prod(sqrt(diag(vc$a))),
                               sqrt(vc$b[1, 1]))))
  # the Laplace fit of a alone, for a likelihood ratio between Laplace fits
  # (its check against two points warns that it is not the integral)
  one <- suppressWarnings(vm_glmm(y ~ x + (1 + x | a), data = d, family = "poisson",
                                  points = 1))
  tab <- anova(one, fit)
  expect_equal(tab$Chisq[2L], 2 * (fit$loglik - one$loglik))
  expect_equal(tab$Df[2L], 1)
  expect_identical(attr(logLik(fit), "df"), 6L)
  expect_output(print(summary(fit)), "Groups +Name +Variance")
})

test_that("profile intervals of crossed fits are glmer's and those of refits", {
  skip_if_not_installed("lme4")
  n <- 600L
  d <- crossed_slope_counts(n, seed = 2)
  f <- y ~ x + (1 + x | a) + (1 | b)
  fit <- vm_glmm(f, data = d, family = "poisson")
  # the random part, a correlation among it, against glmer's profile
  parm <- c("sd_(Intercept)|a", "sd_x|a", "cor_x.(Intercept)|a", "sd_(Intercept)|b")
  ci <- confint(fit, parm = parm, method = "profile")
  expect_identical(rownames(ci), parm)
  g <- tight_glmer(f, d, stats::poisson)
  cg <- suppressMessages(confint(g, parm = "theta_", method = "profile"))[c(1L, 3L, 2L, 4L), ]
  se <- velmoran:::joint_natural(fit)$se[parm]
  off <- abs(ci - cg) / se
  expect_lt(max(off[-3L, ]), 1e-3)
  # glmer's own ends of the correlation move by 1.7e-3 of its SE between
  # its optimisers (bobyqa and nloptwrap, both at tight tolerances)
  expect_lt(max(off[3L, ]), 5e-3)
  # the fixed effects: the refit with the effect held as an offset is
  # qnorm(0.975)^2 / 2 below the maximum at each end (glmer's profile of the
  # intercept is 2e-3 of a SE off by this test)
  ci <- confint(fit, parm = "beta_", method = "profile")
  for (b in ci["(Intercept)", ]) {
    d$held <- rep(b, n)
    h <- vm_glmm(y ~ 0 + x + offset(held) + (1 + x | a) + (1 | b), data = d, family = "poisson")
    expect_equal(sqrt(2 * (fit$loglik - h$loglik)), qnorm(0.975), tolerance = 1e-4)
  }
  pr <- profile(fit, which = "x")
  expect_s3_class(pr, "vm_profile")
  expect_equal(confint(pr), ci["x", , drop = FALSE])
})

test_that("the family terms the crossed engine reads have consistent derivatives", {
  eta <- c(-30, -3, -0.2, 0, 0.4, 2.5, 25)
  n <- length(eta)
  cases <- list(list("logit", c(0L, 1L, 1L, 0L, 1L, 1L, 0L), rep(1L, n), numeric(0)),
                list("logit", c(0L, 2L, 5L, 1L, 3L, 7L, 4L), rep(7L, n), numeric(0)),
                list("probit", c(0L, 1L, 1L, 0L, 1L, 1L, 0L), rep(1L, n), numeric(0)),
                list("poisson", c(0L, 1L, 4L, 0L, 2L, 9L, 3L), NULL, numeric(0)),
                list("negbin", c(0L, 1L, 4L, 0L, 2L, 9L, 3L), NULL, log(2.5)))
  ft <- function(cs, e) .Call("velmoran_family_terms", cs[[1L]], e, cs[[2L]], cs[[3L]],
                              cs[[4L]], PACKAGE = "velmoran")
  h <- 1e-5
  for (cs in cases) {
    at <- ft(cs, eta)
    up <- ft(cs, eta + h)
    dn <- ft(cs, eta - h)
    mid <- abs(eta) < 10
    expect_equal(((up$d - dn$d) / (2 * h))[mid], at$r[mid], tolerance = 1e-6, label = cs[[1L]])
    expect_equal((-(up$r - dn$r) / (2 * h))[mid], at$w[mid], tolerance = 1e-6, label = cs[[1L]])
    expect_equal(((up$w - dn$w) / (2 * h))[mid], at$w3[mid], tolerance = 1e-5, label = cs[[1L]])
    expect_true(all(is.finite(unlist(at))), label = cs[[1L]])
  }
  # the log density itself, against R's
  lg <- ft(cases[[2L]], eta)$d - ft(cases[[2L]], rep(0, n))$d
  y <- cases[[2L]][[2L]]
  # log pi and log(1 - pi) from plogis' own logs (1 - pi cancels at eta = 25)
  ref <- y * stats::plogis(eta, log.p = TRUE) + (7L - y) * stats::plogis(-eta, log.p = TRUE) -
    7 * log(0.5)
  expect_equal(lg, ref, tolerance = 1e-12)
  expect_error(ft(list("twopart", 1L, NULL, numeric(3)), 0), "no terms of a single")
  expect_error(ft(list("negbin", 1L, NULL, numeric(0)), 0), "takes 1 extra parameters")
  expect_error(ft(list("poisson", 1.5, NULL, numeric(0)), 0), "must be of type int")
})

test_that("every family of the core fits crossed factors as glmmTMB does", {
  skip_if_not_installed("glmmTMB")
  set.seed(2)
  n <- 1200L
  d <- data.frame(a = factor(sample(40L, n, TRUE)), b = factor(sample(20L, n, TRUE)),
                  x = rnorm(n))
  eta <- 0.5 + 0.3 * d$x + rnorm(40L, 0, 0.4)[d$a] + rnorm(20L, 0, 0.3)[d$b]
  d$g <- eta + rnorm(n, 0, 0.5)
  d$gam <- rgamma(n, shape = 3, rate = 3 / exp(eta))
  d$p <- plogis(eta + rnorm(n, 0, 0.3))
  d$nb <- rnbinom(n, size = 2, mu = exp(eta))
  d$bin <- rbinom(n, 1L, plogis(eta))
  # nbinom1's log density is not concave in eta at its largest counts: the
  # curvature has negative weights there
  cases <- list(list("g", gaussian(), gaussian()), list("gam", Gamma("log"), Gamma("log")),
                list("nb", "negbin", glmmTMB::nbinom2()), list("nb", "nbinom1", glmmTMB::nbinom1()),
                list("bin", binomial("probit"), binomial("probit")),
                list("bin", binomial("cloglog"), binomial("cloglog")),
                list("p", "beta", glmmTMB::beta_family()))
  for (cs in cases) {
    f <- stats::as.formula(paste(cs[[1L]], "~ x + (1 | a) + (1 | b)"))
    fit <- vm_glmm(f, data = d, family = cs[[2L]])
    tmb <- glmmTMB::glmmTMB(f, data = d, family = cs[[3L]])
    what <- paste(cs[[3L]]$family, cs[[3L]]$link)
    expect_true(fit$converged, label = what)
    expect_lt(abs(fit$loglik - as.numeric(logLik(tmb))), 1e-4, label = what)
  }
})
