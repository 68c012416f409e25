# Fits over a socket cluster of worker processes on this machine: real
# processes and real sockets, started and stopped here. The workers load
# velmoran from the library the test session loaded it from.

# Three workers, or two where the session may not start more processes at
# once (R CMD check --as-cran sets _R_CHECK_LIMIT_CORES_, and parallel then
# refuses a third).
limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
n_workers <- if (nzchar(limit) && limit != "false") 2L else 3L
cl <- parallel::makePSOCKcluster(n_workers)
last_two <- n_workers - 1:0
withr::defer(parallel::stopCluster(cl), teardown_env())

# Small data sets of every model, rows in random group order, with a
# covariate, unequal cluster sizes and a factor.
cluster_data <- function(seed, K = 24L) {
  set.seed(seed)
  n <- sample(3:12, K, replace = TRUE)
  g <- sample(rep(sprintf("c%02d", seq_len(K)), n))
  gi <- match(g, sprintf("c%02d", seq_len(K)))
  N <- length(g)
  b <- rnorm(K, sd = 0.8)[gi]
  s <- rnorm(K, sd = 0.4)[gi]
  d <- data.frame(g = g, x = rnorm(N), f = sample(c("a", "b", "c"), N, replace = TRUE))
  eta <- -0.3 + 0.5 * d$x + b + s * d$x
  d$yb <- rbinom(N, 1L, plogis(eta))
  d$n <- sample(1:6, N, replace = TRUE)
  d$yk <- rbinom(N, d$n, plogis(eta))
  d$t <- runif(N, 0.5, 2)
  d$yc <- rpois(N, d$t * exp(0.5 + 0.3 * d$x + b))
  d$yn <- rnbinom(N, mu = exp(0.5 + 0.3 * d$x + b), size = 2)
  d$yt <- ifelse(rbinom(N, 1L, plogis(0.2 + d$x + b)) == 1L,
                 exp(1 + 0.4 * d$x + 0.5 * b + rnorm(N, sd = 0.5)), 0)
  # Extra zeros with a chance of their own, and four ordered categories.
  d$z <- rnorm(N)
  d$yz <- ifelse(rbinom(N, 1L, plogis(-0.5 + d$z)) == 1L, 0L, d$yn)
  d$yo <- cut(0.7 * d$x + b + stats::rlogis(N), c(-Inf, -1, 0, 1.2, Inf),
              labels = c("low", "mid", "high", "top"), ordered_result = TRUE)
  d
}

d0 <- cluster_data(1)

fit_cases <- list(
  list(name = "logit", f = cbind(yk, n - yk) ~ x + f + (1 | g), family = "binomial"),
  list(name = "probit", f = yb ~ x + (1 | g), family = binomial(link = "probit")),
  list(name = "poisson", f = yc ~ x + offset(log(t)) + (1 | g), family = "poisson"),
  list(name = "negbin", f = yn ~ x + (1 | g), family = "negbin"),
  list(name = "two effects", f = yb ~ x + (1 + x | g), family = "binomial"),
  list(name = "slope", f = yc ~ x + (0 + x | g), family = "poisson"),
  list(name = "terms of one factor", f = yb ~ x + (1 | g) + (0 + x | g), family = "binomial")
)

# Every field a fit derives from the evaluations.
same_fit <- function(a, b, what) {
  for (field in c("theta", "loglik", "vcov_theta", "gradient", "iterations", "ranef",
                  "accuracy"))
    expect_identical(a[[field]], b[[field]], label = paste(what, field))
}

test_that("a fit over several workers is bit-identical to the fit in one process, every model", {
  for (cs in fit_cases) {
    local_fit <- suppressWarnings(vm_glmm(cs$f, data = d0, family = cs$family))
    cl_fit <- suppressWarnings(vm_glmm(cs$f, data = d0, family = cs$family, cluster = cl))
    expect_true(is.finite(local_fit$loglik), label = cs$name)
    same_fit(cl_fit, local_fit, cs$name)
  }
  # The zero part's design and offset, and the thresholds' side values,
  # travel with the shards.
  side_cases <- list(
    list(name = "zero-inflated Poisson", f = yz ~ x + (1 | g), family = "poisson",
         zi = ~ z + offset(t / 4)),
    list(name = "zero-inflated NB", f = yz ~ x + (1 + x | g), family = "negbin", zi = ~ z),
    list(name = "hurdle Poisson", f = yz ~ x + (1 | g), family = "hurdle_poisson", zi = ~ z),
    list(name = "hurdle NB", f = yz ~ x + (1 | g), family = "hurdle_negbin", zi = ~ 1),
    list(name = "zero-inflated Poisson, zero-part intercept", f = yz ~ x + (1 | g),
         family = "poisson", zi = ~ z + (1 | g)),
    list(name = "ordinal logit, weighted", f = yo ~ x + f + (1 | g), family = "ordinal",
         weights = d0$n),
    list(name = "ordinal probit", f = yo ~ x + (1 + x | g), family = "ordinal",
         link = "probit"))
  for (cs in side_cases) {
    args <- list(cs$f, data = d0, family = cs$family, zi = cs$zi, link = cs$link,
                 weights = cs$weights)
    local_fit <- suppressWarnings(do.call(vm_glmm, args))
    expect_true(is.finite(local_fit$loglik), label = cs$name)
    for (w in c(2L, n_workers)) {
      cl_fit <- suppressWarnings(do.call(vm_glmm, c(args, list(cluster = cl[seq_len(w)]))))
      same_fit(cl_fit, local_fit, paste(cs$name, "over", w, "workers"))
    }
  }
  tp_local <- suppressWarnings(vm_twopart(yt ~ x + (1 | g), data = d0))
  tp_cl <- suppressWarnings(vm_twopart(yt ~ x + (1 | g), data = d0, cluster = cl[1:2]))
  same_fit(tp_cl, tp_local, "two-part")
})

test_that("fits over 1 to 3 workers at 1 and 4 threads each have the one-process bits", {
  cs <- fit_cases[[1L]]
  local_fit <- suppressWarnings(vm_glmm(cs$f, data = d0, family = cs$family))
  for (w in seq_along(cl)) for (threads in c(1L, 4L)) {
    fit <- suppressWarnings(vm_glmm(cs$f, data = d0, family = cs$family,
                                    cluster = cl[seq_len(w)], threads = threads))
    same_fit(fit, local_fit, paste(w, "workers,", threads, "threads"))
    expect_identical(vcov(fit), vcov(local_fit))
  }
})

test_that("a fork cluster gives the same bits", {
  skip_on_os("windows")
  fk <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(fk), add = TRUE)
  cs <- fit_cases[[3L]]
  local_fit <- suppressWarnings(vm_glmm(cs$f, data = d0, family = cs$family))
  fork_fit <- suppressWarnings(vm_glmm(cs$f, data = d0, family = cs$family, cluster = fk,
                                       threads = 2))
  same_fit(fork_fit, local_fit, "fork")
})

test_that("the sharded totals have the library's bits for any split, order and threads", {
  d <- cluster_data(2, K = 40L)
  a <- velmoran:::model_arrays(yc ~ x + offset(log(t)) + (1 + x | g), d, na.omit)
  co <- velmoran:::cluster_order(a$group)
  o <- co$ord
  arrays <- list(csize = co$csize, X = a$X[o, ], y = as.integer(a$y[o]),
                 offset = a$offset[o], Z = unname(a$Z[o, ]))
  gh <- gauss_hermite(5L)
  prob <- do.call(velmoran:::vm_problem, c(list("poisson", dims = 2L), arrays))
  pars <- list(c(0.4, 0.2, 0.7, 0.1, 0.3), c(0.5, 0.3, 0.9, -0.2, 0.2))
  # The modes kept from one evaluation start the next, so the reference
  # makes the same sequence of calls as the engines below.
  ev <- function(par, more) velmoran:::vm_evaluate(prob, par, gh$nodes, gh$weights,
                                                   cluster = more, re = more)
  # What a worker sends, the library's own exact sums of its groups (cold
  # starts, which leave the kept modes alone): the bytes of the per-group
  # values' sums, of one size for 40 groups or 1, and the same totals.
  for (keep in list(seq_len(40L), 7L)) {
    sub <- velmoran:::split_arrays(arrays, ifelse(seq_len(40L) %in% keep, 1L, 2L), 1L)[[1L]]
    p1 <- do.call(velmoran:::vm_problem, c(list("poisson", dims = 2L), sub))
    got <- velmoran:::evaluate_partial(p1, pars[[1L]], gh$nodes, gh$weights, values = TRUE,
                                       warm = FALSE)
    one <- velmoran:::vm_evaluate(p1, pars[[1L]], gh$nodes, gh$weights, cluster = TRUE,
                                  warm = FALSE)
    expect_identical(got$partial, velmoran:::exact_partial(list(one$cluster_loglik,
                                                                one$cluster_score)))
    expect_length(got$partial, 288L * 6L)
    expect_identical(got[c("loglik", "gradient")], one[c("loglik", "gradient")])
  }
  ref <- lapply(pars, function(par) list(plain = ev(par, FALSE), full = ev(par, TRUE)))
  for (w in seq_along(cl)) for (threads in c(1L, 4L)) {
    eng <- velmoran:::cluster_engine(cl[seq_len(w)], "poisson", 2L, arrays, gh$nodes,
                                     gh$weights, threads = threads)
    what <- paste(w, "workers,", threads, "threads")
    for (i in seq_along(pars)) {
      r <- eng$eval(pars[[i]])
      expect_identical(r[c("loglik", "gradient", "newton")],
                       ref[[i]]$plain[c("loglik", "gradient", "newton")], label = what)
      r <- eng$eval(pars[[i]], cluster = TRUE, re = TRUE)
      for (field in c("loglik", "gradient", "cluster_loglik", "cluster_score", "modes",
                      "condvar"))
        expect_identical(r[[field]], ref[[i]]$full[[field]], label = paste(what, field))
    }
    eng$close()
  }
  # The per-group values cut into random shards (not runs of groups), each
  # summed exactly, the partials merged in shuffled orders and in a random
  # tree: always the library's totals.
  full <- ref[[2L]]$full
  set.seed(8)
  for (rep in 1:5) {
    shard <- sample(1:7, length(full$cluster_loglik), replace = TRUE)
    parts <- lapply(split(seq_along(shard), shard), function(g)
      velmoran:::exact_partial(list(full$cluster_loglik[g],
                                    full$cluster_score[g, , drop = FALSE])))
    expect_identical(lengths(parts, use.names = FALSE), rep(288L * 6L, length(parts)))
    parts <- sample(parts)
    while (length(parts) > 1L) {
      k <- sample(length(parts), 2L)
      parts <- c(parts[-k], list(velmoran:::exact_combine(parts[k])))
    }
    totals <- velmoran:::cluster_totals(parts[[1L]])
    expect_identical(totals, full[c("loglik", "gradient")])
  }
  expect_error(velmoran:::exact_combine(list(raw(288L), raw(10L))),
               "partial sums \\[\\[2\\]\\] are not a raw vector of whole sums of 288 bytes")
  expect_error(velmoran:::exact_round(raw(288L)),
               "partial sums \\[\\[1\\]\\], sum 1, are not the bytes of a sum")
  expect_error(velmoran:::exact_combine(list(velmoran:::exact_partial(list(1)),
                                             velmoran:::exact_partial(list(1:2, 3)))),
               "\\[\\[2\\]\\] hold 2 sums but \\[\\[1\\]\\] holds 1")
})

test_that("shards are runs of whole groups balanced by observation count", {
  cases <- list(
    list(csize = rep(10L, 9), n = 3L, want = rep(1:3, each = 3)),
    list(csize = c(1L, 1L, 1L, 100L, 1L, 1L), n = 3L, want = c(1L, 1L, 1L, 2L, 3L, 3L)),
    list(csize = c(5L, 5L), n = 4L, want = 1:2),
    list(csize = c(1000L, 1L, 1L, 1L), n = 3L, want = c(1L, 2L, 2L, 2L))
  )
  for (cs in cases)
    expect_identical(velmoran:::shard_of_groups(cs$csize, cs$n), cs$want)
  set.seed(3)
  cs <- sample(1:200, 5000, replace = TRUE)
  s <- velmoran:::shard_of_groups(cs, 8L)
  expect_false(is.unsorted(s))
  rows <- tapply(cs, s, sum)
  expect_lt(max(rows) - min(rows), 2 * max(cs))
})

test_that("workers load their shards from files or a function, and the fit matches", {
  d <- cluster_data(4, K = 30L)
  d$x[c(3, 17)] <- NA
  f <- yb ~ x + f + (1 | g)
  dir <- withr::local_tempdir()
  # Groups dealt round-robin to 4 shard files, rows in data order within.
  gs <- unique(d$g)
  sh <- rep_len(1:4, length(gs))[match(d$g, gs)]
  # A factor in its own level order, with a level no row uses and one that
  # shard 1 lacks: every shard must still build the same columns.
  d$f[sh == 1 & d$f == "b"] <- "a"
  d$f <- factor(d$f, levels = c("c", "a", "b", "zz"))
  rds <- file.path(dir, sprintf("part-%d.rds", 1:4))
  csv <- file.path(dir, sprintf("part-%d.csv", 1:4))
  for (s in 1:4) {
    saveRDS(d[sh == s, ], rds[s])
    utils::write.csv(d[sh == s, ], csv[s], row.names = FALSE)
  }
  whole <- do.call(rbind, lapply(rds, readRDS))
  ref <- suppressWarnings(vm_glmm(f, data = whole, family = "binomial"))
  start <- unname(ref$theta) + 0.05
  parts <- split(d, sh)
  # The CSV files round the covariates to 15 digits: their reference is the
  # fit to the data read back from them.
  sources <- list(rds = list(vm_shards(rds), whole),
                  csv = list(vm_shards(csv), do.call(rbind, lapply(csv, utils::read.csv))),
                  fun = list(vm_shards(function(i) parts[[i]], n = 4L), whole))
  for (nm in names(sources)) {
    ref_s <- suppressWarnings(vm_glmm(f, data = sources[[nm]][[2L]], family = "binomial",
                                      start = start))
    fit <- suppressWarnings(vm_glmm(f, data = sources[[nm]][[1L]], family = "binomial",
                                    cluster = cl, start = start))
    expect_identical(fit$theta, ref_s$theta, label = nm)
    expect_identical(fit$loglik, ref_s$loglik, label = nm)
    expect_identical(fit$ranef$modes, ref_s$ranef$modes, label = nm)
    expect_identical(c(fit$nobs, fit$ngroups), c(ref$nobs, ref$ngroups))
    expect_null(fit$X)
  }
  # Fitted values and residuals come from the workers, rows as in rbind() of
  # the shards, NA where a row was incomplete.
  for (type in c("fitted", "deviance", "pearson")) {
    here <- if (type == "fitted") fitted(ref_s) else residuals(ref_s, type = type)
    there <- if (type == "fitted") fitted(fit) else residuals(fit, type = type)
    expect_identical(which(is.na(there)), which(is.na(sources$fun[[2L]]$x)))
    expect_equal(there[!is.na(there)], unname(here), tolerance = 1e-14, label = type)
  }
  # From the default start (a glm solved over the workers) the same optimum.
  fit <- suppressWarnings(vm_glmm(f, data = vm_shards(rds), family = "binomial", cluster = cl))
  expect_equal(fit$theta, ref$theta, tolerance = 1e-6)
  # Row-wise arguments are not shipped to the workers: refused, not dropped.
  rowwise <- list(weights = rep(2, nrow(whole)), subset = 1:10, offset = rep(0, nrow(whole)))
  for (arg in names(rowwise))
    expect_error(do.call(vm_glmm, c(list(f, data = vm_shards(rds), family = "binomial",
                                         cluster = cl), rowwise[arg])),
                 paste(arg, "is given but a fit over vm_shards"), label = arg)
  # An offset, counts, a slope and two effects built on the workers.
  for (cs in fit_cases[c(3L, 5L, 6L)]) {
    ref <- suppressWarnings(vm_glmm(cs$f, data = whole, family = cs$family))
    start <- unname(ref$theta) + 0.05
    ref_s <- suppressWarnings(vm_glmm(cs$f, data = whole, family = cs$family, start = start))
    fit <- suppressWarnings(vm_glmm(cs$f, data = vm_shards(rds), family = cs$family,
                                    cluster = cl, start = start))
    expect_identical(fit$theta, ref_s$theta, label = cs$name)
    expect_identical(fit$re_form, ref_s$re_form, label = cs$name)
    expect_equal(fit$loglik, ref_s$loglik, tolerance = 1e-12, label = cs$name)
  }
})

test_that("zero-inflated, hurdle and ordinal fits from shards have the one-process bits", {
  d <- cluster_data(7, K = 30L)
  dir <- withr::local_tempdir()
  gs <- unique(d$g)
  sh <- rep_len(1:4, length(gs))[match(d$g, gs)]
  # A shard without the top category: the thresholds are fitted over all
  # shards.
  d$yo[sh == 2 & d$yo == "top"] <- "high"
  rds <- file.path(dir, sprintf("part-%d.rds", 1:4))
  for (s in 1:4) saveRDS(d[sh == s, ], rds[s])
  whole <- do.call(rbind, lapply(rds, readRDS))
  cases <- list(
    list(name = "zero-inflated Poisson", f = yz ~ x + (1 | g), family = "poisson",
         zi = ~ z + f + offset(t / 4)),
    list(name = "hurdle NB", f = yz ~ x + (1 | g), family = "hurdle_negbin", zi = ~ z),
    list(name = "ordinal logit", f = yo ~ x + f + (1 | g), family = "ordinal"),
    list(name = "ordinal probit", f = yo ~ x + (1 + x | g), family = "ordinal",
         link = "probit"))
  for (cs in cases) {
    args <- list(cs$f, family = cs$family, zi = cs$zi, link = cs$link)
    ref <- suppressWarnings(do.call(vm_glmm, c(args, list(data = whole))))
    start <- unname(ref$theta) + 0.05
    ref_s <- suppressWarnings(do.call(vm_glmm, c(args, list(data = whole, start = start))))
    fit <- suppressWarnings(do.call(vm_glmm, c(args, list(data = vm_shards(rds), cluster = cl,
                                                          start = start))))
    same_fit(fit, ref_s, cs$name)
    expect_identical(names(fit$theta), names(ref_s$theta), label = cs$name)
    expect_equal(fitted(fit), unname(fitted(ref_s)), tolerance = 1e-14, label = cs$name)
    if (!is.null(cs$zi))
      expect_equal(residuals(fit, type = "pearson"), unname(residuals(ref_s, type = "pearson")),
                   tolerance = 1e-14, label = cs$name)
    # From the shards' own start, the same maximum.
    fit0 <- suppressWarnings(do.call(vm_glmm, c(args, list(data = vm_shards(rds), cluster = cl))))
    expect_equal(fit0$theta, ref$theta, tolerance = 1e-4, label = cs$name)
  }
  # Categories in another order in one shard are refused, not merged.
  bad <- d[sh == 3, ]
  bad$yo <- factor(as.character(bad$yo), levels = c("mid", "low", "high", "top"),
                   ordered = TRUE)
  saveRDS(bad, rds[3])
  expect_error(vm_glmm(yo ~ x + (1 | g), data = vm_shards(rds), family = "ordinal",
                       cluster = cl),
               "ordered factor yo has levels low < mid < high < top in one shard but mid < low")
})

test_that("a group split across shard files, or a missing file, stops with the culprit named", {
  d <- cluster_data(5, K = 12L)
  dir <- withr::local_tempdir()
  paths <- file.path(dir, sprintf("s%d.rds", 1:3))
  gs <- sort(unique(d$g))
  sh <- rep_len(1:3, length(gs))[match(d$g, gs)]
  moved <- which(d$g == gs[2])[1L]
  sh[moved] <- 3L
  for (s in 1:3) saveRDS(d[sh == s, ], paths[s])
  expect_error(vm_glmm(yb ~ x + (1 | g), data = vm_shards(paths), cluster = cl),
               "group c02 of g lies in shards 2 and 3")
  # Shard files are dealt to the workers in turn: the fourth goes to worker
  # 1 of 3, or worker 2 of 2.
  w <- (4L - 1L) %% n_workers + 1L
  held <- paste(seq(w, 4L, by = n_workers), collapse = ", ")
  expect_error(vm_glmm(yb ~ x + (1 | g), data = vm_shards(c(paths, file.path(dir, "gone.rds"))),
                       cluster = cl),
               paste0("worker ", w, " \\(host .*pid [0-9]+\\) holding shards ", held,
                      ".*gone.rds does not exist"))
  expect_error(vm_glmm(yb ~ x + (1 | g), data = vm_shards(paths)), "give cluster =")
  expect_error(vm_twopart(yt ~ x + (1 | g), data = vm_shards(paths), cluster = cl),
               "two-part model takes its data in memory")
  expect_error(vm_shards(file.path(dir, "a.txt")), "neither .rds nor .csv")
})

test_that("a worker that dies or fails stops the fit, naming the worker and its shard", {
  d <- cluster_data(6)
  f <- yb ~ x + (1 | g)
  # Closing the sockets ends the workers still alive (stopCluster() would
  # fail writing to a dead one).
  close_all <- function(cl) for (node in cl) try(close(node$con), silent = TRUE)
  ws <- parallel::makePSOCKcluster(2L)
  on.exit(close_all(ws), add = TRUE)
  pids <- unlist(parallel::clusterCall(ws, Sys.getpid))
  # Worker 2 quits in the middle of its fourth evaluation.
  parallel::clusterCall(ws[2], function() {
    calls <- new.env()
    calls$n <- 0L
    trace("worker_evaluate", bquote({
      assign("n", .(calls)$n + 1L, envir = .(calls))
      if (.(calls)$n == 4L) quit(save = "no")
    }), where = asNamespace("velmoran"), print = FALSE)
    NULL
  })
  expect_error(vm_glmm(f, data = d, cluster = ws, on_worker_loss = "stop"),
               paste0("worker 2 \\(host [^,]+, pid ", pids[2], "\\) holding shard 2 of 2 ",
                      "\\([0-9]+ groups from .*\\) failed: its connection broke"))
  # The surviving worker's channel is still in step.
  expect_identical(parallel::clusterCall(ws[1], function() 42)[[1]], 42)

  # Killed from outside between two evaluations.
  a <- list(csize = c(2L, 3L, 2L, 3L), X = matrix(1, 10, 1),
            y = c(0L, 1L, 1L, 0L, 1L, 0L, 0L, 1L, 1L, 1L))
  gh <- gauss_hermite(5)
  vk <- parallel::makePSOCKcluster(2L)
  on.exit(close_all(vk), add = TRUE)
  eng <- velmoran:::cluster_engine(vk, "logit", 1L, a, gh$nodes, gh$weights,
                                   liveness = velmoran:::cluster_liveness(on_worker_loss = "stop"))
  expect_true(is.finite(eng$eval(c(0.1, 0.5))$loglik))
  tools::pskill(eng$who[[2]]$pid, tools::SIGKILL)
  Sys.sleep(0.2)
  expect_error(eng$eval(c(0.1, 0.5)), "worker 2 .* holding shard 2 of 2 .*connection broke")
  expect_error(eng$eval(c(0.1, 0.5)), "failed earlier in the fit")
  # Replies left unread in the sockets (a call interrupted on the master)
  # are not taken for the answers of the next call.
  eng <- velmoran:::cluster_engine(cl[last_two], "logit", 1L, a, gh$nodes, gh$weights)
  prob <- do.call(velmoran:::vm_problem, c(list("logit", dims = 1L), a))
  ref <- lapply(1:2, function(i) velmoran:::vm_evaluate(prob, c(0.1, 0.5), gh$nodes, gh$weights))
  expect_identical(eng$eval(c(0.1, 0.5))$gradient, ref[[1]]$gradient)
  velmoran:::node_send(cl[[last_two[1]]], function() 999, list())
  velmoran:::node_send(cl[[last_two[2]]], velmoran:::worker_call, list("new_fit_id", list(), 0))
  expect_identical(eng$eval(c(0.1, 0.5))$gradient, ref[[2]]$gradient)
  eng$close()
  # An error raised on a worker comes back with the worker's own message,
  # and the workers stay usable.
  eng <- velmoran:::cluster_engine(cl[last_two], "logit", 1L, a, gh$nodes, gh$weights)
  expect_error(eng$eval(c(0.1, 0.5, 1)), "worker 1 .* holding shard 1 of 2 .* failed: velmoran: .*par")
  eng$close()
  expect_identical(unlist(parallel::clusterCall(cl[last_two], function() 7)), c(7, 7))
})

test_that("threads and the cluster argument are checked and reach the workers", {
  d <- cluster_data(7, K = 10L)
  a <- list(csize = rep(2L, 4), X = matrix(1, 8, 1), y = c(0L, 1L, 1L, 0L, 1L, 0L, 0L, 1L))
  gh <- gauss_hermite(3)
  eng <- velmoran:::cluster_engine(cl[1:2], "logit", 1L, a, gh$nodes, gh$weights, threads = 2)
  expect_identical(vapply(eng$who, `[[`, "", "threads"), c("2", "2"))
  eng$close()
  expect_error(vm_glmm(yb ~ x + (1 | g), data = d, cluster = "localhost"),
               "cluster must be a cluster object .* class character")
  expect_error(vm_glmm(yb ~ x + (1 | g), data = d, cluster = cl, threads = 0),
               "threads is 0")
  expect_error(vm_glmm(yb ~ x + (1 | g), data = d, cluster = cl, rule = "GH"),
               "use rule = \"AGQ\"")
})

test_that("an MPI cluster from snow and Rmpi runs a fit with the same bits", {
  # Loading Rmpi initialises MPI, so the packages are looked up without
  # loading them here.
  for (pkg in c("Rmpi", "snow"))
    if (!nzchar(system.file(package = pkg))) skip(paste(pkg, "is not installed"))
  # MPI is initialised in a separate R process, so that this session's
  # later tests and its exit do not run under MPI.
  dir <- withr::local_tempdir()
  saveRDS(d0, file.path(dir, "d.rds"))
  script <- file.path(dir, "mpi.R")
  writeLines(c(
    sprintf('library(velmoran, lib.loc = "%s")', dirname(getNamespaceInfo("velmoran", "path"))),
    sprintf('d <- readRDS("%s")', file.path(dir, "d.rds")),
    'mc <- snow::makeCluster(2L, type = "MPI")',
    'fit <- vm_glmm(yb ~ x + (1 | g), data = d, cluster = mc)',
    'hosts <- length(unique(unlist(parallel::clusterCall(mc, Sys.getpid))))',
    # snow's stopCluster waits on the workers' MPI exit; closing them
    # through Rmpi returns at once.
    'Rmpi::mpi.close.Rslaves(dellog = FALSE)',
    sprintf('saveRDS(list(theta = fit$theta, loglik = fit$loglik, workers = hosts), "%s")',
            file.path(dir, "out.rds")),
    'Rmpi::mpi.finalize()'), script)
  # TMPDIR keeps OpenMPI's session directory in the test's own directory,
  # which is removed afterwards.
  env <- c("OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
           "OMPI_MCA_btl=self,vader,tcp", paste0("TMPDIR=", dir))
  out <- system2(file.path(R.home("bin"), "Rscript"), script, env = env, stdout = TRUE,
                 stderr = TRUE, timeout = 120)
  skip_if(!file.exists(file.path(dir, "out.rds")),
          paste("MPI workers did not start here:", paste(utils::tail(out, 3L), collapse = " ")))
  r <- readRDS(file.path(dir, "out.rds"))
  local_fit <- suppressWarnings(vm_glmm(yb ~ x + (1 | g), data = d0))
  expect_identical(r$workers, 2L)
  expect_identical(r$theta, local_fit$theta)
  expect_identical(r$loglik, local_fit$loglik)
})
