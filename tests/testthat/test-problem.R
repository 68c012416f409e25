# The prepared problem: data handed to the library once and kept behind an
# external pointer, evaluated by the adaptive entry points. Its results must
# be those of a direct call of the entry point on the same arrays, bit for
# bit; its warm-start modes must carry over between calls; and nothing a
# caller passes, saves or drops may crash the session.

vm_problem <- velmoran:::vm_problem
vm_evaluate <- velmoran:::vm_evaluate
vm_reset <- velmoran:::vm_reset
vm_modes <- velmoran:::vm_modes

# Small clustered data for each model and number of effects. `Z` is a slope
# column in one dimension so that the direct call gets the same array.
problem_fixture <- function(model, dims, K = 6L, seed = 1) {
  set.seed(seed)
  csize <- rep_len(c(2L, 5L, 3L, 4L), K)
  N <- sum(csize)
  g <- rep(seq_len(K), csize)
  X <- cbind(1, rnorm(N))
  Z <- if (dims == 2L) cbind(1, rnorm(N)) else runif(N, 0.5, 1.5)
  b <- rnorm(K, sd = 0.7)[g]
  eta <- drop(X %*% c(0.2, 0.5)) + b
  d <- list(model = model, dims = dims, csize = csize, N = N, K = K)
  if (model == "twopart") {
    ybin <- rbinom(N, 1, plogis(eta))
    return(c(d, list(X1 = X, X2 = cbind(1, rnorm(N)), ybin = ybin,
                     ycont = ifelse(ybin == 1, rnorm(N, 1 + b), 0),
                     par = c(0.2, 0.5, 1, -0.3, 0.7, 0.3, 0.5, 0.9))))
  }
  par <- c(0.2, 0.5, if (dims == 1L) 0.7 else c(0.7, 0.1, 0.4))
  d <- c(d, list(X = X, Z = Z))
  switch(model,
    logit = , probit = {
      trials <- rep(3L, N)
      pr <- if (model == "logit") plogis(eta) else pnorm(eta)
      c(d, list(y = rbinom(N, trials, pr), trials = trials, par = par))
    },
    poisson = , negbin = {
      offset <- rnorm(N, sd = 0.1)
      mu <- exp(eta + offset)
      y <- if (model == "poisson") rpois(N, mu) else rnbinom(N, mu = mu, size = 2)
      c(d, list(y = y, offset = offset, par = if (model == "negbin") c(par, log(2)) else par))
    })
}

prepare <- function(d, Z = d$Z) {
  if (d$model == "twopart")
    return(vm_problem("twopart", 1L, d$csize, X1 = d$X1, X2 = d$X2, ybin = d$ybin,
                      ycont = d$ycont))
  vm_problem(d$model, d$dims, d$csize, d$X, d$y, trials = d$trials, offset = d$offset, Z = Z)
}

# The entry point agq_eval called through .C with every array present, as a
# native host would call it.
direct_call <- function(d, nodes, weights, control) {
  K <- d$K
  npar <- length(d$par)
  re_dims <- if (d$model == "twopart") 2L else d$dims
  re_cols <- re_dims + re_dims * (re_dims + 1L) / 2L
  i <- as.integer
  # Arrays the family does not read are passed as placeholders of their type.
  head <- switch(d$model,
    logit = , probit = list(d$par, i(2), d$X, as.double(d$Z), i(d$y), 0, i(d$trials), 0, 0,
                            i(0)),
    poisson = , negbin = list(d$par, i(2), d$X, as.double(d$Z), i(d$y), 0, i(0), d$offset, 0,
                              i(0)),
    twopart = list(d$par, i(2), d$X1, 0, i(d$ybin), d$ycont, i(0), 0, d$X2, i(2)))
  head <- c(list(d$model, i(d$dims)), head, list(i(d$N), d$csize, i(K)))
  out <- list(modes = rep(NaN, K * (if (d$model == "twopart") 1L else d$dims)),
              loglik = 0, grad = double(npar), cluster_loglik = double(K),
              cluster_score = double(K * npar), cluster_re = double(K * re_cols),
              info = double(2))
  res <- do.call(.C, c(list("agq_eval"), head, list(nodes, weights, length(nodes), 0L, control), out,
                       list(NAOK = TRUE, PACKAGE = "velmoran")))
  res <- res[names(out)]
  res$re_dims <- re_dims
  res
}

cases <- list(list("logit", 1L), list("probit", 1L), list("poisson", 1L), list("negbin", 1L),
              list("logit", 2L), list("probit", 2L), list("poisson", 2L), list("negbin", 2L),
              list("twopart", 1L))
case_label <- function(case) paste0(case[[1]], case[[2]])
gh <- gauss_hermite(5)
control <- c(1e-10, 50)

test_that("an evaluation returns the bits of a direct call of the entry point", {
  for (case in cases) {
    d <- problem_fixture(case[[1]], case[[2]])
    pr <- prepare(d)
    expect_identical(pr$npar, length(d$par), label = case_label(case))
    res <- vm_evaluate(pr, d$par, gh$nodes, gh$weights, cluster = TRUE, re = TRUE,
                       warm = FALSE, control = control)
    ref <- direct_call(d, gh$nodes, gh$weights, control)
    K <- d$K
    rd <- ref$re_dims
    re <- matrix(ref$cluster_re, K)
    label <- case_label(case)
    expect_identical(res$loglik, ref$loglik, label = label)
    expect_identical(res$gradient, ref$grad, label = label)
    expect_identical(res$cluster_loglik, ref$cluster_loglik, label = label)
    expect_identical(res$cluster_score, matrix(ref$cluster_score, K), label = label)
    expect_identical(res$modes, re[, seq_len(rd), drop = FALSE], label = label)
    expect_identical(res$condvar, re[, -seq_len(rd), drop = FALSE], label = label)
    expect_identical(res$newton, ref$info[1] / K, label = label)
    expect_identical(res$fallback, ref$info[2], label = label)
    expect_true(is.finite(res$loglik) && all(is.finite(res$gradient)), label = label)
  }
})

test_that("optional outputs are NULL unless asked for, and the totals do not depend on them", {
  d <- problem_fixture("poisson", 1L)
  pr <- prepare(d)
  lean <- vm_evaluate(pr, d$par, gh$nodes, gh$weights, warm = FALSE)
  full <- vm_evaluate(pr, d$par, gh$nodes, gh$weights, cluster = TRUE, re = TRUE, warm = FALSE)
  expect_null(lean$cluster_loglik)
  expect_null(lean$cluster_score)
  expect_null(lean$modes)
  expect_null(lean$condvar)
  expect_identical(lean$loglik, full$loglik)
  expect_identical(lean$gradient, full$gradient)
})

test_that("a random intercept without Z is a slope on a column of ones", {
  for (model in c("logit", "negbin")) {
    d <- problem_fixture(model, 1L)
    pr <- prepare(d, Z = NULL)
    ones <- d
    ones$Z <- rep(1, d$N)
    res <- vm_evaluate(pr, d$par, gh$nodes, gh$weights, warm = FALSE, control = control)
    ref <- direct_call(ones, gh$nodes, gh$weights, control)
    expect_equal(res$loglik, ref$loglik, tolerance = 1e-12, label = model)
    expect_equal(res$gradient, ref$grad, tolerance = 1e-10, label = model)
  }
})

test_that("warm starts keep the modes between calls, and reset and cold starts behave", {
  for (case in cases[c(1, 4, 7, 9)]) {
    label <- case_label(case)
    d <- problem_fixture(case[[1]], case[[2]])
    pr <- prepare(d)
    d_std <- if (case[[1]] == "twopart") 1L else case[[2]]
    expect_true(all(is.nan(vm_modes(pr))), label = label)
    first <- vm_evaluate(pr, d$par, gh$nodes, gh$weights, re = TRUE)
    kept <- vm_modes(pr)
    expect_identical(dim(kept), c(d$K, d_std), label = label)
    expect_true(all(is.finite(kept)), label = label)
    # The kept modes are standardized: b = sigma z, or b = R z.
    p <- if (case[[1]] == "twopart") 4L else 2L
    R <- if (d_std == 1L) matrix(d$par[p + 1L]) else
      matrix(c(d$par[p + 1L], d$par[p + 2L], 0, d$par[p + 3L]), 2L)
    expect_equal(kept %*% t(R), first$modes[, seq_len(d_std), drop = FALSE],
                 tolerance = 1e-12, label = label)
    second <- vm_evaluate(pr, d$par, gh$nodes, gh$weights, re = TRUE)
    expect_lt(second$newton, first$newton, label = label)
    expect_equal(second$loglik, first$loglik, tolerance = 1e-12, label = label)
    expect_equal(second$gradient, first$gradient, tolerance = 1e-9, label = label)
    # A cold start neither reads nor replaces the kept modes.
    kept <- vm_modes(pr)
    vm_evaluate(pr, d$par * 1.1, gh$nodes, gh$weights, warm = FALSE)
    expect_identical(vm_modes(pr), kept, label = label)
    # After a reset, a warm start starts from 0 like a cold one.
    vm_reset(pr)
    expect_true(all(is.nan(vm_modes(pr))), label = label)
    expect_identical(vm_evaluate(pr, d$par, gh$nodes, gh$weights, cluster = TRUE),
                     vm_evaluate(pr, d$par, gh$nodes, gh$weights, cluster = TRUE, warm = FALSE),
                     label = label)
  }
})

test_that("the problem keeps its data when the caller changes the vectors it passed", {
  d <- problem_fixture("logit", 2L)
  X <- d$X
  y <- d$y
  pr <- vm_problem("logit", 2L, d$csize, X, y, trials = d$trials, Z = d$Z)
  before <- vm_evaluate(pr, d$par, gh$nodes, gh$weights, warm = FALSE)
  X[1, 2] <- 100
  y[] <- 0L
  expect_identical(vm_evaluate(pr, d$par, gh$nodes, gh$weights, warm = FALSE), before)
})

test_that("data of other storage types are coerced once, and checked", {
  d <- problem_fixture("poisson", 1L)
  as_int <- vm_problem("poisson", 1, as.double(d$csize), d$X, as.double(d$y), offset = d$offset,
                       Z = d$Z)
  direct <- prepare(d)
  expect_identical(vm_evaluate(as_int, d$par, gh$nodes, gh$weights, warm = FALSE),
                   vm_evaluate(direct, d$par, gh$nodes, gh$weights, warm = FALSE))
  b <- problem_fixture("logit", 1L)
  binary <- vm_problem("logit", 1L, b$csize, b$X, b$y > 0, Z = b$Z)
  expect_identical(binary$npar, 3L)
  expect_true(is.finite(vm_evaluate(binary, b$par, gh$nodes, gh$weights)$loglik))
})

test_that("bad data, sizes and types get an error naming the argument and its value", {
  d <- problem_fixture("logit", 1L)
  n <- problem_fixture("negbin", 2L)
  t <- problem_fixture("twopart", 1L)
  bad <- list(
    list(quote(vm_problem("weibull", 1L, d$csize, d$X, d$y)),
         "model is weibull but must be one of \"logit\""),
    list(quote(vm_problem("logit", 7L, d$csize, d$X, d$y)), "dims is 7 but must be 1 to 6"),
    list(quote(vm_problem("logit", 1L, c(d$csize, NA), d$X, d$y)), "csize[7] is NA"),
    list(quote(vm_problem("logit", 1L, c(2.5, d$csize[-1]), d$X, d$y)),
         "csize[1] is 2.5 but must be a whole number"),
    list(quote(vm_problem("logit", 1L, d$csize, d$X[-1, ], d$y)),
         "X has 20 rows but the cluster sizes add up to 21"),
    list(quote(vm_problem("logit", 1L, d$csize, letters, d$y)),
         "X is of class character but must be a numeric matrix"),
    list(quote(vm_problem("logit", 1L, d$csize, d$X, d$y[-1])),
         "y has length 20 but must have length 21"),
    list(quote(vm_problem("logit", 1L, d$csize, d$X, replace(d$y, 4, -1L))),
         "y[4] is -1 but must be a whole number not below 0"),
    list(quote(vm_problem("logit", 1L, d$csize, d$X, replace(d$y, 4, 5L), trials = d$trials)),
         "y[4] is 5 but trials[4] is 3"),
    list(quote(vm_problem("logit", 1L, d$csize, d$X, d$y, trials = d$trials + 0.5)),
         "trials[1] is 3.5 but must be a whole number"),
    list(quote(vm_problem("logit", 1L, d$csize, d$X, d$y, offset = d$Z)),
         "offset is given but the logit model does not use it"),
    list(quote(vm_problem("poisson", 1L, d$csize, d$X, d$y, trials = d$trials)),
         "trials is given but the poisson model does not use it"),
    list(quote(vm_problem("logit", 1L, d$csize, d$X, d$y, trials = d$trials, Z = d$Z[-1])),
         "Z has length 20 but must have length 21"),
    list(quote(vm_problem("negbin", 2L, n$csize, n$X, n$y)),
         "Z is NULL but 2 effects need a matrix with 2 columns"),
    list(quote(vm_problem("negbin", 2L, n$csize, n$X, n$y, Z = n$X[, 1])),
         "Z has 1 columns but 2 effects need 2"),
    list(quote(vm_problem("twopart", 1L, t$csize, X1 = t$X1, X2 = t$X2, ybin = t$ybin)),
         "the twopart model needs ycont"),
    list(quote(vm_problem("twopart", 1L, t$csize, X1 = t$X1, X2 = t$X2,
                          ybin = replace(t$ybin, 2, 2L), ycont = t$ycont)),
         "ybin[2] is 2 but must be 0 or 1"),
    list(quote(vm_problem("twopart", 1L, t$csize, d$X, X1 = t$X1, X2 = t$X2, ybin = t$ybin,
                          ycont = t$ycont)),
         "X is given but the twopart model does not use it"),
    list(quote(vm_problem("twopart", 2L, t$csize, X1 = t$X1, X2 = t$X2, ybin = t$ybin,
                          ycont = t$ycont)),
         "dims is 2 but the twopart model takes dims = 1")
  )
  for (case in bad)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])

  pr <- prepare(d)
  bad_eval <- list(
    list(quote(vm_evaluate(pr, d$par[-1], gh$nodes, gh$weights)),
         "par has length 2 but the logit model with 1 effect takes 3 parameters"),
    list(quote(vm_evaluate(pr, d$par, numeric(0), numeric(0))),
         "nodes is empty but the rule needs at least one node"),
    list(quote(vm_evaluate(pr, d$par, gh$nodes, gh$weights[-1])),
         "weights has length 4 but must have the length of nodes = 5"),
    list(quote(vm_evaluate(pr, d$par, gh$nodes, gh$weights, cluster = NA)),
         "cluster is NA but must be TRUE or FALSE"),
    list(quote(vm_evaluate(pr, d$par, gh$nodes, gh$weights, control = c(1e-10, 0.5))),
         "control[2] (the iteration cap) is 0.5 but must be a whole number"),
    list(quote(vm_evaluate(pr, d$par, gh$nodes, gh$weights, control = 1e-8)),
         "control has length 1 but must have length 2"),
    list(quote(vm_evaluate(unclass(pr), d$par, gh$nodes, gh$weights)),
         "prob is not a problem from vm_problem()")
  )
  for (case in bad_eval)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  # A failed evaluation leaves the kept modes alone.
  expect_true(all(is.nan(vm_modes(pr))))
})

test_that("the native layer checks types itself, whatever the R code passes", {
  d <- problem_fixture("logit", 1L)
  prep <- function(...) {
    a <- list(model = "logit", dims = 1L, csize = d$csize, X = d$X, p = 2L, Z = NULL,
              y = as.integer(d$y), trials = d$trials, offset = NULL, X2 = NULL, p2 = NULL,
              ycont = NULL, weights = NULL, offset2 = NULL)
    a[names(list(...))] <- list(...)
    do.call(.Call, c(list("velmoran_prepare"), unname(a), list(PACKAGE = "velmoran")))
  }
  expect_type(prep(), "externalptr")
  expect_error(prep(X = matrix(1L, d$N, 2)), "X is of type integer but must be of type double",
               fixed = TRUE)
  expect_error(prep(csize = as.double(d$csize)),
               "csize is of type double but must be of type integer", fixed = TRUE)
  expect_error(prep(p = 3L), "X has length 42 but must have length N * p = 63", fixed = TRUE)
  expect_error(prep(y = replace(as.integer(d$y), 3, NA)), "y[3] is NA", fixed = TRUE)
  expect_error(prep(trials = NULL), "trials is NULL but the logit model needs", fixed = TRUE)
  expect_error(.Call("velmoran_evaluate", list(), d$par, gh$nodes, gh$weights, FALSE, FALSE,
                     TRUE, NULL, PACKAGE = "velmoran"),
               "prob is not a problem prepared by vm_problem()", fixed = TRUE)
})

test_that("a problem restored in another session stops with a clear error", {
  d <- problem_fixture("poisson", 2L)
  pr <- prepare(d)
  restored <- unserialize(serialize(pr, NULL))
  msg <- paste("velmoran: this problem was prepared in another R session;",
               "prepare it again with vm_problem()")
  expect_error(vm_evaluate(restored, d$par, gh$nodes, gh$weights), msg, fixed = TRUE)
  expect_error(vm_reset(restored), msg, fixed = TRUE)
  expect_output(print(restored), "prepared in another R session")
  expect_output(print(pr), "poisson model, 2 effects, 6 clusters, 21 observations, 5 parameters")
  # The original is untouched.
  expect_true(is.finite(vm_evaluate(pr, d$par, gh$nodes, gh$weights)$loglik))
})

test_that("dropped problems are freed by the finalizer; live ones survive collections", {
  d <- problem_fixture("negbin", 1L)
  keep <- prepare(d)
  ref <- vm_evaluate(keep, d$par, gh$nodes, gh$weights, warm = FALSE)
  for (i in 1:50) {
    pr <- prepare(d)
    vm_evaluate(pr, d$par, gh$nodes, gh$weights)
  }
  rm(pr)
  invisible(gc())
  invisible(gc())
  expect_identical(vm_evaluate(keep, d$par, gh$nodes, gh$weights, warm = FALSE), ref)
})

test_that("many prepare and evaluate cycles keep the memory flat", {
  status <- "/proc/self/status"
  skip_if_not(file.exists(status), "no /proc/self/status to read the resident size from")
  rss_mb <- function() {
    invisible(gc())
    line <- grep("^VmRSS:", readLines(status), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  # 1e5 clusters of one observation: each problem holds 0.8 MB of modes, so a
  # leak of the native object would grow the process by 160 MB over the loop.
  K <- 100000L
  set.seed(3)
  X <- cbind(1, rnorm(K))
  y <- rpois(K, 2)
  cycle <- function() {
    pr <- vm_problem("poisson", 1L, rep(1L, K), X, y)
    vm_evaluate(pr, c(0.5, 0.1, 0.3), 0, 1)
  }
  # The allocator's kept pages depend on what ran before (after the whole
  # suite they grow by up to 95 MB over a first run of cycles), but they stop
  # growing: the second run of 100 cycles is compared with the first, where a
  # leak would add another 80 MB.
  for (i in 1:100) cycle()
  middle <- rss_mb()
  for (i in 1:100) cycle()
  expect_lt(rss_mb() - middle, 30)
})

test_that("ordered sums add from 0.0 in index order, as the library does", {
  set.seed(4)
  x <- c(1, rnorm(20, sd = 1e-10), -1, runif(14))
  ordered <- function(v, s = 0) {
    for (e in v) s <- s + e
    s
  }
  osum <- function(x, init = NULL) .Call("vm_ordered_sum", x, init, PACKAGE = "velmoran")
  expect_identical(osum(x), ordered(x))
  m <- matrix(x, 12, 3)
  expect_identical(osum(m), apply(m, 2, ordered))
  expect_identical(osum(matrix(0, 0, 2)), c(0, 0))
  # A total carried from the first rows continues exactly as one sum would.
  expect_identical(osum(m[7:12, ], osum(m[1:6, ])), osum(m))
  expect_identical(osum(x[20:36], osum(x[1:19])), osum(x))
  expect_error(osum(1:3), "x is of type integer but must be of type double", fixed = TRUE)
  expect_error(osum(m, c(1, 2)), "init must be NULL or 3 doubles", fixed = TRUE)
})

test_that("every thread count gives the same bits on clusters of very unequal sizes", {
  # Clusters of 1 to 400 rows (and one of 3000, more than a worker's share),
  # so that the runs of clusters handed to the workers differ in length;
  # the intercept with an offset takes the shared exp(eta) of the workers'
  # pre-pass, the slope the per-row one.
  set.seed(21)
  csize <- c(sample(c(1L, 2L, 40L, 400L), 300, replace = TRUE), 3000L)
  N <- sum(csize)
  g <- rep(seq_along(csize), csize)
  X <- cbind(1, rnorm(N))
  off <- runif(N, -1, 1)
  b <- rnorm(length(csize), sd = 0.8)[g]
  yp <- rpois(N, exp(off + 0.3 * X[, 2] + b))
  yb <- rbinom(N, 1, plogis(-0.2 + 0.5 * X[, 2] + b))
  gh <- gauss_hermite(7)
  problems <- list(
    poisson_offset = list(vm_problem("poisson", 1L, csize, X = X, y = yp, offset = off),
                          c(0.1, 0.3, 0.8)),
    logit_slope = list(vm_problem("logit", 1L, csize, X = X, y = yb, Z = runif(N, 0.5, 1.5)),
                       c(-0.2, 0.5, 0.7)),
    # The zero part's per-row scores ride in the workers' buffers beside r.
    zinegbin = list(vm_problem("zinegbin", 1L, csize, X = X, X2 = X,
                               y = ifelse(X[, 2] > 1, 0L, yp), offset = off),
                    c(0.1, 0.3, -1, 0.5, 0.8, 0.7)))
  old <- Sys.getenv("VELMORAN_NUM_THREADS", NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELMORAN_NUM_THREADS")
          else Sys.setenv(VELMORAN_NUM_THREADS = old))
  for (nm in names(problems)) {
    pr <- problems[[nm]]
    at <- function(threads) {
      Sys.setenv(VELMORAN_NUM_THREADS = threads)
      vm_evaluate(pr[[1]], pr[[2]], gh$nodes, gh$weights, cluster = TRUE, re = TRUE,
                  warm = FALSE)
    }
    one <- at(1)
    for (threads in c(3, 8)) expect_identical(at(threads), one, label = paste(nm, threads))
  }
})

test_that("the families and grids come from the library's registry and rules", {
  fams <- .Call("velmoran_families", PACKAGE = "velmoran")
  expect_identical(names(fams), c("logit", "probit", "poisson", "negbin", "twopart", "cloglog",
                                 "nbinom1", "gaussian", "gaussian_log", "gamma", "beta",
                                 "zipoisson", "zinegbin", "truncpoisson", "truncnegbin",
                                 "hurdle_poisson", "hurdle_negbin", "ordinal_logit",
                                 "ordinal_probit", "zipoisson_re", "zinegbin_re",
                                 "hurdle_poisson_re", "hurdle_negbin_re"))
  expect_identical(fams$negbin$extras, "log_theta")
  expect_identical(c(fams$poisson$sides, fams$zinegbin$sides, fams$ordinal_logit$sides),
                   c(0L, 1L, 2L))
  expect_identical(fams$logit$response, "integer")
  expect_true(fams$logit$trials && !fams$logit$offset && fams$poisson$offset)
  expect_identical(fams$twopart$max_dims, 1L)
  expect_identical(fams$poisson$max_dims, 6L)
  for (kind in c("product", "pruned", "sparse")) {
    g <- .Call("velmoran_grid", 3L, 5L, kind, PACKAGE = "velmoran")
    expect_identical(ncol(g$nodes), 3L, label = kind)
    expect_equal(sum(g$weights) + g$pruned_weight, 1, tolerance = 1e-13, label = kind)
    # Second moments of the standard normal: E x1^2 = 1, E x1 x2 = 0.
    expect_equal(sum(g$weights * g$nodes[, 1]^2), 1, tolerance = 1e-12, label = kind)
    expect_equal(sum(g$weights * g$nodes[, 1] * g$nodes[, 2]), 0, tolerance = 1e-12)
  }
  expect_error(.Call("velmoran_grid", 7L, 3L, "sparse", PACKAGE = "velmoran"),
               "q is 7 but must be a whole number from 1 to 6")
  expect_error(.Call("velmoran_grid", 2L, 3L, "smolyak", PACKAGE = "velmoran"),
               "kind is \"smolyak\"")
})

test_that("an explicit grid of the product rule's points gives the product rule's bits", {
  d <- problem_fixture("logit", 2L)
  pr <- prepare(d)
  grid <- as.matrix(expand.grid(b = gh$nodes, a = gh$nodes))[, 2:1]
  w <- as.vector(t(outer(gh$weights, gh$weights)))
  res <- vm_evaluate(pr, d$par, gh$nodes, gh$weights, warm = FALSE)
  exp <- vm_evaluate(pr, d$par, unname(grid), w, warm = FALSE)
  expect_identical(exp$loglik, res$loglik)
  expect_identical(exp$gradient, res$gradient)
  expect_error(vm_evaluate(pr, d$par, cbind(gh$nodes, gh$nodes, gh$nodes), gh$weights),
               "nodes is a matrix with 3 columns but the problem has dims = 2")
})
