# One node is the Laplace approximation: the library's log-likelihood at
# M = 1 against lme4's glmer (nAGQ = 1) and glmmTMB, which both integrate by
# the Laplace approximation at the exact conditional mode.

# Data sets of helper-reference.R with the formula, data frame and family
# the other programs take; `const` is what the library leaves out (the
# binomial coefficients, minus lgamma(y + 1) for counts).
laplace_cases <- function() {
  cbpp <- lme4::cbpp
  epil <- MASS::epil
  te <- sim_two_effect_set("logit")
  te_df <- data.frame(y = te$y, x = te$X[, 2], g = factor(rep(seq_along(te$csize), te$csize)))
  binom_const <- sum(lchoose(cbpp$size, cbpp$incidence))
  count_const <- -sum(lgamma(epil$y + 1))
  cbpp_form <- cbind(incidence, size - incidence) ~ period + (1 | herd)
  epil_form <- y ~ trt + lage + V4 + offset(log(base / 4)) + (1 | subject)
  list(
    list(d = cbpp_set("logit"), formula = cbpp_form, data = cbpp, const = binom_const,
         family = binomial()),
    list(d = cbpp_set("probit"), formula = cbpp_form, data = cbpp, const = binom_const,
         family = binomial("probit")),
    list(d = epil_set("poisson"), formula = epil_form, data = epil, const = count_const,
         family = poisson()),
    list(d = epil_set("negbin"), formula = epil_form, data = epil, const = count_const,
         family = "negbin"),
    list(d = te, formula = y ~ x + (1 + x | g), data = te_df, const = 0,
         family = binomial()))
}

laplace_loglik <- function(d, par) {
  gh1 <- gauss_hermite(1)
  vm_evaluate(problem_of(d), par, gh1$nodes, gh1$weights, warm = FALSE)$loglik
}

# The covariance parameters of a data set's par: sigma, or (R11, R21, R22).
effect_par <- function(d, par = d$par) {
  p <- ncol(d$X)
  par[p + seq_len(if (d$dims == 1L) 1L else 3L)]
}

test_that("one node gives lme4's Laplace log-likelihood for canonical links", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  # For the probit and the negative binomial glmer takes the determinant of
  # the expected information at the mode instead of the curvature of the
  # log density there (its value then agrees with that form to 5e-8 on
  # cbpp); the two coincide only for canonical links.
  for (case in laplace_cases()[c(1, 3, 5)]) {
    d <- case$d
    fam <- case$family
    # glmer stops its penalised least squares for the mode at a relative
    # change of 1e-7 by default, which leaves its deviance 3e-4 off the
    # Laplace value at the exact mode on cbpp; 1e-10 brings it to 1e-8
    devf <- suppressMessages(lme4::glmer(case$formula, data = case$data, family = fam,
                                         nAGQ = 1, devFunOnly = TRUE,
                                         control = lme4::glmerControl(tolPwrss = 1e-10)))
    # glmer's deviance function takes (theta, beta); for a GLMM theta is the
    # lower Cholesky factor of the effects' covariance, the library's sigma
    # or (R11, R21, R22)
    lme4_ll <- -devf(c(effect_par(d), d$par[seq_len(ncol(d$X))])) / 2
    expect_lt(abs(laplace_loglik(d, d$par) + case$const - lme4_ll), 1e-6, label = d$name)
  }
})

test_that("one node gives glmmTMB's Laplace log-likelihood at its estimate", {
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  for (case in laplace_cases()) {
    d <- case$d
    fam <- if (identical(case$family, "negbin")) glmmTMB::nbinom2() else case$family
    fit <- glmmTMB::glmmTMB(case$formula, data = case$data, family = fam)
    tmb_ll <- -fit$obj$fn(fit$fit$par)
    S <- glmmTMB::VarCorr(fit)$cond[[1]]
    re <- if (d$dims == 1L) sqrt(S[1, 1]) else {
      R <- t(chol(S))
      c(R[1, 1], R[2, 1], R[2, 2])
    }
    par <- c(unname(glmmTMB::fixef(fit)$cond), re)
    if (d$model == "negbin") par <- c(par, log(sigma(fit)))
    expect_lt(abs(laplace_loglik(d, par) + case$const - tmb_ll), 1e-6, label = d$name)
  }
})
