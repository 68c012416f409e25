# Nested fits over a socket cluster of two worker processes and over
# vm_shards: the same bits as the fit in one process, whatever the split of
# the top-level groups.

cl <- parallel::makePSOCKcluster(2L)
withr::defer(parallel::stopCluster(cl), teardown_env())

# Seven schools (two workers do not divide them) of unequal sizes, classes
# of unequal sizes, rows in random order, text school ids and a factor.
nested_cluster_data <- function(seed, schools = 7L) {
  set.seed(seed)
  classes <- sample(2:4, schools, replace = TRUE)
  cls <- data.frame(school = rep(seq_len(schools), classes),
                    class = unlist(lapply(classes, seq_len)))
  pupils <- sample(3:7, nrow(cls), replace = TRUE)
  d <- cls[rep(seq_len(nrow(cls)), pupils), ]
  d$pupil <- unlist(lapply(pupils, function(k) sample(c(1L, sample(1:2, k - 1L, TRUE)))))
  d$x <- rnorm(nrow(d))
  d$f <- factor(sample(c("a", "b", "c"), nrow(d), replace = TRUE))
  u <- rnorm(schools, sd = 0.8)[d$school]
  s <- rnorm(schools, sd = 0.3)[d$school]
  v <- rnorm(nrow(cls), sd = 0.5)[match(paste(d$school, d$class), paste(cls$school, cls$class))]
  d$y <- rbinom(nrow(d), 1L, plogis(-0.2 + 0.6 * d$x + u + s * d$x + v))
  d$count <- rpois(nrow(d), exp(0.3 + 0.2 * d$x + u + v))
  d$school <- sprintf("s%d", d$school)
  rownames(d) <- NULL
  d[sample(nrow(d)), ]
}

d1 <- nested_cluster_data(11)

# The fields of a nested fit that the evaluations decide.
same_nested_fit <- function(a, b, what) {
  for (field in c("theta", "loglik", "vcov_theta", "gradient"))
    expect_identical(a[[field]], b[[field]], label = paste(what, field))
  expect_identical(a$nested$anchor, b$nested$anchor, label = paste(what, "anchors"))
  keep <- c("name", "terms", "q", "factor", "cov", "ngroups", "re")
  expect_identical(lapply(a$nested$levels, `[`, keep), lapply(b$nested$levels, `[`, keep),
                   label = paste(what, "effects"))
}

nested_cases <- list(
  list(name = "vector top", f = y ~ x + f + (1 + x | school) + (1 | school:class),
       family = "binomial"),
  list(name = "three levels", f = count ~ x + (1 | school/class/pupil), family = "poisson"),
  list(name = "a + a:b", f = y ~ x + (1 | school) + (1 | school:class), family = "binomial")
)

test_that("nested fits over two workers have the bits of the fit in one process", {
  for (cs in nested_cases) {
    one <- vm_glmm(cs$f, d1, family = cs$family, points = 5)
    two <- vm_glmm(cs$f, d1, family = cs$family, points = 5, cluster = cl, threads = 1)
    expect_true(one$converged, label = cs$name)
    same_nested_fit(one, two, cs$name)
    expect_identical(ranef(one), ranef(two), label = cs$name)
    # The in-memory fit's methods read the rows as ever.
    expect_identical(fitted(one), fitted(two), label = cs$name)
  }
})

test_that("the nested totals are the merged exact sums of any split of the top groups", {
  ns <- velmoran:::nested_structure(velmoran:::find_bars(nested_cases[[1L]]$f[[3L]]), d1)
  lay <- velmoran:::nested_tree_layout(ns$ids)
  o <- lay$ord
  Z <- velmoran:::nested_level_design(ns$levels[[1L]], d1, environment())
  prob <- velmoran:::nested_problem("logit", cbind(1, d1$x)[o, ], d1$y[o], rep(1L, nrow(d1)), NULL,
                                    lay, 4, Z = list(Z[o, ], NULL))
  par <- c(-0.2, 0.5, 0.6, 0.7, 0.1, 0.3)
  whole <- velmoran:::nested_eval(prob, par, adapt = TRUE)
  held <- velmoran:::nested_eval(prob, par + 0.05, whole$anchor)
  K <- length(prob$counts[[1L]])
  for (cuts in list(c(1, 6), c(1, 1, 5), rep(1, 7), c(3, 4))) {
    top <- split(seq_len(K), rep(seq_along(cuts), cuts))
    parts <- lapply(top, function(g) {
      sub <- velmoran:::nested_subproblem(prob, g)
      a <- velmoran:::nested_eval(sub$prob, par, adapt = TRUE)
      h <- velmoran:::nested_eval(sub$prob, par + 0.05, a$anchor)
      list(fresh = velmoran:::exact_partial(list(a$top_loglik, a$top_score)),
           held = velmoran:::exact_partial(list(h$top_loglik, h$top_score)),
           anchor = a$anchor[[1L]])
    })
    merged <- function(k) velmoran:::exact_round(velmoran:::exact_combine(lapply(parts, `[[`, k)))
    expect_identical(merged("fresh"), c(whole$loglik, whole$gradient))
    expect_identical(merged("held"), c(held$loglik, held$gradient))
    expect_identical(do.call(rbind, lapply(parts, `[[`, "anchor")), whole$anchor[[1L]])
  }
})

# Shards of whole schools in an order of their own: school k in file k %% 3 + 1,
# three files over two workers.
shard_files <- function(d, of = function(s) match(s, unique(s)) %% 3 + 1) {
  dir <- tempfile("nested-shards")
  dir.create(dir)
  s <- of(d$school)
  files <- file.path(dir, sprintf("part%d.rds", seq_len(max(s))))
  for (k in seq_along(files)) saveRDS(d[s == k, ], files[k])
  files
}

test_that("nested fits of vm_shards have the bits of the fit of their rows in memory", {
  files <- shard_files(d1)
  rows <- do.call(rbind, lapply(files, readRDS))
  for (cs in nested_cases[c(1L, 3L)]) {
    memory <- vm_glmm(cs$f, rows, family = cs$family, points = 5)
    # The glm start is solved over the workers, so it may differ in the last
    # digits; from the same start the fits agree to the bit.
    sharded <- vm_glmm(cs$f, vm_shards(files), family = cs$family, points = 5, cluster = cl)
    expect_equal(sharded$loglik, memory$loglik, tolerance = 1e-10, label = cs$name)
    again <- vm_glmm(cs$f, rows, family = cs$family, points = 5, start = sharded$theta)
    from <- vm_glmm(cs$f, vm_shards(files), family = cs$family, points = 5, cluster = cl,
                    start = sharded$theta)
    same_nested_fit(again, from, cs$name)
    expect_identical(VarCorr(again), VarCorr(from), label = cs$name)
  }
  expect_error(fitted(from), "stay in the shards")
  expect_error(confint(from, method = "profile"), "stay in the shards")
})

test_that("nested fits to tol choose their counts over workers as in one process", {
  cs <- nested_cases[[3L]]
  one <- vm_glmm(cs$f, d1, family = cs$family)
  two <- vm_glmm(cs$f, d1, family = cs$family, cluster = cl, threads = 1)
  same_nested_fit(one, two, cs$name)
  expect_identical(two$points, one$points)
  expect_identical(two$integration, one$integration)
  expect_true(two$integration$confirmed)
})

test_that("nested fits of vm_shards refuse a top group split between shards, naming it", {
  files <- shard_files(d1, function(s) ifelse(s == "s3", 1 + (seq_along(s) %% 2),
                                              1 + (match(s, unique(s)) %% 2)))
  expect_error(vm_glmm(y ~ x + (1 | school/class), vm_shards(files), points = 3, cluster = cl),
               "group s3 of school lies in shards 1 and 2")
  expect_error(vm_glmm(y ~ x + (1 | school/class), vm_shards(files), cluster = cl, tol = 1e-3),
               "group s3 of school lies in shards 1 and 2")
})

test_that("a nested fit that loses a worker mid-fit goes on to the same bits", {
  skip_on_os("windows")
  ws <- parallel::makePSOCKcluster(2L)
  pids <- unlist(parallel::clusterCall(ws, Sys.getpid))
  withr::defer({
    for (p in pids) tools::pskill(p, tools::SIGKILL)
    for (node in ws) try(close(node$con), silent = TRUE)
  })
  # The second worker kills itself when asked to re-choose the anchors for
  # the second time: the survivor must replay the first choice and every
  # evaluation at them to hold its shard's anchors.
  parallel::clusterCall(ws[2L], function() {
    loadNamespace("velmoran")
    trace("worker_nested_evaluate", quote({
      if (isTRUE(adapt) && identical(keep, 2L)) tools::pskill(Sys.getpid(), tools::SIGKILL)
    }), where = asNamespace("velmoran"), print = FALSE)
    NULL
  })
  f <- y ~ x + (1 + x | school) + (1 | school:class)
  one <- vm_glmm(f, d1, points = 4)
  expect_warning(lost <- vm_glmm(f, d1, points = 4, cluster = ws), "was lost")
  same_nested_fit(one, lost, "after a lost worker")
})
