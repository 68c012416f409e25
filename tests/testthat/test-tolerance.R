# Integration to a tolerance: per-cluster rungs of a ladder of rules.

# The hard cases of a single node count and three real sets: each fit at
# the default tol must lie within 1e-4 of the fit at 40 nodes (20 x 20
# pairs), and its reported error must bound the error of its own
# log-likelihood at its estimate, measured against 40 nodes there.
tolerance_cases <- function() {
  cases <- list()
  set.seed(1)
  g <- rep(1:30, each = 2000)
  x <- rnorm(60000)
  y <- rbinom(60000, 1, plogis(-1 + 0.5 * x + rnorm(30, sd = 3.7)[g]))
  cases$large_sd <- list(f = y ~ x + (1 | g), data = data.frame(y, x, g), family = "binomial")
  set.seed(2)
  g <- rep(1:20, each = 6)
  x <- rep(c(-1, 1), length.out = 120)
  y <- rbinom(120, 1, plogis(3 * x + rnorm(20, sd = 2)[g]))
  cases$separated <- list(f = y ~ x + (1 | g), data = data.frame(y, x, g), family = "binomial")
  set.seed(3)
  g <- rep(1:200, each = 10)
  x <- rnorm(2000)
  y <- rbinom(2000, 1, plogis(-2 + rnorm(200, sd = 1.5)[g] + (0.5 + rnorm(200)[g]) * x))
  cases$skewed_pair <- list(f = y ~ x + (1 + x | g), data = data.frame(y, x, g),
                            family = "binomial")
  if (requireNamespace("lme4", quietly = TRUE)) {
    cbpp <- get(utils::data("cbpp", package = "lme4", envir = environment()))
    cases$cbpp <- list(f = cbind(incidence, size - incidence) ~ period + (1 | herd),
                       data = cbpp, family = "binomial")
    VerbAgg <- get(utils::data("VerbAgg", package = "lme4", envir = environment()))
    cases$verbagg <- list(f = r2 ~ Anger + Gender + btype + situ + (1 + mode | id),
                          data = VerbAgg, family = "binomial")
  }
  if (requireNamespace("MASS", quietly = TRUE)) {
    epil <- get(utils::data("epil", package = "MASS", envir = environment()))
    cases$epil <- list(f = y ~ trt + lbase + lage + V4 + (1 | subject), data = epil,
                       family = "poisson")
  }
  cases
}

test_that("fits at the default tol are within 1e-4 of 40 nodes and bound their own error", {
  for (name in names(cases <- tolerance_cases())) {
    cs <- cases[[name]]
    fit <- vm_glmm(cs$f, data = cs$data, family = cs$family)
    top <- if (fit$dims == 2L) 20L else 40L
    ref <- vm_glmm(cs$f, data = cs$data, family = cs$family, points = top)
    expect_lt(abs(fit$loglik - ref$loglik), 1e-4, label = name)
    it <- fit$integration
    expect_true(it$confirmed, label = name)
    expect_lte(it$error, 1e-4, label = name)
    eng <- velmoran:::make_engine(fit$engine_setup$setup, velmoran:::fit_engine_setup(fit)$arrays,
                                  "AGQ", top)
    exact <- eng$eval(velmoran:::theta_to_par(fit))$loglik
    # (errors far below tol may exceed their estimate: a difference of two
    # rules whose errors are alike understates both)
    expect_lte(abs(fit$loglik_lib - exact), max(it$error, 1e-6), label = name)
    expect_match(capture.output(print(fit))[2], "to tol = 1e-04 \\(estimated error")
  }
})

test_that("a cluster's rung depends on its own data and the parameter only", {
  # One prepared problem of all clusters, one of every third: the rungs,
  # their errors and values agree bit for bit, as they must for shards, and
  # so do the modes the climb leaves for the evaluations after it, whatever
  # the problem evaluated before (here only the smaller one, elsewhere).
  set.seed(4)
  K <- 60
  g <- rep(seq_len(K), times = sample(3:40, K, replace = TRUE))
  x <- rnorm(length(g))
  y <- rbinom(length(g), 1, plogis(0.3 * x + rnorm(K, sd = 2)[g]))
  X <- cbind(1, x)
  par <- c(0.1, 0.3, 1.8)
  ladder <- velmoran:::rule_ladder(1L)
  choose <- function(keep, before = NULL) {
    rows <- g %in% keep
    prob <- velmoran:::vm_problem("logit", dims = 1L, csize = tabulate(g[rows])[keep],
                                  X = X[rows, ], y = as.integer(y[rows]),
                                  trials = rep(1L, sum(rows)))
    if (!is.null(before)) velmoran:::vm_evaluate(prob, before, 0, 1)
    ch <- .Call("velmoran_choose_levels", prob$ptr, par, ladder, rep(1e-6, length(keep)), NULL,
                NULL, PACKAGE = "velmoran")
    c(ch, list(modes = velmoran:::vm_modes(prob)))
  }
  all <- choose(seq_len(K))
  part <- seq(2, K, by = 3)
  some <- choose(part, before = par + c(0.4, -0.2, 0.5))
  expect_true(all(is.finite(all$modes)))
  expect_identical(some$modes, all$modes[part, , drop = FALSE])
  expect_identical(some$level, all$level[part])
  expect_identical(some$error, all$error[part])
  expect_identical(some$cluster_loglik, all$cluster_loglik[part])
  expect_identical(some$values, all$values[part, ])
  expect_true(length(unique(all$level)) > 1L)
})

test_that("the tolerance goes where the errors are, per node evaluation", {
  # Four rungs of 1, 2, 4 and 8 points; each cluster's values converge to
  # its top's. A lower rung's bound is its distance from the top plus the
  # top's estimate.
  allocate <- function(values, top, top_error, rows, target, floor = 1L)
    .Call("velmoran_allocate_levels", values, as.integer(top), top_error, as.double(rows),
          c(1, 2, 4, 8), floor, target, PACKAGE = "velmoran")
  values <- rbind(c(-1e-2, -1e-4, -1e-6, 0),  # skewed
                  c(-1e-6, -1e-8, 0, NA),     # nearly Gaussian, top at rung 3
                  c(-1e-2, -1e-4, -1e-6, 0),  # as the first but 100 times the rows
                  c(-1, -0.5, -0.2, 0))       # its top's estimate is not finite
  a <- allocate(values, c(4, 3, 4, 4), c(1e-9, 1e-9, 1e-9, Inf), c(1, 1, 100, 1), 1e-3)
  # The skewed cluster pays for its error, its big twin cannot afford more
  # than the same rung, the Gaussian one stays at the floor and the
  # unbounded one keeps its top without holding the others up.
  expect_identical(a$level, c(2L, 1L, 2L, 4L))
  expect_equal(a$error, c(1e-4 + 1e-9, 1e-6 + 1e-9, 1e-4 + 1e-9, Inf))
  # Without the unbounded cluster the bounds meet the target with the
  # cheapest steps; with the floor raised no cluster goes below it.
  b <- allocate(values[1:3, ], c(4, 3, 4), rep(1e-9, 3), c(1, 1, 100), 1e-5)
  expect_lte(sum(b$error), 1e-5)
  expect_identical(b$level, c(3L, 2L, 3L))
  expect_identical(allocate(values[1:3, ], c(4, 3, 4), rep(1e-9, 3), c(1, 1, 100), 1,
                            floor = 2L)$level, c(2L, 2L, 2L))
})

test_that("a cluster at a rung gets the bits of that rule, for every q", {
  # q = 1 to 3 (products) and q = 4 (explicit product grids): evaluating every
  # cluster at its own rung equals evaluating each rung's clusters by the
  # plain rule.
  set.seed(5)
  for (q in c(1L, 2L, 3L, 4L)) {
    K <- 12
    csize <- rep(7L, K)
    N <- sum(csize)
    Z <- if (q > 1L) cbind(1, matrix(rnorm(N * (q - 1L)), N)) else NULL
    X <- cbind(1, rnorm(N))
    y <- as.integer(rpois(N, 2))
    F <- diag(0.5, q)[lower.tri(diag(q), diag = TRUE)]
    par <- c(0.5, 0.2, F)
    ptr <- .Call("velmoran_prepare", "poisson", q, csize, X, 2L, Z, y, NULL, NULL, NULL, NULL,
                 NULL, NULL, NULL, PACKAGE = "velmoran")
    ladder <- velmoran:::rule_ladder(q)
    levels <- as.integer(rep_len(c(1, 2, 3, length(ladder)), K))
    mixed <- .Call("velmoran_evaluate_levels", ptr, par, ladder, levels, TRUE, TRUE, FALSE,
                   NULL, PACKAGE = "velmoran")
    for (l in unique(levels)) {
      one <- .Call("velmoran_evaluate", ptr, par, ladder[[l]]$nodes, ladder[[l]]$weights,
                   TRUE, TRUE, FALSE, NULL, PACKAGE = "velmoran")
      k <- levels == l
      expect_identical(mixed$cluster_loglik[k], one$cluster_loglik[k])
      expect_identical(mixed$cluster_score[k, ], one$cluster_score[k, ])
      expect_identical(mixed$condvar[k, ], one$condvar[k, ])
    }
    expect_identical(mixed$loglik, velmoran:::exact_sum(mixed$cluster_loglik))
  }
})

test_that("tol and points are checked and never silently ignored", {
  set.seed(6)
  d <- data.frame(g = rep(1:30, each = 5), x = rnorm(150))
  d$y <- rbinom(150, 1, plogis(d$x + rnorm(30)[d$g]))
  for (bad in list(0, -1, NA_real_, c(1e-4, 1e-3), "1e-4", Inf))
    expect_error(vm_glmm(y ~ x + (1 | g), data = d, tol = bad), "tol is .* positive number")
  expect_error(vm_glmm(y ~ x + (1 | g), data = d, tol = 1e-4, points = 5), "both given")
  expect_error(vm_glmm(y ~ x + (1 | g), data = d, tol = 1e-4, rule = "GH"),
               "rule = \"GH\" takes a fixed number")
  # (their accuracy checks at twice the points warn, as they should)
  fixed <- suppressWarnings(vm_glmm(y ~ x + (1 | g), data = d, points = 5))
  expect_null(fixed$integration)
  expect_identical(fixed$points, 5L)
  laplace <- suppressWarnings(vm_glmm(y ~ x + (1 | g), data = d, points = 1))
  expect_match(capture.output(print(laplace))[2], "Laplace")
  prob <- velmoran:::vm_problem("logit", dims = 1L, csize = rep(5L, 30), X = cbind(1, d$x),
                                y = d$y, trials = rep(1L, 150))
  ladder <- velmoran:::rule_ladder(1L)
  expect_error(.Call("velmoran_evaluate_levels", prob$ptr, c(0, 1, 1), ladder,
                     rep(c(1L, 99L), 15), FALSE, FALSE, FALSE, NULL, PACKAGE = "velmoran"),
               paste0("levels\\[2\\] is 99 but must be a rung of the ", length(ladder), " rules"))
  expect_error(.Call("velmoran_choose_levels", prob$ptr, c(0, 1, 1), ladder, rep(0, 30), NULL,
                     NULL, PACKAGE = "velmoran"), "share\\[1\\] is 0")
  expect_error(.Call("velmoran_choose_levels", prob$ptr, c(0, 1, 1), list(), rep(1, 30), NULL,
                     NULL, PACKAGE = "velmoran"), "rules must be a list")
})

test_that("a Gaussian posterior is integrated exactly at the floor rung, for one and two effects", {
  # The one-effect rules are widened beyond the curvature's scale; their
  # weights are normalised, so where the integrand is the Gaussian of the
  # mode and curvature every rung gives the same value and the climb stops
  # at the floor (the widened 4-node rule alone would be 8e-7 off there).
  skip_if_not_installed("lme4")
  sleepstudy <- get(utils::data("sleepstudy", package = "lme4", envir = environment()))
  for (f in list(Reaction ~ Days + (1 | Subject), Reaction ~ Days + (Days | Subject))) {
    fit <- vm_glmm(f, data = sleepstudy, family = "gaussian")
    it <- fit$integration
    expect_identical(unique(it$nodes), as.integer(4^fit$dims), label = deparse(f))
    expect_lt(it$error, 1e-10, label = deparse(f))
    fixed <- vm_glmm(f, data = sleepstudy, family = "gaussian", points = 4)
    expect_equal(fit$loglik, fixed$loglik, tolerance = 1e-10, label = deparse(f))
  }
})

test_that("points = n for four and more effects is the full product, within a stated budget", {
  # Pruned products miss the full product's value on skewed clusters by the
  # same amount at every count; a fixed count must not carry that bias.
  for (q in 4:6) expect_identical(nrow(velmoran:::adaptive_rule(q, 3L)$nodes), as.integer(3^q))
  set.seed(7)
  d <- data.frame(g = rep(1:40, each = 6), x1 = rnorm(240), x2 = rnorm(240), x3 = rnorm(240))
  d$y <- rbinom(240, 1, 0.4)
  expect_error(vm_glmm(y ~ x1 + (1 + x1 + x2 + x3 | g), data = d, points = 32),
               "points is 32 .* at most 31 per coordinate for 4 effects .*give tol instead")
})
