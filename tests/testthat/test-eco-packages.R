# The packages lme4 users pair with their fits give the same numbers on a
# velmoran fit as on the glmer fit of the same model: cbpp's random
# intercept (glmer at nAGQ = 25) and a Poisson intercept and slope (both at
# the Laplace rule). Each case is a package function and what to read from
# its result; `tol` is the largest difference allowed (absolute, relative
# for values above 1), set by the differences between the two fits (fixed
# effects 1e-3, ICC and R2 0.01, emmeans standard errors 2e-3). On the
# counts, glmer's Laplace deviance is not the exact Laplace value: an
# independent per-group Newton solve and Laplace formula agree with
# velmoran's to 1e-10 but differ from glmer's deviance function by up to
# 6e-3 within 0.05 of the optimum, enough to make glmer's standard errors
# 0.3 to 0.6 % smaller. Cases that read standard errors are held to `se`
# there (1 %; 2 % for Wald chi-squares, which go with 1 / SE^2).

skip_if_not_installed("lme4")

num <- function(...) as.numeric(unlist(list(...)))

eco_cases <- list(
  list(name = "broom.mixed::tidy fixed, conf.int", se = 0.01, pkg = "broom.mixed", tol = 1e-3,
       get = function(m) {
         t <- broom.mixed::tidy(m, effects = "fixed", conf.int = TRUE)
         list(t$term, num(t$estimate, t$std.error, t$statistic, t$conf.low, t$conf.high))
       }),
  list(name = "broom.mixed::tidy ran_pars", pkg = "broom.mixed", tol = 2e-3,
       get = function(m) {
         t <- broom.mixed::tidy(m, effects = "ran_pars")
         list(paste(t$effect, t$group, t$term), num(t$estimate))
       }),
  list(name = "broom.mixed::tidy ran_pars, scales = vcov", pkg = "broom.mixed", tol = 2e-3,
       get = function(m) {
         t <- broom.mixed::tidy(m, effects = "ran_pars", scales = "vcov")
         list(t$term, num(t$estimate))
       }),
  list(name = "broom.mixed::tidy ran_vals", se = 0.01, pkg = "broom.mixed", tol = 2e-3,
       get = function(m) {
         t <- broom.mixed::tidy(m, effects = "ran_vals")
         list(paste(t$group, t$level, t$term), num(t$estimate, t$std.error))
       }),
  list(name = "broom.mixed::glance", pkg = "broom.mixed", tol = 0,
       get = function(m) {
         g <- broom.mixed::glance(m)
         list(names(g), num(g$nobs, g$sigma, g$df.residual))
       }),
  list(name = "broom.mixed::augment", pkg = "broom.mixed", tol = 2e-3,
       get = function(m) {
         a <- suppressWarnings(broom.mixed::augment(m))  # glmer's hat-matrix warning
         list(NULL, num(a$.fitted, a$.fixed, a$.mu, a$.resid))
       }),
  list(name = "emmeans, link scale", se = 0.01, pkg = "emmeans", tol = 2e-3, by = "period", byc = "trt",
       get = function(m, over) {
         e <- summary(emmeans::emmeans(m, over))
         list(NULL, num(e$emmean, e$SE, e$asymp.LCL))
       }),
  list(name = "emmeans, response scale", se = 0.01, pkg = "emmeans", tol = 2e-3, by = "period",
       byc = "trt",
       get = function(m, over) {
         e <- as.data.frame(summary(emmeans::emmeans(m, over, type = "response")))
         list(names(e), num(e[[2L]], e$SE))
       }),
  list(name = "emmeans pairs and contrast", se = 0.01, pkg = "emmeans", tol = 2e-3, by = "period",
       byc = "trt",
       get = function(m, over) {
         e <- emmeans::emmeans(m, over)
         p <- summary(pairs(e))
         k <- summary(emmeans::contrast(e, "trt.vs.ctrl"))
         list(as.character(p$contrast), num(p$estimate, p$SE, p$p.value, k$estimate, k$SE))
       }),
  list(name = "insight::model_info", pkg = "insight", tol = 0,
       get = function(m) {
         i <- insight::model_info(m)
         f <- c("is_mixed", "is_binomial", "is_count", "is_poisson", "is_negbin", "is_logit",
                "is_probit", "is_bernoulli", "is_trial", "is_linear")
         list(c(i$family, i$link_function), num(i[f]))
       }),
  list(name = "insight::find_formula, find_random, find_random_slopes", pkg = "insight",
       tol = 0,
       get = function(m) {
         f <- insight::find_formula(m)
         list(c(deparse(f$conditional), deparse(f$random), insight::find_random(m, flatten = TRUE),
                unlist(insight::find_random_slopes(m))), NULL)
       }),
  list(name = "insight::get_variance", pkg = "insight", tol = 0.01,
       get = function(m) {
         v <- suppressWarnings(insight::get_variance(m))
         k <- c("var.fixed", "var.random", "var.residual", "var.distribution",
                "var.dispersion", "var.intercept", "var.slope", "cor.slope_intercept")
         list(names(unlist(v[k])), num(v[k]))
       }),
  list(name = "insight::get_parameters, get_statistic, link_inverse", se = 0.01, pkg = "insight",
       tol = 1e-3,
       get = function(m) {
         p <- insight::get_parameters(m)
         s <- insight::get_statistic(m)
         list(c(p$Parameter, s$Parameter), num(p$Estimate, s$Statistic,
                                               insight::link_inverse(m)(0.3)))
       }),
  list(name = "insight::get_loglikelihood (Laplace fits)", pkg = "insight", tol = 1e-4,
       laplace = TRUE,
       get = function(m) {
         ll <- insight::get_loglikelihood(m)
         list(NULL, num(ll, attr(ll, "df")))
       }),
  list(name = "performance::icc", pkg = "performance", tol = 0.01,
       get = function(m) {
         i <- suppressWarnings(performance::icc(m))
         list(NULL, num(i$ICC_adjusted, i$ICC_unadjusted))
       }),
  list(name = "performance::r2 (Nakagawa)", pkg = "performance", tol = 0.01,
       get = function(m) {
         r <- suppressWarnings(performance::r2(m))
         list(NULL, num(r$R2_conditional, r$R2_marginal))
       }),
  list(name = "performance::check_singularity", pkg = "performance", tol = 0,
       get = function(m) list(NULL, num(performance::check_singularity(m)))),
  list(name = "performance::check_overdispersion", pkg = "performance", tol = 0.01,
       get = function(m) {
         o <- performance::check_overdispersion(m)
         list(NULL, num(o$dispersion_ratio, o$residual_df, o$p_value))
       }),
  list(name = "performance::model_performance", pkg = "performance", tol = 0.01,
       get = function(m) {
         p <- suppressWarnings(performance::model_performance(m, metrics = c("R2", "ICC", "RMSE")))
         list(names(p), num(p))
       }),
  list(name = "parameters::model_parameters", se = 0.01, pkg = "parameters", tol = 2e-3,
       get = function(m) {
         p <- suppressMessages(parameters::model_parameters(m))
         fx <- p$Effects == "fixed"
         list(paste(p$Effects, p$Group), num(p$Coefficient, p$SE[fx], p$CI_low[fx], p$z[fx],
                                             p$p[fx]))
       }),
  list(name = "parameters::model_parameters, group levels", se = 0.01, pkg = "parameters", tol = 2e-3,
       get = function(m) {
         p <- suppressMessages(parameters::model_parameters(m, effects = "random",
                                                            group_level = TRUE))
         list(paste(p$Group, p$Level), num(p$Coefficient, p$SE, p$CI_high))
       }),
  list(name = "ggeffects::ggpredict with intervals", se = 0.01, pkg = "ggeffects", tol = 2e-3,
       by = "period", byc = "trt",
       get = function(m, over) {
         p <- ggeffects::ggpredict(m, over)
         list(as.character(p$x), num(p$predicted, p$conf.low, p$conf.high))
       }),
  list(name = "car::Anova type II and III", se = 0.02, pkg = "car", tol = 1e-3,
       get = function(m) {
         a2 <- car::Anova(m)
         a3 <- car::Anova(m, type = "III")
         list(c(names(a2), rownames(a3)), num(a2$Chisq, a2$Df, a3$Chisq))
       }),
  list(name = "drop1 with likelihood-ratio tests", pkg = "stats", tol = 1e-3,
       get = function(m) {
         d <- suppressWarnings(drop1(m, test = "Chisq"))  # the Laplace refits' accuracy note
         list(rownames(d), num(d$LRT[-1L], diff(d$AIC)))
       }),
  list(name = "extractAIC and logLik (Laplace fits)", pkg = "stats", tol = 1e-4, laplace = TRUE,
       get = function(m) list(NULL, num(extractAIC(m), logLik(m)))),
  list(name = "coef(summary(fit))", se = 0.01, pkg = "stats", tol = 1e-3,
       get = function(m) {
         cs <- coef(summary(m))
         list(dimnames(cs), num(cs))
       }),
  # lme4's profile leaves the glmer fit's modes changed: last, and the
  # pair is fitted again for the tests after it
  list(name = "broom.mixed::tidy, profile intervals", pkg = "broom.mixed", tol = 2e-3,
       fixtures = "cbpp", spoils = TRUE,
       get = function(m) {
         t <- suppressMessages(broom.mixed::tidy(m, conf.int = TRUE, conf.method = "profile"))
         list(t$term, num(t$conf.low, t$conf.high))
       })
)

for (fx in c("cbpp", "counts")) {
  for (case in eco_cases) {
    test_that(paste0(case$name, " on ", fx, ": velmoran as glmer"), {
      if (case$pkg != "stats") skip_if_not_installed(case$pkg)
      if (isTRUE(case$laplace) && fx == "cbpp") skip("glmer's logLik at nAGQ > 1 is relative")
      if (!is.null(case$fixtures) && !(fx %in% case$fixtures)) skip("profiles of 7 parameters")
      pair <- eco_pair(fx)
      over <- if (fx == "cbpp") case$by else case$byc
      read <- function(m) if (is.null(over)) case$get(m) else case$get(m, over)
      # the data are found where the fits were made, as drop1 and
      # insight's null models refit
      ours <- read(pair$vm)
      ref <- read(pair$ref)
      expect_identical(ours[[1L]], ref[[1L]])
      expect_equal(length(ours[[2L]]), length(ref[[2L]]))
      tol <- if (!is.null(case$se) && fx == "counts") max(case$tol, case$se) else case$tol
      if (length(ref[[2L]]))
        expect_lte(max(abs(ours[[2L]] - ref[[2L]]) / pmax(1, abs(ref[[2L]]))), tol)
      if (isTRUE(case$spoils)) rm(list = fx, envir = eco_cache)
    })
  }
}

test_that("a singular fit is singular to performance and lme4 alike", {
  skip_if_not_installed("performance")
  # a random intercept the data do not support: 8 groups whose rows share
  # nothing beyond the fixed effects, the group means closer than binomial
  # noise makes them
  d <- data.frame(g = factor(rep(1:8, each = 6)), x = rep(seq(-1, 1, length.out = 6), 8))
  d$y <- rep(c(0, 1, 0, 1, 1, 0), 8)
  vm <- suppressWarnings(velmoran::vm_glmm(y ~ x + (1 | g), data = d))
  ref <- suppressMessages(lme4::glmer(y ~ x + (1 | g), data = d, family = binomial))
  expect_true(lme4::isSingular(ref))
  expect_true(performance::check_singularity(vm))
  expect_false(performance::check_singularity(eco_pair("cbpp")$vm))
})

test_that("arguments other packages pass by convention are taken; others are refused", {
  fit <- eco_pair("cbpp")$vm
  expect_identical(vcov(fit, complete = FALSE), vcov(fit))
  expect_identical(nobs(fit, use.fallback = TRUE), nobs(fit))
  expect_error(vcov(fit, typo = 1), "`typo`")
  expect_error(vcov(fit, type = "sandwich"), "type is \"sandwich\"")
  skip_if_not_installed("broom.mixed")
  expect_error(broom.mixed::tidy(fit, conf_int = TRUE), "`conf_int`")
  expect_error(broom.mixed::tidy(fit, effects = "random"), "effects is \"random\"")
})

test_that("broom.mixed's tables of fits with several terms are glmer's", {
  skip_if_not_installed("broom.mixed")
  n <- 600L
  d <- crossed_slope_counts(n, seed = 2)
  f <- y ~ x + (1 + x | a) + (1 | b)
  vm <- velmoran::vm_glmm(f, data = d, family = "poisson")
  ref <- lme4::glmer(f, data = d, family = stats::poisson)
  for (effects in list(c("ran_pars", "fixed"), "ran_vals")) {
    ours <- broom.mixed::tidy(vm, effects = effects)
    theirs <- broom.mixed::tidy(ref, effects = effects)
    expect_identical(ours[c("effect", "group", "term")], theirs[c("effect", "group", "term")])
    expect_lt(max(abs(ours$estimate - theirs$estimate)), 2e-3)
    # glmer's standard errors of the fixed effects are 1 % small (its
    # deviance near the optimum is not the Laplace value)
    expect_equal(ours$std.error, theirs$std.error, tolerance = 0.02)
  }
  ci <- broom.mixed::tidy(vm, conf.int = TRUE)
  expect_true(all(ci$conf.low < ci$estimate & ci$estimate < ci$conf.high))
  expect_error(broom.mixed::tidy(vm, effects = "ran_coefs"), "several grouping factors")
  g <- broom.mixed::glance(vm)
  expect_equal(g$logLik, as.numeric(logLik(ref)), tolerance = 1e-6)
  expect_equal(g$BIC, BIC(ref), tolerance = 1e-6)
  a <- broom.mixed::augment(vm)
  expect_equal(a$.fitted, unname(predict(ref)), tolerance = 1e-4)
  expect_equal(a$.resid, unname(residuals(ref)), tolerance = 1e-3)

  expect_identical(deparse(formula(terms(vm, random.only = TRUE))),
                   "~(1 + x | a) + (1 | b)")
  if (requireNamespace("emmeans", quietly = TRUE)) {
    d$trt <- factor(rep(c("p", "q", "r"), length.out = n))
    f <- y ~ x + trt + (1 | a) + (1 | b)
    ours <- summary(emmeans::emmeans(velmoran::vm_glmm(f, data = d, family = "poisson"), "trt"))
    theirs <- summary(emmeans::emmeans(lme4::glmer(f, data = d, family = stats::poisson), "trt"))
    expect_identical(as.character(ours$trt), as.character(theirs$trt))
    expect_lt(max(abs(ours$emmean - theirs$emmean)), 1e-3)
    expect_equal(ours$SE, theirs$SE, tolerance = 0.02)
  }
  if (requireNamespace("car", quietly = TRUE)) {
    ours <- car::Anova(vm)
    expect_identical(dimnames(ours), dimnames(car::Anova(ref)))
    expect_equal(ours$Chisq, car::Anova(ref)$Chisq, tolerance = 0.03)
  }
  if (requireNamespace("parameters", quietly = TRUE)) {
    ours <- parameters::model_parameters(vm)
    theirs <- parameters::model_parameters(ref)
    expect_identical(paste(ours$Parameter, ours$Group), paste(theirs$Parameter, theirs$Group))
    expect_lt(max(abs(ours$Coefficient - theirs$Coefficient)), 2e-3)
  }

  if (requireNamespace("performance", quietly = TRUE)) {
    # both warn that the counts' mean is small for the lognormal approximation
    quiet <- function(x) suppressWarnings(x)
    expect_equal(quiet(performance::icc(vm))$ICC_adjusted,
                 quiet(performance::icc(ref))$ICC_adjusted, tolerance = 1e-3)
    expect_equal(unlist(quiet(performance::r2(vm))), unlist(quiet(performance::r2(ref))),
                 tolerance = 1e-3)
    expect_identical(performance::check_singularity(vm), performance::check_singularity(ref))
    expect_equal(performance::check_overdispersion(vm)$chisq_statistic,
                 performance::check_overdispersion(ref)$chisq_statistic, tolerance = 1e-3)
  }

  # a nested fit: both levels' rows, as glmer names them
  d$s <- factor((as.integer(d$a) - 1L) %/% 4L)
  nf <- velmoran::vm_glmm(y ~ x + (1 | s/a), data = d, family = "poisson")
  t <- broom.mixed::tidy(nf, effects = c("ran_pars", "fixed", "ran_coefs"))
  expect_identical(unique(t$group[t$effect == "ran_pars"]), c("a:s", "s"))
  expect_identical(sum(t$effect == "ran_coefs"), 2L * (40L + 10L))
  expect_equal(broom.mixed::glance(nf)$logLik, nf$loglik)
  expect_equal(broom.mixed::augment(nf, data = d)$.resid,
               residuals(nf, type = "deviance"))
})

test_that("performance, parameters and car read nested fits as they read glmer's", {
  skip_if_not_installed("performance")
  skip_if_not_installed("parameters")
  set.seed(7)
  d <- expand.grid(pupil = 1:8, class = 1:4, school = 1:30)
  d$x <- rnorm(nrow(d))
  d$y <- rpois(nrow(d), exp(2 + 0.6 * d$x + rnorm(30L, sd = 0.8)[d$school] +
                              rnorm(120L, sd = 0.5)[(d$school - 1L) * 4L + d$class]))
  d$school <- factor(d$school)
  d$class <- factor(d$class)
  f <- y ~ x + (1 | school/class)
  vm <- velmoran::vm_glmm(f, data = d, family = "poisson")
  ref <- lme4::glmer(f, data = d, family = stats::poisson)
  # the adaptive fit and glmer's Laplace fit differ in the third digit
  expect_equal(performance::icc(vm)$ICC_adjusted, performance::icc(ref)$ICC_adjusted,
               tolerance = 1e-2)
  expect_equal(unlist(performance::r2(vm)), unlist(performance::r2(ref)), tolerance = 1e-2)
  ours <- parameters::model_parameters(vm)
  theirs <- parameters::model_parameters(ref)
  expect_identical(paste(ours$Parameter, ours$Group), paste(theirs$Parameter, theirs$Group))
  expect_equal(ours$Coefficient, theirs$Coefficient, tolerance = 1e-2)
  skip_if_not_installed("car")
  expect_equal(car::Anova(vm)$Chisq, car::Anova(ref)$Chisq, tolerance = 2e-2)
})

test_that("ggeffects' predictions of fits with several terms are glmer's", {
  skip_if_not_installed("ggeffects")
  set.seed(4)
  n <- 900L
  d <- data.frame(a = factor(sample(45L, n, TRUE)), b = factor(sample(15L, n, TRUE)),
                  x = rnorm(n), trt = factor(sample(c("p", "q", "r"), n, TRUE)))
  d$s <- factor((as.integer(d$a) - 1L) %/% 5L)
  d$y <- rpois(n, exp(0.3 + 0.4 * d$x + c(p = 0, q = 0.3, r = -0.2)[as.character(d$trt)] +
                        rnorm(45L, 0, 0.5)[d$a] + rnorm(15L, 0, 0.4)[d$b] +
                        rnorm(9L, 0, 0.3)[d$s]))
  # Laplace fits on both sides (a nested fit at one node is the joint
  # Laplace approximation), so that they maximise the same objective;
  # glmer's standard errors are 1 % small (see the head of this file)
  cases <- list(list(f = y ~ x + trt + (1 | a) + (1 | b), type = c("fixed", "random")),
                list(f = y ~ x + trt + (1 + x | a) + (1 | b), type = "fixed"),
                list(f = y ~ x + trt + (1 | s/a), type = "fixed"))
  for (cs in cases) {
    vm <- suppressWarnings(vm_glmm(cs$f, data = d, family = "poisson", points = 1))
    ref <- lme4::glmer(cs$f, data = d, family = stats::poisson)
    what <- deparse(cs$f)
    for (type in cs$type) {
      ours <- ggeffects::ggpredict(vm, c("trt", "x [-1, 1]"), type = type)
      theirs <- ggeffects::ggpredict(ref, c("trt", "x [-1, 1]"), type = type)
      expect_identical(paste(ours$x, ours$group), paste(theirs$x, theirs$group), label = what)
      expect_equal(ours$predicted, theirs$predicted, tolerance = 2e-3, label = what)
      # the intervals' half-widths on the link scale
      w <- function(p) log(p$conf.high / p$predicted)
      expect_equal(w(ours), w(theirs), tolerance = 0.02, label = paste(what, type))
    }
    ours <- ggeffects::ggemmeans(vm, "trt")
    theirs <- ggeffects::ggemmeans(ref, "trt")
    expect_equal(ours$predicted, theirs$predicted, tolerance = 2e-3, label = what)
    expect_equal(ours$conf.low, theirs$conf.low, tolerance = 0.02, label = what)
  }
  # type = "random" of a one-factor fit: at the grid's level of the factor,
  # the interval widened as ggeffects widens it for glmer
  pair <- eco_pair("cbpp")
  ours <- ggeffects::ggpredict(pair$vm, "period", type = "random")
  theirs <- ggeffects::ggpredict(pair$ref, "period", type = "random")
  expect_equal(ours$predicted, theirs$predicted, tolerance = 2e-3)
  expect_equal(ours$conf.low, theirs$conf.low, tolerance = 0.01)
  expect_error(ggeffects::ggpredict(pair$vm, "period", type = "zero_inflated"),
               "type \"fe.zi\" is not available")
})
