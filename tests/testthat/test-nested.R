# Two levels of nested random intercepts: the library's nested rule against
# integrate() nested in integrate(), its gradient against differences of
# its value, the one-node rule against glmmTMB's joint Laplace
# approximation, and fits through vm_glmm.

nested_eval <- velmoran:::nested_eval

# Absolute agreement on the log scale.
expect_within <- function(x, y, tol, label = NULL) {
  expect_lt(max(abs(x - y)), tol, label = label)
}

# A few top groups of unequal sizes, each with inner groups of unequal sizes.
nested_set <- function(model, seed = 1) {
  set.seed(seed)
  inner_count <- c(2L, 3L, 1L)
  inner_size <- c(3L, 5L, 2L, 4L, 3L, 6L)
  top <- rep(rep(seq_along(inner_count), inner_count), inner_size)
  inner <- rep(seq_along(inner_size), inner_size)
  N <- length(top)
  X <- cbind(1, rnorm(N))
  eta <- -0.2 + 0.5 * X[, 2] + rnorm(3, sd = 0.7)[top] + rnorm(6, sd = 0.5)[inner]
  y <- switch(model, logit = rbinom(N, 1, plogis(eta)), poisson = rpois(N, exp(eta)),
              negbin = rnbinom(N, size = 2, mu = exp(eta)))
  par <- c(-0.1, 0.4, 0.6, 0.8, if (model == "negbin") log(2))
  list(model = model, X = X, y = as.integer(y), trials = if (model == "logit") rep(1L, N),
       top = top, inner = inner, inner_size = inner_size, inner_count = inner_count, par = par)
}

nested_prob <- function(s, points, Z = NULL) {
  velmoran:::nested_problem(s$model, s$X, s$y, s$trials, NULL,
                            list(counts = list(s$inner_count), bottom_size = s$inner_size),
                            points, Z)
}

# log int phi(u) prod_j int phi(v) exp(sum_t d(y_t | eta_t + s_out u + s_in v)) dv du
# for top group a, both integrals by integrate().
reference_top <- function(s, a) {
  p <- ncol(s$X)
  beta <- s$par[seq_len(p)]
  s_in <- s$par[p + 1L]
  s_out <- s$par[p + 2L]
  extra <- if (length(s$par) > p + 2L) s$par[p + 3L]
  inner_value <- function(b, j) {
    t <- which(s$inner == j)
    eta0 <- drop(s$X[t, , drop = FALSE] %*% beta) + b
    f <- function(v) {
      eta <- outer(eta0, s_in * v, "+")
      exp(colSums(cond_loglik(s$model, eta, s$y[t], s$trials[t], extra))) * dnorm(v)
    }
    integrate(f, -Inf, Inf, rel.tol = 1e-12, abs.tol = 0)$value
  }
  js <- unique(s$inner[s$top == a])
  g <- function(u) vapply(u, function(uu) {
    prod(vapply(js, function(j) inner_value(s_out * uu, j), 0)) * dnorm(uu)
  }, 0)
  log(integrate(g, -Inf, Inf, rel.tol = 1e-12, abs.tol = 0)$value)
}

test_that("the nested rule matches nested integrate() and its gradient is exact", {
  for (model in c("logit", "poisson", "negbin")) {
    s <- nested_set(model)
    prob <- nested_prob(s, 20)
    r <- nested_eval(prob, s$par, adapt = TRUE)
    ref <- vapply(seq_along(s$inner_count), function(a) reference_top(s, a), 0)
    expect_within(r$top_loglik, ref, 1e-6, label = model)
    expect_equal(r$loglik, sum(r$top_loglik), tolerance = 1e-14)
    expect_equal(colSums(r$top_score), r$gradient, tolerance = 1e-14)
    expect_identical(r$fallback, 0)

    # Held anchors: the objective the optimiser sees.
    f <- function(p) nested_eval(prob, p, r$anchor)$loglik
    held <- nested_eval(prob, s$par, r$anchor)
    expect_identical(held$loglik, r$loglik)
    fd <- vapply(seq_along(s$par), function(k) {
      h <- 1e-5 * max(1, abs(s$par[k]))
      e <- replace(numeric(length(s$par)), k, h)
      (f(s$par + e) - f(s$par - e)) / (2 * h)
    }, 0)
    expect_equal(held$gradient, fd, tolerance = 1e-6, label = model)
  }
})

# Effects at every level on columns of their own, or three levels: a set of
# 3 top groups, each level's groups unequal in number and size, binary
# responses; `levels` gives each level's group of every row (top first).
tree_set <- function(three = FALSE, seed = 2) {
  set.seed(seed)
  counts <- if (three) list(c(2L, 1L, 2L), c(2L, 1L, 2L, 1L, 2L)) else list(c(2L, 3L, 1L))
  size <- if (three) c(3L, 2L, 4L, 3L, 2L, 3L, 4L, 2L) else c(3L, 5L, 2L, 4L, 3L, 6L)
  N <- sum(size)
  bottom <- rep(seq_along(size), size)
  levels <- list(bottom)
  for (l in rev(seq_along(counts)))
    levels <- c(list(rep(seq_along(counts[[l]]), counts[[l]])[levels[[1L]]]), levels)
  x <- round(rnorm(N), 2)
  X <- cbind(1, x)
  y <- as.integer(rbinom(N, 1, plogis(0.3 * x + rnorm(3, sd = 0.8)[levels[[1L]]])))
  list(model = "logit", X = X, x = x, y = y, trials = rep(1L, N), levels = levels,
       counts = counts, size = size)
}

tree_prob <- function(s, Z, points) {
  velmoran:::nested_problem(s$model, s$X, s$y, s$trials, NULL,
                            list(counts = s$counts, bottom_size = s$size), points, Z)
}

# The packed factors of par (bottom first), as lower-triangular matrices of
# every level, top first.
tree_factors <- function(par, p, q) {
  at <- p
  out <- vector("list", length(q))
  for (l in rev(seq_along(q))) {
    k <- q[l] * (q[l] + 1L) / 2L
    F <- matrix(0, q[l], q[l])
    F[lower.tri(F, diag = TRUE)] <- par[at + seq_len(k)]
    out[[l]] <- F
    at <- at + k
  }
  out
}

# log int phi(u) prod_children L_child(u) du of every top group by a fixed
# (not adapted) product Gauss-Hermite rule of n nodes per effect at every
# level: independent of the library's anchors and of its cluster step.
grid_reference <- function(s, Z, par, n = 30) {
  q <- vapply(Z, function(z) if (is.null(z)) 1L else ncol(z), 1L)
  Fs <- tree_factors(par, ncol(s$X), q)
  N <- nrow(s$X)
  Zf <- lapply(Z, function(z) if (is.null(z)) matrix(1, N, 1L) else z)
  gh <- gauss_hermite(n)
  grid <- function(k) {
    x <- as.matrix(expand.grid(rep(list(gh$nodes), k)))
    w <- Reduce(`*`, expand.grid(rep(list(gh$weights), k)))
    list(x = x, logw = log(w))
  }
  grids <- lapply(unique(q), grid)
  names(grids) <- unique(q)
  L <- length(Z)
  group <- function(l, rows, eta) {
    G <- grids[[as.character(q[l])]]
    vals <- vapply(seq_len(nrow(G$x)), function(k) {
      e <- eta + drop(Zf[[l]][rows, , drop = FALSE] %*% (Fs[[l]] %*% G$x[k, ]))
      if (l == L) return(sum(cond_loglik(s$model, e, s$y[rows], s$trials[rows])))
      kids <- split(seq_along(rows), s$levels[[l + 1L]][rows])
      sum(vapply(kids, function(i) group(l + 1L, rows[i], e[i]), 0))
    }, 0)
    m <- max(vals + G$logw)
    m + log(sum(exp(vals + G$logw - m)))
  }
  eta <- drop(s$X %*% par[seq_len(ncol(s$X))])
  vapply(split(seq_len(N), s$levels[[1L]]), function(r) group(1L, r, eta[r]), 0)
}

# Central differences of the held-anchor objective.
held_differences <- function(prob, par, anchor) {
  vapply(seq_along(par), function(k) {
    h <- 1e-5 * max(1, abs(par[k]))
    e <- replace(numeric(length(par)), k, h)
    (nested_eval(prob, par + e, anchor)$loglik - nested_eval(prob, par - e, anchor)$loglik) /
      (2 * h)
  }, 0)
}

test_that("effects on columns at either level and three levels match a dense grid", {
  s2 <- tree_set()
  s3 <- tree_set(three = TRUE)
  zx <- function(s) cbind(1, s$x)
  cases <- list(
    # (1 + x | a) + (1 | a:b): beta, inner sd, the outer 2 x 2 factor
    list(name = "vector top", s = s2, Z = list(zx(s2), NULL),
         par = c(-0.1, 0.4, 0.6, 0.7, -0.3, 0.5)),
    # (1 | a) + (1 + x | a:b)
    list(name = "vector bottom", s = s2, Z = list(NULL, zx(s2)),
         par = c(-0.1, 0.4, 0.6, 0.2, 0.4, 0.8)),
    # (1 | a/b/c)
    list(name = "three levels", s = s3, Z = list(NULL, NULL, NULL),
         par = c(0.2, 0.3, 0.5, 0.6, 0.8)),
    # (1 | a) + (1 + x | a:b) + (1 | a:b:c)
    list(name = "three, vector middle", s = s3, Z = list(NULL, zx(s3), NULL),
         par = c(0.2, 0.3, 0.5, 0.4, -0.2, 0.3, 0.7)))
  for (cs in cases) {
    prob <- tree_prob(cs$s, cs$Z, 12)
    r <- nested_eval(prob, cs$par, adapt = TRUE)
    ref <- grid_reference(cs$s, cs$Z, cs$par)
    expect_within(r$top_loglik, unname(ref), 1e-6, label = cs$name)
    expect_identical(r$fallback, 0)
    held <- nested_eval(prob, cs$par, r$anchor)
    expect_identical(held$loglik, r$loglik)
    expect_equal(held$gradient, held_differences(prob, cs$par, r$anchor), tolerance = 1e-6,
                 label = cs$name)
  }
})

test_that("a zero outer or inner factor is the one-level model of the other", {
  s <- nested_set("logit")
  prob <- nested_prob(s, 15)
  # Outer sd 0: every inner group on its own, one intercept each.
  par0 <- replace(s$par, 4L, 0)
  r <- nested_eval(prob, par0, adapt = TRUE)
  one <- vm_problem("logit", 1L, s$inner_size, s$X, s$y)
  gh <- gauss_hermite(15)
  single <- vm_evaluate(one, s$par[1:3], gh$nodes, gh$weights, cluster = TRUE)
  expect_equal(r$loglik, single$loglik, tolerance = 1e-12)
  # Inner sd 0: the top groups are the clusters.
  par1 <- replace(s$par, 3L, 0)
  r1 <- nested_eval(prob, par1, adapt = TRUE)
  top_sizes <- as.integer(tapply(s$inner_size, rep(seq_along(s$inner_count), s$inner_count), sum))
  top <- vm_evaluate(vm_problem("logit", 1L, top_sizes, s$X, s$y), s$par[c(1, 2, 4)],
                     gh$nodes, gh$weights)
  expect_equal(r1$loglik, top$loglik, tolerance = 1e-8)
})

# Pupils in classes in schools, binary responses.
schools <- function(S = 30, C = 4, n = 8, seed = 7) {
  set.seed(seed)
  d <- expand.grid(pupil = seq_len(n), class = seq_len(C), school = seq_len(S))
  d$x <- rnorm(nrow(d))
  us <- rnorm(S, sd = 0.8)
  uc <- rnorm(S * C, sd = 0.5)
  d$y <- rbinom(nrow(d), 1, plogis(-0.3 + 0.6 * d$x + us[d$school] +
                                     uc[(d$school - 1L) * C + d$class]))
  d$school <- factor(d$school)
  d$class <- factor(d$class)
  d
}

test_that("the one-node nested rule is glmmTMB's Laplace approximation", {
  skip_if_not_installed("glmmTMB")
  d <- schools()
  g <- glmmTMB::glmmTMB(y ~ x + (1 | school/class), data = d, family = stats::binomial)
  vc <- glmmTMB::VarCorr(g)$cond
  par <- c(glmmTMB::fixef(g)$cond, attr(vc[["class:school"]], "stddev"),
           attr(vc[["school"]], "stddev"))
  ids <- velmoran:::nested_ids(d$school, d$class)
  lay <- velmoran:::nested_layout(ids$top, ids$inner)
  prob <- velmoran:::nested_problem("logit", cbind(1, d$x)[lay$ord, ], as.integer(d$y[lay$ord]),
                                    rep(1L, nrow(d)), NULL, lay, 1L)
  r <- nested_eval(prob, par, adapt = TRUE)
  expect_within(r$loglik, as.numeric(logLik(g)), 1e-4)
})

test_that("nested fits: both spellings, many points, methods in lme4's shapes", {
  d <- schools()
  f9 <- vm_glmm(y ~ x + (1 | school/class), data = d, family = "binomial", points = 9)
  f2 <- vm_glmm(y ~ x + (1 | school) + (1 | school:class), data = d, family = "binomial",
                points = 9)
  expect_identical(f2$loglik, f9$loglik)
  f30 <- vm_glmm(y ~ x + (1 | school/class), data = d, family = "binomial", points = 30)
  expect_within(f9$loglik, f30$loglik, 1e-4)
  expect_within(unname(f9$theta), unname(f30$theta), 1e-4)
  # The gradient at the estimate, at the final anchors, is 0.
  expect_lt(max(abs(f9$gradient)), 1e-3)
  expect_true(f9$converged)

  # Class labels unique across schools: (1 | school) + (1 | id) is the same model.
  d$id <- factor(paste(d$school, d$class))
  f3 <- vm_glmm(y ~ x + (1 | school) + (1 | id), data = d, family = "binomial", points = 9)
  expect_equal(f3$loglik, f9$loglik, tolerance = 1e-8)

  vc <- VarCorr(f9)
  expect_named(vc, c("class:school", "school"))
  expect_equal(attr(vc$school, "stddev")[[1L]], abs(f9$theta[[4L]]))
  re <- ranef(f9)
  expect_named(re, c("class:school", "school"))
  expect_identical(rownames(re$school), levels(d$school))
  expect_identical(nrow(re[["class:school"]]), 120L)
  expect_true(all(attr(re$school, "postVar") > 0))
  expect_identical(names(fixef(f9)), c("(Intercept)", "x"))
  expect_identical(nobs(f9), nrow(d))
  expect_true(all(is.finite(sqrt(diag(vcov(f9))))))
  # conditional predictions add both levels' means to the fixed part
  expect_equal(predict(f9, re.form = NA), drop(cbind(1, d$x) %*% fixef(f9)))
  eta <- predict(f9)
  expect_equal(eta - predict(f9, re.form = NA),
               re$school[as.character(d$school), 1L] +
                 re[["class:school"]][paste(d$class, d$school, sep = ":"), 1L])
  expect_equal(fitted(f9), plogis(eta))
  expect_equal(residuals(f9), d$y - plogis(eta))
  expect_equal(coef(f9)$school[, 1L], fixef(f9)[[1L]] + re$school[, 1L])
  expect_output(print(summary(f9)), "Fixed effects")
  # newdata: the fitted rows again, re.form naming terms, new levels
  expect_equal(predict(f9, newdata = d[1:30, ]), eta[1:30], tolerance = 1e-12)
  only_top <- predict(f9, re.form = ~ (1 | school))
  expect_equal(only_top - predict(f9, re.form = NA), re$school[as.character(d$school), 1L])
  expect_equal(predict(f9, newdata = d[1:30, ], re.form = ~ (1 | school)), only_top[1:30])
  expect_identical(predict(f9, re.form = ~ (1 | school/class)), eta)
  expect_identical(predict(f9, re.form = ~ (1 | class:school) + (1 | school)), eta)
  nd <- data.frame(x = 0.5, school = d$school[1L], class = "new")
  expect_error(predict(f9, newdata = nd), "levels of class:school the fit has not seen")
  expect_equal(predict(f9, newdata = nd, allow.new.levels = TRUE),
               sum(fixef(f9) * c(1, 0.5)) + re$school[as.character(d$school[1L]), 1L])
  expect_error(predict(f9, re.form = ~ (1 | pupil)), "formula of its terms")
})

# Poisson counts of pupils in classes in schools, for the inference of
# nested fits: offsets are available, so a fixed effect held at a value is
# a fit of its own.
school_counts <- function(seed = 7) {
  d <- schools(seed = seed)
  set.seed(seed)
  us <- rnorm(nlevels(d$school), sd = 0.8)
  uc <- rnorm(nlevels(d$school) * 4L, sd = 0.5)
  d$y <- rpois(nrow(d), exp(-0.3 + 0.6 * d$x + us[d$school] +
                              uc[(as.integer(d$school) - 1L) * 4L + as.integer(d$class)]))
  d
}

test_that("nested fits: profile intervals are those of refits with the parameter held", {
  d <- school_counts()
  fit <- vm_glmm(y ~ x + (1 | school/class), data = d, family = "poisson")
  ci <- confint(fit, method = "profile")
  expect_identical(rownames(ci), c("sd_(Intercept)|class:school", "sd_(Intercept)|school",
                                   "(Intercept)", "x"))
  # each end of x's interval: the fit with x's effect as an offset is
  # qnorm(0.975)^2 / 2 below the maximum
  for (b in ci["x", ]) {
    d$held <- b * d$x
    g <- vm_glmm(y ~ 1 + offset(held) + (1 | school/class), data = d, family = "poisson")
    expect_equal(sqrt(2 * (fit$loglik - g$loglik)), qnorm(0.975), tolerance = 1e-5)
  }
  # Wald: the fixed effects' estimate +- z SE; the sds on the log scale
  w <- confint(fit)
  se <- sqrt(diag(vcov(fit)))
  expect_equal(w[3:4, 2L] - fixef(fit), qnorm(0.975) * se, ignore_attr = TRUE)
  expect_true(all(w[1:2, 1L] > 0 & w[1:2, 1L] < fit$nested$sd & w[1:2, 2L] > fit$nested$sd))
  # the profile and Wald intervals of a well-determined effect agree
  expect_equal(ci["x", ], w["x", ], tolerance = 0.02)
  expect_error(confint(fit, parm = "sd_x|school"), "is not a parameter of the fit")
  expect_error(confint(fit, method = "boot"), "must be \"Wald\" or \"profile\"")
})

test_that("nested fits: simulations draw both levels anew or keep their means", {
  d <- school_counts()
  fit <- vm_glmm(y ~ x + (1 | school/class), data = d, family = "poisson")
  s <- simulate(fit, nsim = 300, seed = 1)
  expect_identical(dim(s), c(nrow(d), 300L))
  expect_identical(simulate(fit, nsim = 300, seed = 1), s)
  set.seed(5)
  before <- runif(1)
  set.seed(5)
  simulate(fit, seed = 2)
  expect_identical(runif(1), before)
  # Conditional on the means, each school's total averages its fitted total;
  # with new effects its spread across simulations is far above Poisson's.
  mu <- fitted(fit)
  kept <- rowsum(as.matrix(simulate(fit, nsim = 300, seed = 1, re.form = NULL)), d$school)
  z <- (rowMeans(kept) - rowsum(mu, d$school)) / sqrt(rowsum(mu, d$school) / 300)
  expect_lt(max(abs(z)), 4.5)
  expect_lt(mean(apply(kept, 1L, var)) / mean(rowsum(mu, d$school)), 1.3)
  fresh <- rowsum(as.matrix(s), d$school)
  expect_gt(mean(apply(fresh, 1L, var)) / mean(rowsum(mu, d$school)), 5)
  # a binomial fit's draws are 0/1 as its response
  b <- vm_glmm(y ~ x + (1 | school/class), data = schools(), family = "binomial")
  expect_true(all(simulate(b, nsim = 2, seed = 1, re.form = ~ (1 | school))$sim_2 %in% 0:1))
})

test_that("nested fits: likelihood ratios against nested and one-factor fits", {
  d <- school_counts()
  fit <- vm_glmm(y ~ x + (1 | school/class), data = d, family = "poisson")
  one <- vm_glmm(y ~ x + (1 | school), data = d, family = "poisson")
  flat <- vm_glmm(y ~ 1 + (1 | school/class), data = d, family = "poisson")
  tab <- anova(one, fit)
  expect_equal(tab$Chisq[2L], 2 * (fit$loglik - one$loglik))
  expect_identical(tab$Df[2L], 1)
  expect_equal(tab$logLik, c(one$loglik, fit$loglik))
  tab <- anova(fit, flat)
  expect_identical(rownames(tab), c("flat", "fit"))
  expect_equal(tab$Chisq[2L], 2 * (fit$loglik - flat$loglik))
  expect_error(anova(flat, one), "same number of parameters")
  d$z <- rnorm(nrow(d))
  other <- vm_glmm(y ~ z + (1 | school), data = d, family = "poisson")
  expect_error(anova(other, fit), "the fixed effects z of the smaller model")
})

test_that("the nested rule gives the same bits at 1 and 4 threads", {
  d <- schools(S = 200, C = 5, n = 10, seed = 3)
  ids <- velmoran:::nested_ids(d$school, d$class)
  lay <- velmoran:::nested_layout(ids$top, ids$inner)
  prob <- velmoran:::nested_problem("logit", cbind(1, d$x)[lay$ord, ], as.integer(d$y[lay$ord]),
                                    rep(1L, nrow(d)), NULL, lay, 9L)
  old <- Sys.getenv("VELMORAN_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELMORAN_NUM_THREADS")
          else Sys.setenv(VELMORAN_NUM_THREADS = old))
  run <- function(threads) {
    Sys.setenv(VELMORAN_NUM_THREADS = threads)
    nested_eval(prob, c(-0.3, 0.6, 0.5, 0.8), adapt = TRUE, re = TRUE)
  }
  expect_identical(run(1), run(4))
})

# Binary responses of occasions of pupils in classes in schools, with a
# slope of x that varies by school.
occasions <- function(S = 20, C = 3, P = 4, O = 4, seed = 11) {
  set.seed(seed)
  d <- expand.grid(occ = seq_len(O), pupil = seq_len(P), class = seq_len(C), school = seq_len(S))
  d$x <- rnorm(nrow(d))
  ci <- (d$school - 1L) * C + d$class
  pi <- (ci - 1L) * P + d$pupil
  d$y <- rbinom(nrow(d), 1, plogis(-0.3 + (0.6 + rnorm(S, sd = 0.4)[d$school]) * d$x +
                                     rnorm(S, sd = 0.8)[d$school] + rnorm(S * C, sd = 0.5)[ci] +
                                     rnorm(S * C * P, sd = 0.6)[pi]))
  d$school <- factor(d$school)
  d$class <- factor(d$class)
  d$pupil <- factor(d$pupil)
  d
}

test_that("three levels and effects on columns: fits, one node against glmmTMB, methods", {
  d <- occasions()
  f9 <- vm_glmm(y ~ x + (1 | school/class/pupil), data = d, family = "binomial")
  f20 <- vm_glmm(y ~ x + (1 | school/class/pupil), data = d, family = "binomial", points = 20)
  expect_within(f9$loglik, f20$loglik, 1e-4)
  expect_within(unname(f9$theta), unname(f20$theta), 1e-4)
  expect_true(f9$converged)
  expect_named(VarCorr(f9), c("pupil:(class:school)", "class:school", "school"))

  fv <- vm_glmm(y ~ x + (1 + x | school) + (1 | school:class), data = d, family = "binomial")
  expect_true(fv$converged)
  expect_lt(max(abs(fv$gradient)), 1e-3)
  vc <- VarCorr(fv)
  expect_identical(dimnames(vc$school), list(c("(Intercept)", "x"), c("(Intercept)", "x")))
  re <- ranef(fv)
  expect_identical(dim(attr(re$school, "postVar")), c(2L, 2L, 20L))
  b <- as.matrix(re$school)[as.character(d$school), ]
  eta <- drop(cbind(1, d$x) %*% fixef(fv)) + b[, 1L] + b[, 2L] * d$x +
    re[["school:class"]][paste(d$school, d$class, sep = ":"), 1L]
  expect_equal(predict(fv), unname(eta))
  expect_equal(fitted(fv), plogis(unname(eta)))
  expect_equal(coef(fv)$school$x, fixef(fv)[["x"]] + re$school$x)

  # One node at every level is the joint Laplace approximation.
  skip_if_not_installed("glmmTMB")
  one_node <- function(formula, Z, par_of) {
    g <- glmmTMB::glmmTMB(formula, data = d, family = stats::binomial)
    ns <- velmoran:::nested_structure(velmoran:::find_bars(formula[[3L]]), d)
    lay <- velmoran:::nested_tree_layout(ns$ids)
    o <- lay$ord
    prob <- velmoran:::nested_problem("logit", cbind(1, d$x)[o, ], as.integer(d$y[o]),
                                      rep(1L, nrow(d)), NULL, lay, 1L,
                                      lapply(Z, function(z) if (!is.null(z)) z[o, , drop = FALSE]))
    vc <- glmmTMB::VarCorr(g)$cond
    factor_of <- function(name) { F <- t(chol(vc[[name]])); F[lower.tri(F, diag = TRUE)] }
    par <- c(glmmTMB::fixef(g)$cond, unlist(lapply(par_of, factor_of)))
    r <- nested_eval(prob, par, adapt = TRUE)
    expect_within(r$loglik, as.numeric(logLik(g)), 1e-4, label = deparse(formula))
  }
  one_node(y ~ x + (1 | school/class/pupil), list(NULL, NULL, NULL),
           c("pupil:class:school", "class:school", "school"))
  one_node(y ~ x + (1 + x | school) + (1 | school:class), list(cbind(1, d$x), NULL),
           c("school:class", "school"))
})

test_that("three levels with a vector level give the same bits at 1 and 4 threads", {
  d <- occasions(S = 60, seed = 5)
  ns <- velmoran:::nested_structure(velmoran:::find_bars((y ~ (1 | school/class/pupil))[[3L]]), d)
  lay <- velmoran:::nested_tree_layout(ns$ids)
  o <- lay$ord
  prob <- velmoran:::nested_problem("logit", cbind(1, d$x)[o, ], as.integer(d$y[o]),
                                    rep(1L, nrow(d)), NULL, lay, 7L,
                                    list(NULL, cbind(1, d$x)[o, ], NULL))
  old <- Sys.getenv("VELMORAN_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELMORAN_NUM_THREADS")
          else Sys.setenv(VELMORAN_NUM_THREADS = old))
  run <- function(threads) {
    Sys.setenv(VELMORAN_NUM_THREADS = threads)
    nested_eval(prob, c(-0.3, 0.6, 0.5, 0.4, 0.1, 0.3, 0.8), adapt = TRUE, re = TRUE)
  }
  expect_identical(run(1), run(4))
})

test_that("nesting is recognised only where the likelihood factorises", {
  bars <- function(f) velmoran:::find_bars(f[[3L]])
  ns <- velmoran:::nested_structure
  expect_identical(ns(bars(y ~ x + (1 | a/b)))$inner_name, "b:a")
  expect_identical(ns(bars(y ~ (1 | a:b) + (1 | a)))$top_name, "a")
  d <- data.frame(a = rep(1:2, each = 4), b = rep(1:4, each = 2), c = rep(1:2, 4))
  expect_identical(ns(bars(y ~ (1 | a) + (1 | b)), d)$inner_name, "b")
  three <- ns(bars(y ~ (1 | a/b/c)))
  expect_identical(vapply(three$levels, `[[`, "", "name"), c("a", "b:a", "c:(b:a)"))
  expect_identical(ns(bars(y ~ (x | a/b)))$levels[[2L]]$lhs, quote(x))
  for (f in list(y ~ (1 | a) + (1 | c), y ~ (1 | a) + (1 | b:c), y ~ (1 || a/b),
                 y ~ (1 | a) + (0 + x | a), y ~ (1 | a/b) + (1 | c)))
    expect_null(ns(bars(f), d), label = deparse(f))
  expect_error(vm_glmm(y ~ (1 | a/b), data = transform(d, y = 1L), tol = 1e-3, points = 9),
               "tol and points are both given")
  expect_error(vm_glmm(y ~ (1 | a/b), data = transform(d, y = 1L), tol = -1), "tol is -1")
})

# The maximum of the fit's log-likelihood under a long rule (20 nodes per
# effect, 16 for two effects): its value at the fit's estimate plus the
# quadratic step to the maximum on the fit's covariance.
long_rule_maximum <- function(fit, formula, d) {
  ns <- velmoran:::nested_structure(velmoran:::find_bars(formula[[3L]]), d)
  lay <- velmoran:::nested_tree_layout(ns$ids)
  o <- lay$ord
  Z <- lapply(fit$Z, function(z) if (!is.null(z)) z[o, , drop = FALSE])
  q <- vapply(Z, function(z) if (is.null(z)) 1L else ncol(z), 1L)
  prob <- velmoran:::nested_problem("logit", fit$X[o, , drop = FALSE], as.integer(fit$y[o]),
                                    rep(1L, nrow(d)), NULL, lay, ifelse(q > 1L, 16L, 20L), Z)
  r <- nested_eval(prob, unname(fit$theta), fit$nested$anchor, adapt = TRUE)
  r$loglik + 0.5 * sum(r$gradient * (fit$vcov_theta %*% r$gradient)) + fit$const
}

test_that("nested fits to a tolerance: the estimated error covers the true one", {
  d <- occasions(S = 60, seed = 3)
  for (f in list(y ~ x + (1 | school/class/pupil), y ~ x + (1 + x | school) + (1 | school:class))) {
    fit <- vm_glmm(f, data = d, family = "binomial")
    truth <- abs(fit$loglik - long_rule_maximum(fit, f, d))
    expect_true(fit$integration$confirmed, label = deparse(f))
    expect_lte(sum(fit$integration$error), 1e-4, label = deparse(f))
    expect_gte(sum(fit$integration$error), truth, label = deparse(f))
    expect_output(print(summary(fit)), "tol = 1e-04 \\(estimated error")
  }
  # A tighter tol climbs at some level and still covers the error; points
  # fixes the count at every level.
  f <- y ~ x + (1 | school/class/pupil)
  default <- vm_glmm(f, data = d, family = "binomial")$points
  tight <- vm_glmm(f, data = d, family = "binomial", tol = 1e-6)
  expect_true(all(tight$points >= default))
  expect_gt(sum(tight$points), sum(default))
  expect_lte(sum(tight$integration$error), 1e-6)
  expect_gte(sum(tight$integration$error), abs(tight$loglik - long_rule_maximum(tight, f, d)))
  fixed <- vm_glmm(f, data = d, family = "binomial", points = 5)
  expect_identical(unname(fixed$points), rep(5L, 3L))
  expect_null(fixed$integration)
  expect_output(print(fixed), "5-point adaptive rule at every level")
})
