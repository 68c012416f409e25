# The joint Laplace approximation over crossed grouping factors
# (R/crossed.R, internal): the log-likelihood at given parameters and the
# maximum against glmer's Laplace approximation (its inner tolerance
# tightened) and glmmTMB's.

crossed_case <- function(fam, X, y, groups) {
  terms <- lapply(groups, function(g) list(group = as.integer(factor(g)), z = 1))
  velmoran:::crossed_problem(velmoran:::as_family(fam), X, y, rep(1L, length(y)),
                             numeric(length(y)), terms)
}

tight_glmer <- function(formula, data, family) {
  lme4::glmer(formula, data = data, family = family,
              control = lme4::glmerControl(optimizer = "nloptwrap", tolPwrss = 1e-11,
                                           optCtrl = list(ftol_abs = 1e-12, xtol_abs = 1e-10,
                                                          maxeval = 1e5)))
}

crossed_sets <- function() {
  data(VerbAgg, package = "lme4", envir = environment())
  set.seed(7)
  # two partially crossed factors: each row a pair (a, b) drawn at random
  n <- 1500L
  s <- data.frame(a = sample(60L, n, TRUE), b = sample(40L, n, TRUE), x = rnorm(n))
  s$y <- rpois(n, exp(0.3 + 0.4 * s$x + rnorm(60L, 0, 0.5)[s$a] + rnorm(40L, 0, 0.3)[s$b]))
  list(
    list(name = "VerbAgg", data = VerbAgg, fam = "logit", family = binomial,
         formula = r2 ~ btype + mode + situ + (1 | id) + (1 | item),
         y = as.integer(VerbAgg$r2 == "Y"), groups = c("id", "item"), glmer_tol = 1e-6),
    list(name = "crossed Poisson", data = s, fam = "poisson", family = poisson,
         formula = y ~ x + (1 | a) + (1 | b), y = s$y, groups = c("a", "b"),
         # glmer's Poisson value stays 3.6e-5 below the dense reference and
         # glmmTMB (which agree to 1e-9) at any tolPwrss from 1e-11 on
         glmer_tol = 1e-4))
}

test_that("the joint Laplace approximation is glmer's and glmmTMB's", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("glmmTMB")
  for (cs in crossed_sets()) {
    X <- stats::model.matrix(lme4::nobars(cs$formula), cs$data)
    prob <- crossed_case(cs$fam, X, cs$y, lapply(cs$groups, function(g) cs$data[[g]]))
    m <- tight_glmer(cs$formula, cs$data, cs$family)
    # at glmer's estimate (theta = the sds for these scalar terms)
    at <- velmoran:::crossed_loglik(prob, lme4::fixef(m), unname(lme4::getME(m, "theta")))
    expect_lt(abs(at$loglik - as.numeric(logLik(m))), cs$glmer_tol, label = cs$name)
    b0 <- stats::coef(stats::glm.fit(X, cs$y, family = cs$family()))
    f <- velmoran:::crossed_fit(prob, b0, c(1, 1))
    tmb <- glmmTMB::glmmTMB(cs$formula, data = cs$data, family = cs$family)
    expect_lt(abs(f$loglik - as.numeric(logLik(tmb))), 1e-4)
    expect_gt(f$loglik, as.numeric(logLik(m)) - 1e-6)
    se <- sqrt(diag(as.matrix(stats::vcov(m))))
    expect_lt(max(abs(f$beta - lme4::fixef(m)) / se), 1e-3, label = cs$name)
  }
})

test_that("the sparse Laplace value is the dense one", {
  set.seed(3)
  n <- 400L
  d <- data.frame(a = sample(25L, n, TRUE), b = sample(15L, n, TRUE), x = rnorm(n))
  d$y <- rpois(n, exp(0.2 + 0.5 * d$x + rnorm(25L, 0, 0.6)[d$a] + rnorm(15L, 0, 0.4)[d$b]))
  X <- cbind(1, d$x)
  prob <- crossed_case("poisson", X, d$y, list(d$a, d$b))
  beta <- c(0.1, 0.45)
  sd <- c(0.7, 0.3)
  r <- velmoran:::crossed_loglik(prob, beta, sd)
  # the mode by a general optimiser, the curvature and its determinant dense
  A <- as.matrix(prob$Zt) * sd[prob$term_of]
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
