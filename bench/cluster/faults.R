# Faults of socket workers on this machine: how long a fit takes to name a
# stopped worker against its time limit, to recover from a killed one, and
# to return after an interrupt; and the round trip of one evaluation, to
# compare the transport with another installation (the time-limited
# transport polls all sockets at once).
#
# Run from the repository root with velmoran installed in a library on
# R_LIBS (the workers load the master's installation):
#   R_LIBS=<lib> Rscript bench/cluster/faults.R [label]
# Appends to bench/cluster/results/faults.csv.

suppressMessages(library(velmoran))
library(parallel)

args <- commandArgs(trailingOnly = TRUE)
label <- if (length(args)) args[1L] else "this tree"
out <- file.path("bench", "cluster", "results", "faults.csv")
faults <- exists("cluster_liveness", asNamespace("velmoran"))

make_data <- function(K, n, seed = 1) {
  set.seed(seed)
  g <- rep(seq_len(K), each = n)
  x <- rnorm(K * n)
  data.frame(g = g, x = x, y = rbinom(K * n, 1L, plogis(-0.3 + 0.5 * x + rnorm(K)[g])))
}

workers <- function(n) {
  cl <- makePSOCKcluster(n)
  list(cl = cl, pids = unlist(clusterCall(cl, Sys.getpid)))
}
kill_all <- function(w) {
  for (p in w$pids) { tools::pskill(p, tools::SIGCONT); tools::pskill(p, tools::SIGKILL) }
  for (node in w$cl) try(close(node$con), silent = TRUE)
}

fault_at <- function(one, n, signal, master = NULL) {
  clusterCall(one, function(n, signal, master) {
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
}

rows <- list()
add <- function(case, workers, seconds, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(label = label, case = case, workers = workers,
                                           seconds = round(seconds, 4), note = note)
  cat(sprintf("%-45s %2d workers %9.4f s %s\n", case, workers, seconds, note))
}
elapsed <- function(expr) system.time(expr)[["elapsed"]]

# Round trip of one evaluation (median of 200), small and large shards.
for (set in list(list(K = 200L, n = 10L), list(K = 20000L, n = 50L))) {
  d <- make_data(set$K, set$n)
  a <- list(csize = rep(set$n, set$K), X = cbind(1, d$x), y = d$y)
  gh <- gauss_hermite(10L)
  for (nw in c(2L, 4L)) {
    w <- workers(nw)
    Sys.setenv(VELMORAN_NUM_THREADS = "1")
    clusterCall(w$cl, Sys.setenv, VELMORAN_NUM_THREADS = "1")
    eng <- velmoran:::cluster_engine(w$cl, "logit", 1L, a, gh$nodes, gh$weights)
    for (i in 1:5) eng$eval(c(-0.3, 0.5, 0))
    reps <- if (set$K > 1000L) 30L else 200L
    t <- vapply(seq_len(reps), function(i) elapsed(eng$eval(c(-0.3, 0.5, 0))), 0)
    add(sprintf("evaluation, %d groups x %d", set$K, set$n), nw, stats::median(t),
        "median round trip")
    eng$close()
    kill_all(w)
  }
}

if (faults) {
  d <- make_data(300L, 20L)
  f <- y ~ x + (1 | g)
  clean <- NULL
  t <- elapsed(clean <- vm_glmm(f, data = d))
  add("fit in one process", 0L, t)
  w <- workers(3L)
  t <- elapsed(vm_glmm(f, data = d, cluster = w$cl))
  add("fit, no fault", 3L, t)
  kill_all(w)
  for (limit in c(1, 2, 5)) {
    w <- workers(3L)
    fault_at(w$cl[2L], 5L, tools::SIGSTOP)
    t <- elapsed(try(vm_glmm(f, data = d, cluster = w$cl, timeout = limit,
                             on_worker_loss = "stop"), silent = TRUE))
    add(sprintf("SIGSTOP at evaluation 5, stop, timeout %g", limit), 3L, t, "fit until the error")
    kill_all(w)
    w <- workers(3L)
    fault_at(w$cl[2L], 5L, tools::SIGSTOP)
    fit <- NULL
    t <- elapsed(fit <- suppressWarnings(vm_glmm(f, data = d, cluster = w$cl, timeout = limit)))
    add(sprintf("SIGSTOP at evaluation 5, recover, timeout %g", limit), 3L, t,
        paste("same bits:", identical(fit$theta, clean$theta) &&
                            identical(fit$vcov_theta, clean$vcov_theta)))
    kill_all(w)
  }
  for (at in c(5L, 12L)) {
    w <- workers(3L)
    fault_at(w$cl[2L], at, tools::SIGKILL)
    fit <- NULL
    t <- elapsed(fit <- suppressWarnings(vm_glmm(f, data = d, cluster = w$cl)))
    add(sprintf("SIGKILL at evaluation %d, recover", at), 3L, t,
        paste("same bits:", identical(fit$theta, clean$theta) &&
                            identical(fit$vcov_theta, clean$vcov_theta)))
    kill_all(w)
  }
  # Interrupt while a worker is stopped: from the SIGINT to the return.
  w <- workers(3L)
  fault_at(w$cl[2L], 5L, tools::SIGSTOP, master = Sys.getpid())
  # The calling handler sees the interrupt where it arrives, before the
  # fit's exit code releases the shards.
  sent <- NULL
  tryCatch(withCallingHandlers(vm_glmm(f, data = d, cluster = w$cl),
                               interrupt = function(e) sent <<- proc.time()[["elapsed"]]),
           interrupt = function(e) NULL)
  add("SIGINT while a worker is stopped", 3L, proc.time()[["elapsed"]] - sent,
      "interrupt to return (the release waits 2 s for the stopped worker)")
  kill_all(w)
}

res <- do.call(rbind, rows)
write.table(res, out, sep = ",", row.names = FALSE, append = file.exists(out),
            col.names = !file.exists(out))
