# The fit object that every fitter builds with new_vm_fit().

test_that("a fit keeps its data once: no row names, no engine arrays, rebuilt alike", {
  skip_if_not_installed("lme4")
  data(cbpp, package = "lme4")
  fit <- vm_glmm(cbind(incidence, size - incidence) ~ period + (1 | herd), data = cbpp)
  expect_null(rownames(fit$X))
  expect_null(rownames(fit$Z))
  expect_null(fit$engine_setup$arrays)
  # the arrays rebuilt in cluster order give the fit's log-likelihood again
  es <- velmoran:::fit_engine_setup(fit)
  eng <- velmoran:::make_engine(es$setup, es$arrays, es$rule, es$points)
  expect_equal(eng$eval(fit$lib_par)$loglik, fit$loglik_lib, tolerance = 1e-10)
})

test_that("the design built from numeric columns is model.matrix()'s, every other one falls back", {
  set.seed(3)
  d <- data.frame(y = rbinom(40, 1, 0.5), x = rnorm(40), z = rexp(40), k = 1:40,
                  f = factor(rep(c("a", "b", "c", "d"), 10)), l = rep(c(TRUE, FALSE), 20))
  forms <- list(y ~ x, y ~ x + log(z), y ~ 0 + x + z, y ~ 1, y ~ 0, y ~ k + x,
                y ~ f + x, y ~ x:z, y ~ poly(x, 2), y ~ l, y ~ x * f, y ~ I(x^2) + offset(z))
  for (f in forms) {
    mf <- model.frame(f, d)
    tt <- terms(mf)
    ref <- model.matrix(tt, mf)
    got <- velmoran:::design_matrix(tt, mf, block = 16L)
    expect_identical(dimnames(got), list(NULL, colnames(ref)), label = deparse(f))
    expect_identical(unname(got[, , drop = FALSE]), unname(ref[, , drop = FALSE]),
                     label = deparse(f))
    expect_identical(attr(got, "assign"), attr(ref, "assign"), label = deparse(f))
  }
})

test_that("a fit of rows in cluster order makes one copy of the design, not two", {
  skip_if_not(capabilities("profmem"))
  set.seed(5)
  N <- 1e5
  d <- data.frame(x = rnorm(N), x2 = rnorm(N), g = factor(rep(seq_len(N / 20), each = 20)))
  d$y <- rbinom(N, 1, plogis(-0.3 + 0.5 * d$x + rnorm(N / 20)[d$g]))
  design <- 8 * 3 * N
  log <- tempfile()
  on.exit(unlink(log))
  Rprofmem(log, threshold = design - 1)
  fit <- vm_glmm(y ~ x + x2 + (1 | g), data = d)
  Rprofmem(NULL)
  sizes <- as.numeric(sub("^([0-9]+) :.*", "\\1", grep("^[0-9]+ :", readLines(log),
                                                         value = TRUE)))
  expect_equal(sum(sizes >= design), 1)
  # the fit keeps the frame and binds the design from it when asked
  expect_null(fit$X)
  X <- model.matrix(fit)
  expect_identical(colnames(X), c("(Intercept)", "x", "x2"))
  expect_identical(unname(X[, 3L]), d$x2)
})
