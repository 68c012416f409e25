# Ways out of a native call that R takes on its own: an interrupt or a time
# limit in the middle of an evaluation, unloading the library under a live
# problem, and the thread setting read from the environment.

vm_problem <- velmoran:::vm_problem
vm_evaluate <- velmoran:::vm_evaluate
vm_modes <- velmoran:::vm_modes

# Two correlated effects with a 60 x 60 product rule: 1.4e9 observation-node
# pairs, some ten seconds of work on two threads.
long_problem <- function() {
  set.seed(3)
  K <- 20000L
  n <- 20L
  x <- rnorm(K * n)
  y <- rbinom(K * n, 1, plogis(0.2 + 0.5 * x + rnorm(K)[rep(seq_len(K), each = n)]))
  vm_problem("logit", dims = 2L, csize = rep(n, K), X = cbind(1, x), y = as.integer(y),
             trials = rep(1L, K * n), Z = cbind(1, x))
}

with_threads <- function(value, code) {
  old <- Sys.getenv("VELMORAN_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELMORAN_NUM_THREADS")
          else Sys.setenv(VELMORAN_NUM_THREADS = old))
  Sys.setenv(VELMORAN_NUM_THREADS = value)
  code
}

test_that("a time limit stops an evaluation promptly and leaves the warm start as it was", {
  with_threads("2", {
    gh <- gauss_hermite(60)
    small <- gauss_hermite(3)
    par <- c(0.2, 0.5, 1, 0.1, 0.3)
    a <- long_problem()
    b <- long_problem()
    # The same history on both problems, except that `a` also sees an
    # evaluation stopped part-way, which must leave no trace.
    vm_evaluate(a, par, small$nodes, small$weights)
    vm_evaluate(b, par, small$nodes, small$weights)
    modes <- vm_modes(a)
    t0 <- proc.time()[["elapsed"]]
    e <- tryCatch({
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      vm_evaluate(a, par + 0.3, gh$nodes, gh$weights)
    }, error = identity)
    setTimeLimit()
    took <- proc.time()[["elapsed"]] - t0
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), "elapsed time limit")
    expect_lt(took, 1.5)
    expect_identical(vm_modes(a), modes)
    expect_identical(vm_evaluate(a, par - 0.1, small$nodes, small$weights, cluster = TRUE),
                     vm_evaluate(b, par - 0.1, small$nodes, small$weights, cluster = TRUE))
  })
})

# One cluster of 2e5 rows (and a small one beside it) with three effects:
# at 20^3 product nodes a single cluster is some fifteen seconds of work,
# so only polls within its passes can stop it in time.  `big_first` puts the
# large cluster where the calling thread or a helper thread takes it.
one_large_cluster <- function(big_first) {
  set.seed(4)
  n <- 200000L
  N <- n + 5L
  x <- rnorm(N)
  x2 <- rnorm(N)
  y <- rbinom(N, 1, plogis(0.2 + 0.5 * x))
  vm_problem("logit", dims = 3L, csize = if (big_first) c(n, 5L) else c(5L, n),
             X = cbind(1, x), y = as.integer(y), trials = rep(1L, N), Z = cbind(1, x, x2))
}

test_that("a time limit stops one very large cluster within its passes", {
  par <- c(0.2, 0.5, 0.5, 0.1, 0.1, 0.5, 0.1, 0.5)
  small <- gauss_hermite(2)
  large <- velmoran:::adaptive_rule(3L, 20L)
  for (case in list(list(threads = "1", big_first = TRUE), list(threads = "2", big_first = TRUE),
                    list(threads = "2", big_first = FALSE))) {
    with_threads(case$threads, {
      a <- one_large_cluster(case$big_first)
      b <- one_large_cluster(case$big_first)
      vm_evaluate(a, par, small$nodes, small$weights)
      vm_evaluate(b, par, small$nodes, small$weights)
      modes <- vm_modes(a)
      t0 <- proc.time()[["elapsed"]]
      e <- tryCatch({
        setTimeLimit(elapsed = 0.5, transient = TRUE)
        vm_evaluate(a, par * 1.1, large$nodes, large$weights)
      }, error = identity)
      setTimeLimit()
      took <- proc.time()[["elapsed"]] - t0
      label <- paste0("threads ", case$threads, ", large cluster first ", case$big_first)
      expect_s3_class(e, "error")
      expect_match(conditionMessage(e), "elapsed time limit", label = label)
      expect_lt(took, 1.5, label = label)
      expect_identical(vm_modes(a), modes, label = label)
      expect_identical(vm_evaluate(a, par * 0.9, small$nodes, small$weights, cluster = TRUE),
                       vm_evaluate(b, par * 0.9, small$nodes, small$weights, cluster = TRUE),
                       label = label)
    })
  }
})

test_that("SIGINT interrupts an evaluation, and the handler of the caller sees it", {
  skip_on_os("windows")
  with_threads("2", {
    gh <- gauss_hermite(60)
    a <- long_problem()
    t0 <- proc.time()[["elapsed"]]
    system(sprintf("(sleep 0.5; kill -INT %d) >/dev/null 2>&1 &", Sys.getpid()))
    r <- tryCatch(vm_evaluate(a, c(0.2, 0.5, 1, 0.1, 0.3), gh$nodes, gh$weights),
                  interrupt = function(cnd) "interrupted")
    expect_identical(r, "interrupted")
    expect_lt(proc.time()[["elapsed"]] - t0, 1.5)
  })
})

test_that("unloading the library under a live problem, then collecting it, is safe", {
  lib <- dirname(find.package("velmoran"))
  code <- paste(
    "library(velmoran)",
    "prob <- velmoran:::vm_problem('poisson', csize = c(2L, 3L), X = matrix(1, 5, 1),",
    "  y = c(0L, 1L, 2L, 1L, 0L))",
    "keep <- velmoran:::vm_problem('logit', csize = 4L, X = matrix(1, 4, 1),",
    "  y = c(0L, 1L, 1L, 0L), trials = rep(1L, 4))",
    "so <- getLoadedDLLs()[['velmoran']][['path']]",
    "dyn.unload(so)",
    "rm(prob); invisible(gc()); invisible(gc())",
    # Loaded again: the old problem is a dead one, refused with a message.
    "invisible(dyn.load(so))",
    "msg <- tryCatch(velmoran:::vm_evaluate(keep, c(0, 1), 0, 1)$loglik,",
    "  error = conditionMessage)",
    "rm(keep); invisible(gc())",
    "cat('done:', msg, '\\n')",
    sep = "\n")
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script,
                                  env = paste0("R_LIBS=", paste(c(lib, .libPaths()),
                                                                collapse = .Platform$path.sep)),
                                  stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"))
  expect_match(paste(out, collapse = "\n"), "done: .*prepared in another R session")
})

test_that("a thread setting that is not a positive whole number is refused by name", {
  for (v in c("0", "-1", "abc", "2x", "1.5", "007x"))
    with_threads(v, expect_warning(velmoran:::check_thread_variable(),
                                   paste0("VELMORAN_NUM_THREADS is \"", v, "\""), fixed = TRUE))
  for (v in c("3", " 12 ", "1000"))
    with_threads(v, expect_silent(velmoran:::check_thread_variable()))
  # A fit says so too.
  set.seed(2)
  d <- data.frame(x = rnorm(400), g = rep(1:40, each = 10))
  d$y <- rbinom(400, 1, plogis(0.3 * d$x + rnorm(40)[d$g]))
  with_threads("2x", expect_warning(vm_glmm(y ~ x + (1 | g), data = d),
                                    "VELMORAN_NUM_THREADS is \"2x\"", fixed = TRUE))
})

test_that("a thread count above the cores available runs one thread per core", {
  skip_if_not(file.exists("/proc/self/status"))
  threads_now <- function() {
    s <- readLines("/proc/self/status")
    as.integer(sub("Threads:[[:space:]]*", "", grep("^Threads:", s, value = TRUE)))
  }
  cores <- parallel::detectCores()
  before <- threads_now()
  with_threads("1000", {
    gh <- gauss_hermite(10)
    vm_evaluate(long_problem(), c(0.2, 0.5, 1, 0.1, 0.3), gh$nodes, gh$weights)
  })
  # The pool keeps its threads between calls: at most one per core was started.
  expect_lte(threads_now() - before, cores)
})
