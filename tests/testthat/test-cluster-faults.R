# Faults of the workers of a cluster: real socket workers on this machine,
# stopped (SIGSTOP), killed (SIGKILL) or interrupted (SIGINT to the master)
# mid-fit. Every test starts its own workers and kills them afterwards.

skip_on_os("windows")

# Workers of this test alone; on exit they are resumed, killed and their
# sockets closed, whatever state the test left them in.
local_workers <- function(n, env = parent.frame()) {
  cl <- parallel::makePSOCKcluster(n)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  parallel::clusterCall(cl, loadNamespace, "velmoran")
  withr::defer({
    for (p in pids) {
      tools::pskill(p, tools::SIGCONT)
      tools::pskill(p, tools::SIGKILL)
    }
    for (node in cl) try(close(node$con), silent = TRUE)
  }, envir = env)
  list(cl = cl, pids = pids)
}

# The worker of the one-node cluster `one` sends itself `signal` at the
# start of its n-th evaluation (and first, if `master` is given, SIGINT to
# the master).
fault_at <- function(one, n, signal, master = NULL) {
  parallel::clusterCall(one, function(n, signal, master) {
    calls <- new.env()
    calls$n <- 0L
    trace("worker_evaluate", bquote({
      assign("n", .(calls)$n + 1L, envir = .(calls))
      if (.(calls)$n == .(n)) {
        if (!is.null(.(master))) tools::pskill(.(master), tools::SIGINT)
        tools::pskill(Sys.getpid(), .(signal))
      }
    }), where = asNamespace("velmoran"), print = FALSE)
    NULL
  }, n, signal, master)
  invisible(NULL)
}

fault_data <- function(seed = 11, K = 30L) {
  set.seed(seed)
  n <- sample(4:12, K, replace = TRUE)
  g <- rep(sprintf("h%02d", seq_len(K)), n)
  d <- data.frame(g = g, x = rnorm(length(g)))
  d$y <- rbinom(nrow(d), 1L, plogis(-0.2 + 0.6 * d$x + rnorm(K, sd = 0.9)[match(g, unique(g))]))
  d
}

same_bits <- function(a, b, what) {
  for (field in c("theta", "loglik", "vcov_theta", "gradient", "iterations", "ranef",
                  "accuracy"))
    expect_identical(a[[field]], b[[field]], label = paste(what, field))
  expect_identical(vcov(a), vcov(b), label = paste(what, "vcov"))
  expect_identical(logLik(a), logLik(b), label = paste(what, "logLik"))
}

shards_held <- function(cl) {
  lapply(parallel::clusterCall(cl, function() ls(velmoran:::worker_table)), length)
}

d <- fault_data()
f <- y ~ x + (1 | g)
ref <- vm_glmm(f, data = d)

test_that("a worker killed or stopped mid-fit: its shard moves and the fit has the same bits", {
  for (signal in c(tools::SIGKILL, tools::SIGSTOP)) {
    w <- local_workers(3L)
    fault_at(w$cl[2L], 5L, signal)
    died <- if (signal == tools::SIGKILL) "the worker process has died"
            else "did not answer within 2 s .* its process stopped \\(as by SIGSTOP\\)"
    expect_warning(
      fit <- vm_glmm(f, data = d, cluster = w$cl, timeout = 2),
      paste0("worker 2 \\(host [^,]+, pid ", w$pids[2], "\\) was lost: .*", died,
             "; its shard 2 of 3 .* went to worker [13] and the fit goes on"))
    same_bits(fit, ref, paste("signal", signal))
    # The fit's shards are released on the survivors; the lost worker is
    # refused by the next fit, and the others serve one.
    expect_identical(shards_held(w$cl[-2L]), list(0L, 0L))
    expect_error(vm_glmm(f, data = d, cluster = w$cl),
                 "worker 2 \\(host .*\\) of this cluster cannot be used: it was lost .*cl\\[-2\\]")
    same_bits(vm_glmm(f, data = d, cluster = w$cl[-2L]), ref, "survivors")
  }
})

test_that("a worker killed mid-fit is replaced by a new one, started by parallel or by the user's function, to the same bits", {
  starts <- new.env()
  starts$hosts <- character(0)
  starter <- function(host) {
    starts$hosts <- c(starts$hosts, host)
    parallel::makePSOCKcluster(host)
  }
  for (how in list("replace", starter)) {
    w <- local_workers(3L)
    fault_at(w$cl[2L], 5L, tools::SIGKILL)
    warned <- character(0)
    fit <- withCallingHandlers(vm_glmm(f, data = d, cluster = w$cl, on_worker_loss = how),
                               warning = function(x) {
                                 warned <<- c(warned, conditionMessage(x))
                                 invokeRestart("muffleWarning")
                               })
    expect_length(warned, 1L)
    expect_match(warned, paste0("worker 2 \\(host [^,]+, pid ", w$pids[2], "\\) was lost: .*",
                                "its shard 2 of 3 .* went to a new worker \\(host [^,]+, pid ",
                                "[0-9]+\\) and the fit goes on"))
    same_bits(fit, ref, if (is.function(how)) "the user's starter" else "replace")
    # The new worker belongs to the fit and ends with it; the old workers
    # hold nothing.
    new_pid <- as.integer(sub(".*new worker \\(host [^,]+, pid ([0-9]+)\\).*", "\\1", warned))
    expect_false(new_pid %in% w$pids)
    gone <- FALSE
    for (i in 1:100) if (!(gone <- !file.exists(file.path("/proc", new_pid)))) Sys.sleep(0.05)
    expect_true(gone, label = "the new worker has ended")
    expect_identical(shards_held(w$cl[-2L]), list(0L, 0L))
  }
  expect_identical(starts$hosts, "localhost")
})

test_that("replies merged in the order they arrive give the bits of the ordered merge", {
  # Worker 1 sleeps before every evaluation, so its replies come last.
  a <- velmoran:::model_arrays(f, d, na.omit)
  co <- velmoran:::cluster_order(a$group)
  arrays <- list(csize = co$csize, X = a$X[co$ord, ], y = as.integer(a$y[co$ord]))
  gh <- gauss_hermite(7L)
  pars <- list(c(-0.2, 0.5, 0), c(-0.1, 0.6, -0.3))
  prob <- do.call(velmoran:::vm_problem, c(list("logit", dims = 1L), arrays))
  want <- lapply(pars, function(p) velmoran:::vm_evaluate(prob, p, gh$nodes, gh$weights))
  w <- local_workers(3L)
  parallel::clusterCall(w$cl[1L], function() {
    trace("worker_evaluate", quote(Sys.sleep(0.3)), where = asNamespace("velmoran"),
          print = FALSE)
    NULL
  })
  eng <- velmoran:::cluster_engine(w$cl, "logit", 1L, arrays, gh$nodes, gh$weights)
  for (i in seq_along(pars)) {
    got <- eng$eval(pars[[i]])
    expect_identical(eng$remote$state$arrivals[3L], 1L)
    expect_identical(got[c("loglik", "gradient", "newton")],
                     want[[i]][c("loglik", "gradient", "newton")])
  }
  eng$close()
})

test_that("with on_worker_loss = \"stop\" a lost worker stops the fit, named, within the limit", {
  for (signal in c(tools::SIGKILL, tools::SIGSTOP)) {
    w <- local_workers(3L)
    fault_at(w$cl[2L], 5L, signal)
    died <- if (signal == tools::SIGKILL) "its connection broke .*the worker process has died"
            else "it did not answer within 2 s .*: it is stalled, its process stopped"
    expect_error(vm_glmm(f, data = d, cluster = w$cl, timeout = 2, on_worker_loss = "stop"),
                 paste0("worker 2 \\(host [^,]+, pid ", w$pids[2], "\\) holding shard 2 of 3 ",
                        "\\([0-9]+ groups from [0-9]+ to [0-9]+, [0-9]+ rows\\) failed: ",
                        died))
    # The healthy workers are in step and hold nothing.
    expect_identical(unlist(parallel::clusterCall(w$cl[-2L], function() 42)), c(42, 42))
    expect_identical(shards_held(w$cl[-2L]), list(0L, 0L))
  }
})

test_that("a lost worker's shards are rebuilt from the history of calls, with or without the per-group values", {
  a <- velmoran:::model_arrays(f, d, na.omit)
  co <- velmoran:::cluster_order(a$group)
  arrays <- list(csize = co$csize, X = a$X[co$ord, ], y = as.integer(a$y[co$ord]))
  gh <- gauss_hermite(7L)
  pars <- list(c(-0.2, 0.5, 0), c(-0.1, 0.6, -0.3), c(-0.15, 0.55, -0.1))
  prob <- do.call(velmoran:::vm_problem, c(list("logit", dims = 1L), arrays))
  want <- lapply(pars, function(p) velmoran:::vm_evaluate(prob, p, gh$nodes, gh$weights))
  for (more in c(FALSE, TRUE)) {
    w <- local_workers(3L)
    eng <- velmoran:::cluster_engine(w$cl, "logit", 1L, arrays, gh$nodes, gh$weights)
    got <- list(eng$eval(pars[[1L]], cluster = more))
    tools::pskill(w$pids[3], tools::SIGKILL)
    expect_warning(got[[2L]] <- eng$eval(pars[[2L]], cluster = more), "worker 3 .* was lost")
    got[[3L]] <- eng$eval(pars[[3L]], cluster = more)
    for (i in seq_along(pars))
      expect_identical(got[[i]][c("loglik", "gradient", "newton")],
                       want[[i]][c("loglik", "gradient", "newton")], label = paste(more, i))
    eng$close()
  }
})

test_that("shards the workers read themselves are read again by the worker that takes them", {
  dir <- withr::local_tempdir()
  gs <- unique(d$g)
  sh <- rep_len(1:4, length(gs))[match(d$g, gs)]
  paths <- file.path(dir, sprintf("part-%d.rds", 1:4))
  for (s in 1:4) saveRDS(d[sh == s, ], paths[s])
  start <- unname(ref$theta) + 0.05
  went <- c(recover = "worker 2", replace = "a new worker \\(host [^,]+, pid [0-9]+\\)")
  for (how in names(went)) {
    w <- local_workers(2L)
    clean <- vm_glmm(f, data = vm_shards(paths), cluster = w$cl, start = start)
    clean_fitted <- fitted(clean)
    fault_at(w$cl[1L], 3L, tools::SIGKILL)
    expect_warning(fit <- vm_glmm(f, data = vm_shards(paths), cluster = w$cl, start = start,
                                  on_worker_loss = how),
                   paste0("worker 1 .* was lost: .*; its shards 1, 3 .* went to ", went[[how]]))
    for (field in c("theta", "loglik", "vcov_theta", "ranef"))
      expect_identical(fit[[field]], clean[[field]], label = paste(how, field))
    # fitted() asks the worker that holds the shards now (a new worker
    # lives as long as the fit that started it).
    expect_identical(fitted(fit), clean_fitted, label = how)
  }
})

test_that("an interrupt stops the fit at once and leaves the cluster usable or refused", {
  # The master is interrupted while it waits for a worker that has stopped:
  # the first interrupt ends the fit; once the worker resumes, its late
  # replies are told from the next fit's and that fit has the usual bits.
  w <- local_workers(2L)
  fault_at(w$cl[2L], 4L, tools::SIGSTOP, master = Sys.getpid())
  got <- tryCatch(vm_glmm(f, data = d, cluster = w$cl, timeout = 30),
                  interrupt = function(e) "interrupted")
  expect_identical(got, "interrupted")
  tools::pskill(w$pids[2], tools::SIGCONT)
  same_bits(vm_glmm(f, data = d, cluster = w$cl, timeout = 30), ref, "after an interrupt")

  # Interrupted while a shard is being written to a worker that does not
  # read (stopped): the message is cut, and the next fit refuses the worker
  # with the reason instead of hanging; the other worker still serves.
  w <- local_workers(2L)
  N <- 2e6
  big <- list(csize = rep(10L, N / 10), X = cbind(1, rnorm(N)), y = rbinom(N, 1L, 0.5))
  gh <- gauss_hermite(3L)
  master <- Sys.getpid()
  target <- w$cl[[2L]]$con
  pid2 <- w$pids[2]
  suppressMessages(trace("send_message", bquote({
    if (identical(args[[1L]], "worker_prepare") && identical(node$con, .(target))) {
      tools::pskill(.(pid2), tools::SIGSTOP)
      parallel::mcparallel({
        Sys.sleep(0.5)
        tools::pskill(.(master), tools::SIGINT)
        Sys.sleep(0.5)
        tools::pskill(.(pid2), tools::SIGCONT)
      })
    }
  }), print = FALSE, where = asNamespace("velmoran")))
  got <- tryCatch(velmoran:::cluster_engine(w$cl, "logit", 1L, big, gh$nodes, gh$weights),
                  interrupt = function(e) "interrupted")
  suppressMessages(untrace("send_message", where = asNamespace("velmoran")))
  parallel::mccollect(wait = TRUE)
  expect_identical(got, "interrupted")
  again <- tryCatch(vm_glmm(f, data = d, cluster = w$cl, timeout = 5),
                    error = function(e) conditionMessage(e))
  if (is.character(again)) {
    expect_match(again, paste0("worker 2 \\(host [^,]+, pid ", pid2, "\\) of this cluster ",
                               "cannot be used: an interrupt came while a message was being ",
                               "sent to it"))
  } else {
    same_bits(again, ref, "after an interrupted send")
  }
  expect_identical(shards_held(w$cl[1L]), list(0L))
  same_bits(vm_glmm(f, data = d, cluster = w$cl[1L]), ref, "the other worker")
})

test_that("a failure while the shards are prepared leaves no shard on any worker", {
  w <- local_workers(3L)
  parallel::clusterCall(w$cl[2L], function() {
    trace("vm_problem", quote(stop("no memory for this shard")),
          where = asNamespace("velmoran"), print = FALSE)
    NULL
  })
  expect_error(vm_glmm(f, data = d, cluster = w$cl),
               "worker 2 .* holding shard 2 of 3 .* failed: no memory for this shard")
  expect_identical(shards_held(w$cl), list(0L, 0L, 0L))
  # A worker dying in the middle of the preparation, the fit told to stop.
  parallel::clusterCall(w$cl[3L], function() {
    trace("vm_problem", quote(tools::pskill(Sys.getpid(), tools::SIGKILL)),
          where = asNamespace("velmoran"), print = FALSE)
    NULL
  })
  parallel::clusterCall(w$cl[2L], function() {
    untrace("vm_problem", where = asNamespace("velmoran"))
    NULL
  })
  expect_error(vm_glmm(f, data = d, cluster = w$cl, on_worker_loss = "stop"),
               "worker 3 .* failed: its connection broke")
  expect_identical(shards_held(w$cl[1:2]), list(0L, 0L))
  # Recovered: the shard goes to another worker before the first evaluation.
  w <- local_workers(3L)
  parallel::clusterCall(w$cl[3L], function() {
    trace("vm_problem", quote(tools::pskill(Sys.getpid(), tools::SIGKILL)),
          where = asNamespace("velmoran"), print = FALSE)
    NULL
  })
  expect_warning(fit <- vm_glmm(f, data = d, cluster = w$cl),
                 "worker 3 .* was lost: .*; its shard 3 of 3 .* went to worker [12]")
  same_bits(fit, ref, "lost in prepare")
})

test_that("group ids that are numbers in one shard and text in another are refused", {
  dir <- withr::local_tempdir()
  gs <- unique(d$g)
  parts <- split(d, rep(1:3, each = 10L)[match(d$g, gs)])
  parts[[1L]]$g <- match(parts[[1L]]$g, gs)
  parts[[3L]]$g <- factor(parts[[3L]]$g)
  paths <- file.path(dir, c("a.rds", "b.rds", "c.rds"))
  for (s in 1:3) saveRDS(parts[[s]], paths[s])
  w <- local_workers(2L)
  expect_error(vm_glmm(f, data = vm_shards(paths[1:2]), cluster = w$cl),
               "group ids of g are numbers in shards 1 but text \\(character or factor\\) in shards 2")
  expect_error(vm_glmm(f, data = vm_shards(paths[c(2, 1, 3)]), cluster = w$cl),
               "text \\(character or factor\\) in shards 1, 3 but numbers in shards 2")
  # Strings in one shard and a factor in another name the same groups.
  start <- unname(ref$theta)
  fit <- vm_glmm(f, data = vm_shards(paths[2:3]), cluster = w$cl, start = start)
  one <- vm_glmm(f, data = rbind(parts[[2L]], parts[[3L]]), start = start)
  expect_identical(fit$theta, one$theta)
  expect_identical(rownames(fit$ranef$modes), rownames(one$ranef$modes))
})

test_that("timeout and on_worker_loss are checked", {
  expect_error(vm_glmm(f, data = d, timeout = 5), "timeout is 5 but applies only to the workers")
  expect_error(vm_glmm(f, data = d, on_worker_loss = "stop"),
               "on_worker_loss is .*stop.* but applies only")
  expect_error(vm_glmm(f, data = d, cluster = list(), timeout = -1),
               "timeout is -1 but must be a positive number")
  expect_error(vm_glmm(f, data = d, on_worker_loss = "retry"),
               "on_worker_loss is .*retry.* but must be \"recover\", \"replace\", \"stop\" or a function")
  expect_error(vm_glmm(f, data = d, on_worker_loss = function(host) NULL),
               "on_worker_loss is a function but applies only to the workers of a cluster")
})

test_that("an MPI worker killed mid-fit is found by the time limit and its shard moves", {
  for (pkg in c("Rmpi", "snow"))
    if (!nzchar(system.file(package = pkg))) skip(paste(pkg, "is not installed"))
  # In a separate R process, as in test-cluster.R. By default the MPI
  # runtime ends the whole job, the master too, when one process dies;
  # orte_abort_on_non_zero_status = 0 leaves the master running. The shard
  # goes to a survivor, or to a socket worker started in its place (velmoran
  # starts no MPI process, so a replacement comes from the user's function).
  cases <- list(
    list(loss = "\"recover\"", went = "went to worker [13]"),
    list(loss = "function(host) parallel::makePSOCKcluster(\"localhost\")",
         went = "went to a new worker \\(host [^,]+, pid [0-9]+\\)"))
  for (cs in cases) {
    dir <- withr::local_tempdir()
    saveRDS(d, file.path(dir, "d.rds"))
    script <- file.path(dir, "mpi.R")
    writeLines(c(
      sprintf('library(velmoran, lib.loc = "%s")', dirname(getNamespaceInfo("velmoran", "path"))),
      sprintf('d <- readRDS("%s")', file.path(dir, "d.rds")),
      'mc <- snow::makeCluster(3L, type = "MPI")',
      'pids <- unlist(parallel::clusterCall(mc, Sys.getpid))',
      'parallel::clusterCall(mc[2], function() {',
      '  calls <- new.env(); calls$n <- 0L',
      '  trace("worker_evaluate", bquote({',
      '    assign("n", .(calls)$n + 1L, envir = .(calls))',
      '    if (.(calls)$n == 5L) tools::pskill(Sys.getpid(), tools::SIGKILL)',
      '  }), where = asNamespace("velmoran"), print = FALSE)',
      '  NULL })',
      'w <- character(0)',
      paste0('fit <- withCallingHandlers(vm_glmm(y ~ x + (1 | g), data = d, cluster = mc, ',
             'timeout = 2, on_worker_loss = ', cs$loss, '),'),
      '  warning = function(x) { w <<- c(w, conditionMessage(x)); invokeRestart("muffleWarning") })',
      sprintf('saveRDS(list(theta = fit$theta, vcov = fit$vcov_theta, warnings = w, pid = pids[2]), "%s")',
              file.path(dir, "out.rds")),
      'for (p in pids) tools::pskill(p, tools::SIGKILL)'), script)
    env <- c("OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
             "OMPI_MCA_btl=self,vader,tcp", "OMPI_MCA_orte_abort_on_non_zero_status=0",
             paste0("TMPDIR=", dir))
    out <- system2(file.path(R.home("bin"), "Rscript"), script, env = env, stdout = TRUE,
                   stderr = TRUE, timeout = 120)
    spawned <- any(grepl("slaves are spawned successfully", out))
    skip_if(!spawned, paste("MPI workers did not start here:",
                            paste(utils::tail(out, 3L), collapse = " ")))
    expect_true(file.exists(file.path(dir, "out.rds")), label = paste(out, collapse = "\n"))
    r <- readRDS(file.path(dir, "out.rds"))
    expect_match(r$warnings, paste0("worker 2 \\(host [^,]+, pid ", r$pid, "\\) was lost: it ",
                                    "did not answer within 2 s .*its process has died; its ",
                                    "shard 2 of 3 .*", cs$went),
                 all = FALSE)
    expect_identical(r$theta, ref$theta)
    expect_identical(r$vcov, ref$vcov_theta)
  }
})
