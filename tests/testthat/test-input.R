# What the fitting functions make of their input, and the checks of the
# data and of the estimate around a fit.

small_binary <- function(K = 20, n = 8, seed = 1) {
  set.seed(seed)
  g <- rep(seq_len(K), each = n)
  x <- rnorm(K * n)
  y <- rbinom(K * n, 1, plogis(-0.3 + 0.6 * x + rnorm(K, sd = 0.8)[g]))
  data.frame(y, x, w = rnorm(K * n), g = factor(g))
}

collect_warnings <- function(expr) {
  warned <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warned)
}

test_that("y ~ . takes the caller's columns and nothing else", {
  d <- small_binary()
  dot <- vm_glmm(y ~ . - g + (1 | g), data = d)
  explicit <- vm_glmm(y ~ x + w + (1 | g), data = d)
  expect_identical(names(dot$theta), c("(Intercept)", "x", "w", "log_sd"))
  expect_identical(dot$theta, explicit$theta)
  expect_error(vm_glmm(y ~ . + (1 | g), data = NULL), "y ~ . needs data given as a data frame")
})

test_that("errors give the caller's row numbers, also after rows are dropped", {
  d <- small_binary()
  d$x[2] <- NA
  d$y[7] <- 2
  expect_error(vm_glmm(y ~ x + (1 | g), data = d), "row 7 has 2")
  counts <- transform(d, y = replace(rpois(nrow(d), 2), 9, 1.5))
  expect_error(vm_glmm(y ~ x + (1 | g), data = counts, family = "poisson"),
               "counts must be whole numbers not below 0; row 9 has 1.5")
  ng <- small_binary()
  ng$g[c(4, 11)] <- NA
  expect_error(vm_glmm(y ~ x + (1 | g), data = ng, na.action = na.pass),
               "grouping factor g is missing in rows 4, 11 \\(na.action = na.pass")
  nx <- small_binary()
  nx$x[5] <- NA
  expect_error(vm_glmm(y ~ x + (1 | g), data = nx, na.action = "na.pass"),
               "a fixed-effect column is missing in row 5")
})

test_that("a proportion response takes the numbers of trials as weights", {
  d <- data.frame(g = factor(rep(1:12, each = 4)), x = rep(c(-1, 0, 1, 2), 12))
  set.seed(2)
  d$n <- rep(c(5, 8, 10, 3), 12)
  d$s <- rbinom(48, d$n, plogis(0.2 + 0.5 * d$x + rnorm(12, sd = 0.5)[d$g]))
  prop <- vm_glmm(s / n ~ x + (1 | g), data = d, weights = n)
  counts <- vm_glmm(cbind(s, n - s) ~ x + (1 | g), data = d)
  expect_identical(prop$theta, counts$theta)
  expect_equal(as.numeric(logLik(prop)), as.numeric(logLik(counts)))
  d$r <- d$s / d$n
  d$r[6] <- 0.3
  cases <- list(
    list(quote(vm_glmm(r ~ x + (1 | g), data = d, weights = n)),
         "proportion times weights must give whole numbers of successes; row 6 has 0.3 x 8"),
    list(quote(vm_glmm(cbind(s, n - s) ~ x + (1 | g), data = d, weights = n)),
         "weights: a cbind\\(successes, failures\\) response already gives the numbers of trials"),
    list(quote(vm_glmm(s ~ x + (1 | g), data = d, weights = -n, family = "poisson")),
         "weights must be finite and not negative but row 1 has -5"),
    list(quote(vm_glmm(r ~ x + (1 | g), data = d, weights = n[-1])),
         "weights has length 47 but the data have 48 rows"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("arguments are checked and the message names the one at fault", {
  d <- small_binary()
  f <- y ~ x + (1 | g)
  cases <- list(
    list(quote(vm_glmm(f, data = d, points = 301)),
         "points is 301 but the AGQ rule can use at most 300"),
    list(quote(vm_glmm(f, data = d, rule = "GH", points = 1001)),
         "points is 1001 but the GH rule can use at most 1000"),
    list(quote(vm_glmm(f, data = d, rule = "QMC", points = 2e8)),
         "points is 200000000 but the QMC rule can use at most 107374182 for 20 clusters"),
    list(quote(vm_glmm(f, data = d, points = 2.5)), "points is 2.5 but must be a whole number"),
    list(quote(vm_glmm(f, data = d, control = list(maxit = 10))),
         "control: \"maxit\" is not a setting of nlminb"),
    list(quote(vm_glmm(f, data = d, optimizer = "BFGS", control = list(iter.max = 10))),
         "control: \"iter.max\" is not a setting of BFGS"),
    list(quote(vm_glmm(f, data = d, threads = 2)), "threads is 2 but applies only to the workers"),
    list(quote(vm_glmm(f, data = d, seed = 1)),
         "seed is given but only rule = \"QMC\" draws points"),
    list(quote(vm_glmm(f, data = d, start = c(0, 0, 0, 0))),
         "start must be 3 finite numbers \\(\\(Intercept\\), x, log_sd\\)"),
    list(quote(vm_glmm(f, data = d, family = "poisson", start = c(0, 0, 800))),
         "start: the log-likelihood is not finite at the given values"),
    list(quote(vm_glmm(f, data = d, na.action = 3)), "na.action must be a function"),
    list(quote(vm_glmm(f, data = "d")), "data must be a data frame, not character"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("random-effect terms velmoran does not fit are refused by name", {
  d <- small_binary()
  d$h <- factor(rep(1:4, 40))
  d$f7 <- factor(rep(letters[1:7], length.out = nrow(d)))
  cases <- list(
    list(quote(vm_glmm(y ~ x + (1 | g:h), data = d)),
         "the term \\(1 \\| g:h\\) groups by the interaction g:h"),
    # a factor slope gives its contrast columns: 7 effects, one more than the limit
    list(quote(vm_glmm(y ~ x + (f7 | g), data = d)),
         "the term \\(f7 \\| g\\) gives 7 random effects \\(\\(Intercept\\), f7b, .*f7g\\) but at most 6"),
    list(quote(vm_glmm(y ~ x + (1 + x + w | g), data = d, rule = "GH")),
         "3 random effects with the logit model are available only with rule = \"AGQ\""),
    list(quote(vm_glmm(y ~ x + (0 | g), data = d)),
         "the term \\(0 \\| g\\) holds no random effect"),
    list(quote(vm_glmm(y ~ x * (1 | g), data = d)), "must be added to the fixed effects"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("a constant response or separation is reported and not called converged", {
  d <- small_binary()
  d$zero <- 0L
  d$sep <- as.integer(d$x > 0)
  d$z <- rep(0:1, 80)
  d$quasi <- ifelse(d$z == 1, 1L, d$y)
  d$three <- 3L
  cases <- list(
    list(quote(vm_glmm(zero ~ x + (1 | g), data = d)),
         "response is constant \\(every trial is a failure\\)", FALSE),
    list(quote(vm_glmm(sep ~ x + (1 | g), data = d)), "complete separation by \\(Intercept\\), x",
         FALSE),
    list(quote(vm_glmm(quasi ~ x + z + (1 | g), data = d)), "quasi-complete separation by z",
         FALSE),
    list(quote(vm_glmm(zero ~ x + (1 | g), data = d, family = "poisson")),
         "response is constant \\(every count is 0\\)", FALSE),
    list(quote(vm_glmm(three ~ x + (1 | g), data = d, family = "poisson")),
         "response is constant \\(every count is 3\\): the random-effect sd cannot", TRUE))
  for (case in cases) {
    r <- collect_warnings(eval(case[[1]]))
    expect_match(r$warnings, case[[2]], all = FALSE)
    expect_identical(r$value$converged, case[[3]])
    if (!case[[3]]) {
      expect_match(r$value$message, "maximum lies at infinity")
      expect_match(r$warnings, "did not converge", all = FALSE)
    }
  }
})

test_that("aliased columns are dropped with lme4's message", {
  d <- small_binary()
  d$x2 <- 2 * d$x
  expect_message(fit <- vm_glmm(y ~ x + x2 + (1 | g), data = d),
                 "fixed-effect model matrix is rank deficient so dropping 1 column / coefficient")
  expect_identical(names(fit$theta), c("(Intercept)", "x", "log_sd"))
  expect_identical(attr(fit$X, "col.dropped"), c(x2 = 3L))
  expect_equal(fit$theta, vm_glmm(y ~ x + (1 | g), data = d)$theta)
})

test_that("an sd of 0 and a correlation of -1 are singular fits", {
  # identical clusters: no variation between them, so the sd is 0
  d <- data.frame(g = factor(rep(1:15, each = 6)), x = rep(c(-1, -0.5, 0, 0.5, 1, 1.5), 15),
                  y = rep(c(0, 1, 0, 1, 1, 0), 15))
  r <- collect_warnings(vm_glmm(y ~ x + (1 | g), data = d))
  expect_true(r$value$singular)
  expect_lt(r$value$varcorr$sd[[1]], 1e-4)
  expect_match(r$warnings, "boundary .* log_sd as known", all = FALSE)
  expect_true(all(is.finite(diag(vcov(r$value)))))
  expect_true(is.na(r$value$vcov_theta["log_sd", "log_sd"]))
  skip_if_not_installed("MASS")
  data(bacteria, package = "MASS")
  # the correlation of this intercept and slope is +1, so with the slope's
  # sign turned it is -1
  r <- collect_warnings(vm_glmm(y ~ trt + week + (1 + I(-week) | ID), data = bacteria))
  expect_true(r$value$singular)
  expect_lt(r$value$varcorr$corr, -0.99)
  expect_match(r$warnings, "boundary .* log_R22 as known", all = FALSE)
  # judged on the parameters: sd = 0 and correlations of -1 and +1 are
  # boundaries, the sd of a slope on the scale of its column
  vc <- function(sd, corr) {
    F <- if (length(sd) == 1L) matrix(sd) else
      matrix(c(sd[1L], sd[2L] * corr, 0, sd[2L] * sqrt(1 - corr^2)), 2L)
    list(sd = sd, corr = corr, factor = F)
  }
  cases <- list(
    list(1L, vc(0, NULL), 1, "log_sd"),
    list(1L, vc(0.5, NULL), 1, character(0)),
    list(1L, vc(1e-3, NULL), 0.01, "log_sd"),
    list(2L, vc(c(0.5, 0.2), -1), c(1, 1), "log_R22"),
    list(2L, vc(c(0.5, 0.2), 1 - 1e-7), c(1, 1), "log_R22"),
    list(2L, vc(c(0.5, 0.2), -0.9), c(1, 1), character(0)),
    list(2L, vc(c(0, 0.2), 0), c(1, 1), "log_R11"))
  for (case in cases)
    expect_identical(velmoran:::boundary_entries("logit", case[[1]], "correlated", case[[2]],
                                                 case[[3]]), case[[4]])
})

test_that("the accuracy check at twice the points warns when the two disagree", {
  skip_if_not_installed("lme4")
  data(cbpp, package = "lme4")
  f <- cbind(incidence, size - incidence) ~ period + (1 | herd)
  fit <- vm_glmm(f, data = cbpp, points = 10)
  expect_identical(fit$accuracy$points_2x, 20L)
  expect_lt(abs(fit$accuracy$diff), 1e-6)
  # one node is the Laplace approximation, a hundredth off on these data
  r <- collect_warnings(vm_glmm(f, data = cbpp, points = 1))
  expect_gt(abs(r$value$accuracy$diff), 1e-3)
  expect_match(r$warnings, "changes by .* with 2 instead of 1 points", all = FALSE)
})
