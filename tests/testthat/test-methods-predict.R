# Fitted values, residuals, predictions, simulations and the model
# accessors, conditional on the modes as lme4 has them.

skip_if_not_installed("lme4")
data(cbpp, package = "lme4")
data(sleepstudy, package = "lme4")
cbpp_formula <- cbind(incidence, size - incidence) ~ period + (1 | herd)
sleep <- transform(sleepstudy, y = as.integer(Reaction > 300))

cbpp_fit <- vm_glmm(cbpp_formula, data = cbpp)
sleep_fit <- vm_glmm(y ~ Days + (1 + Days | Subject), data = sleep)

set.seed(3)
tp_data <- local({
  g <- rep(1:30, each = 6)
  x <- rnorm(180)
  b <- rnorm(30)[g]
  a <- 0.3 * b + rnorm(30, sd = 0.4)[g]
  pos <- rbinom(180, 1, plogis(0.2 + 0.5 * x + b))
  data.frame(y = ifelse(pos == 1, exp(1 + 0.3 * x + a + rnorm(180, sd = 0.5)), 0), x, g)
})
tp_fit <- vm_twopart(y ~ x + (1 | g), data = tp_data)

test_that("fitted values, residuals and predictions match glmer's", {
  ref <- lme4::glmer(cbpp_formula, data = cbpp, family = binomial, nAGQ = 25)
  expect_equal(fitted(cbpp_fit), unname(fitted(ref)), tolerance = 1e-4)
  for (type in c("deviance", "pearson", "response"))
    expect_equal(residuals(cbpp_fit, type = type), unname(residuals(ref, type = type)),
                 tolerance = 1e-4, info = type)
  expect_identical(residuals(cbpp_fit), residuals(cbpp_fit, type = "deviance"))
  nd <- cbpp[c(1, 5, 9), ]
  for (rf in list(NULL, NA, ~0)) {
    expect_equal(predict(cbpp_fit, nd, re.form = rf), predict(ref, nd, re.form = rf),
                 tolerance = 1e-4)
    expect_equal(predict(cbpp_fit, re.form = rf, type = "response"),
                 unname(predict(ref, re.form = rf, type = "response")), tolerance = 1e-4)
  }
})

test_that("predictions for new data use the right effects, columns and standard errors", {
  nd <- data.frame(Days = c(0, 5, 9), Subject = factor(c("308", "335", "999")))
  expect_error(predict(sleep_fit, nd), "groups the fit has not seen \\(Subject = 999\\)")
  p <- predict(sleep_fit, nd, allow.new.levels = TRUE)
  b <- fixef(sleep_fit)
  u <- ranef(sleep_fit)$Subject
  by_hand <- c(b[1] + u["308", 1], b[1] + u["335", 1] + 5 * (b[2] + u["335", 2]), b[1] + 9 * b[2])
  expect_equal(unname(p), unname(by_hand))
  rows <- c(which(sleep$Subject == "308" & sleep$Days == 0),
            which(sleep$Subject == "335" & sleep$Days == 5))
  expect_equal(predict(sleep_fit, nd[1:2, ]), predict(sleep_fit)[rows], ignore_attr = TRUE)

  # without the random effects newdata needs no grouping column
  s <- predict(cbpp_fit, cbpp[c(1, 9), c("period", "size")], re.form = NA, se.fit = TRUE)
  V <- vcov(cbpp_fit)
  expect_equal(unname(s$se.fit), sqrt(c(V[1, 1], sum(V[1:2, 1:2]))))
  r <- predict(cbpp_fit, cbpp[c(1, 9), ], re.form = NA, se.fit = TRUE, type = "response")
  expect_equal(r$se.fit, s$se.fit * dlogis(s$fit))

  # the two-part amount: its mean on the log scale, and on the response's scale
  m <- predict(tp_fit, tp_data[1:3, ], part = "amount")
  expect_equal(predict(tp_fit, tp_data[1:3, ], part = "amount", type = "response"),
               exp(m + sigma(tp_fit)^2 / 2))
  occ <- tp_data$y > 0
  expect_equal(residuals(tp_fit, part = "amount", type = "response")[occ],
               log(tp_data$y[occ]) - fitted(tp_fit, part = "amount")[occ])
  expect_true(all(is.na(residuals(tp_fit, part = "amount")[!occ])))
  expect_equal(residuals(tp_fit, type = "response"), as.numeric(occ) - fitted(tp_fit))
})

test_that("negative binomial residuals use the fitted size", {
  skip_if_not_installed("MASS")
  epil <- MASS::epil
  fit <- vm_glmm(y ~ trt + lbase + (1 | subject), data = epil, family = "negbin")
  mu <- fitted(fit)
  fam <- MASS::negative.binomial(fit$varcorr$size)
  expect_equal(residuals(fit, type = "pearson"), (epil$y - mu) / sqrt(fam$variance(mu)))
  expect_equal(residuals(fit), sign(epil$y - mu) * sqrt(fam$dev.resids(epil$y, mu, 1)))
  expect_equal(family(fit)$variance(mu), fam$variance(mu))
})

test_that("rows dropped by na.exclude come back as NA", {
  d <- cbpp
  d$period[c(3, 10)] <- NA
  fit <- vm_glmm(cbpp_formula, data = d, na.action = na.exclude)
  for (v in list(fitted(fit), residuals(fit, type = "pearson"), predict(fit))) {
    expect_length(v, nrow(d))
    expect_identical(which(is.na(v)), c(3L, 10L))
  }
})

test_that("simulations: new effects by default, the modes with re.form = NULL", {
  a <- simulate(cbpp_fit, nsim = 3, seed = 7)
  expect_identical(names(a), c("sim_1", "sim_2", "sim_3"))
  expect_identical(dim(a$sim_1), c(nrow(cbpp), 2L))
  expect_equal(rowSums(a$sim_2), cbpp$size)
  expect_identical(simulate(cbpp_fit, nsim = 3, seed = 7), a)

  # the mean incidence of many simulations against its expectation: with new
  # effects, the marginal probability (integrated over the fitted effect
  # distribution); conditional on the modes, the fitted probability
  n <- 400
  sims <- simulate(cbpp_fit, nsim = n, seed = 1)
  mean_inc <- rowMeans(sapply(sims, function(s) s[, 1]))
  sd_b <- cbpp_fit$varcorr$sd
  moment <- function(e, k)
    integrate(function(b) plogis(e + b)^k * dnorm(b, sd = sd_b), -Inf, Inf)$value
  m1 <- sapply(velmoran:::fixed_predictor(cbpp_fit), moment, k = 1)
  m2 <- sapply(velmoran:::fixed_predictor(cbpp_fit), moment, k = 2)
  N <- cbpp$size
  v <- N * (m1 - m1^2) + N * (N - 1) * (m2 - m1^2)
  expect_lt(max(abs(mean_inc - N * m1) / sqrt(v / n)), 4.5)
  cond <- simulate(cbpp_fit, nsim = n, seed = 2, re.form = NULL)
  cinc <- rowMeans(sapply(cond, function(s) s[, 1]))
  mu <- cbpp$size * fitted(cbpp_fit)
  expect_lt(max(abs(cinc - mu) / sqrt(mu * (1 - fitted(cbpp_fit)) / n)), 4.5)

  b <- simulate(sleep_fit, seed = 1)$sim_1
  expect_true(all(b %in% 0:1))
  t <- simulate(tp_fit, nsim = 2, seed = 3)
  expect_true(all(t$sim_1 >= 0) && any(t$sim_1 == 0) && any(t$sim_1 > 0))
})

test_that("update refits through formula and getCall", {
  f <- formula(cbpp_fit)
  expect_identical(deparse(f), deparse(cbpp_formula))
  smaller <- update(cbpp_fit, . ~ . - period)
  direct <- vm_glmm(cbind(incidence, size - incidence) ~ (1 | herd), data = cbpp)
  expect_equal(smaller$loglik, direct$loglik)
  probit <- update(cbpp_fit, link = "probit")
  expect_identical(probit$link, "probit")
  expect_identical(model.frame(cbpp_fit), cbpp_fit$frame)
  expect_identical(colnames(model.matrix(cbpp_fit)), names(fixef(cbpp_fit)))
  expect_identical(colnames(model.matrix(tp_fit, part = "amount")), c("(Intercept)", "x"))
})

test_that("accessors: lme4's meanings", {
  cases <- list(
    list(deviance(cbpp_fit), -2 * cbpp_fit$loglik),
    list(df.residual(cbpp_fit), nrow(cbpp) - 5L),
    list(attr(logLik(sleep_fit), "df"), 5L),
    list(nobs(sleep_fit), nrow(sleep)),
    list(sigma(cbpp_fit), 1),
    list(sigma(tp_fit), tp_fit$varcorr$sigma),
    list(family(cbpp_fit)$link, "logit"),
    list(family(tp_fit, part = "amount")$family, "gaussian"),
    list(attr(logLik(vm_glmm(y ~ Days + (1 + Days || Subject), data = sleep)), "df"), 4L))
  for (i in seq_along(cases)) expect_equal(cases[[i]][[1]], cases[[i]][[2]], info = i)
  expect_output(print(cbpp_fit), "herd +\\(Intercept\\)")
  expect_output(print(summary(sleep_fit, correlation = TRUE)), "Correlation of fixed effects")
})

test_that("a singular fit is flagged by print and summary", {
  d <- sleep
  d$y <- as.integer(d$Days > 4)
  fit <- suppressWarnings(vm_glmm(y ~ (1 | Subject), data = d))
  expect_true(fit$singular)
  expect_output(print(fit), "boundary \\(singular\\) fit")
  expect_output(print(summary(fit)), "boundary \\(singular\\) fit")
})

test_that("every method names the argument it does not take", {
  cases <- list(
    list(quote(ranef(cbpp_fit, whichel = "herd")), "ranef\\(\\) does not take the argument `whichel`"),
    list(quote(predict(cbpp_fit, newparams = list())), "`newparams`"),
    list(quote(predict(cbpp_fit, re.form = ~ (1 | period))), "re.form is"),
    list(quote(predict(cbpp_fit, type = "terms")), "type is \"terms\""),
    list(quote(simulate(cbpp_fit, newdata = cbpp)), "`newdata`"),
    list(quote(simulate(cbpp_fit, nsim = 0)), "nsim is 0"),
    list(quote(residuals(cbpp_fit, type = "working")), "type is \"working\""),
    list(quote(logLik(cbpp_fit, 1)), "an unnamed argument \\(1\\)"),
    list(quote(VarCorr(cbpp_fit, sigma = 2)), "takes no sigma"),
    list(quote(coef(cbpp_fit, complete = TRUE)), "`complete`"),
    list(quote(model.matrix(cbpp_fit, type = "random")), "type is \"random\""),
    list(quote(fitted(cbpp_fit, part = "amount")), "part applies only to two-part fits"),
    list(quote(residuals(tp_fit, part = "both")), "part is \"both\""),
    list(quote(vcov(cbpp_fit, correlation = TRUE)), "`correlation`"),
    list(quote(summary(cbpp_fit, digits = 3)), "`digits`"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
})
