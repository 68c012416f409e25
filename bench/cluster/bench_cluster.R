# Fits over socket clusters of worker processes on this machine: fit time,
# per-evaluation time and bytes per evaluation for 1, 2, 4 and 8 workers
# times library threads per worker, against the fit in one process.
#
# Run from the repository root with velmoran installed in a library on
# R_LIBS (the workers load the master's installation):
#   R_LIBS=<lib> Rscript bench/cluster/bench_cluster.R [reps]
# Writes bench/cluster/results/cluster.csv, local.csv, network.csv and the
# plot bench/cluster/results/cluster.png (run plot_cluster.R alone to redraw).

suppressMessages(library(velmoran))
library(parallel)

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 15L
out_dir <- file.path("bench", "cluster", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

configs <- data.frame(workers = c(1, 1, 1, 1, 2, 2, 2, 4, 4, 8),
                      threads = c(1, 2, 4, 8, 1, 2, 4, 1, 2, 1))

# Binary responses from the random-intercept logistic model, clusters in
# order, a normal and a 0/1 covariate.
make_data <- function(K, n, seed) {
  set.seed(seed)
  g <- rep(seq_len(K), each = n)
  x <- rnorm(K * n)
  z <- rbinom(K * n, 1L, 0.5)
  b <- rnorm(K)[g]
  y <- rbinom(K * n, 1L, plogis(-0.5 + 0.4 * x - 0.3 * z + b))
  data.frame(y = y, x = x, z = z, g = g)
}

sets <- list(
  list(name = "K=20000 x 50", K = 20000L, n = 50L),
  list(name = "K=100000 x 20 (2e6 obs)", K = 100000L, n = 20L)
)

M <- 10L
gh <- gauss_hermite(M)
f <- y ~ x + z + (1 | g)

arrays_of <- function(d) {
  X <- cbind(1, d$x, d$z)
  list(csize = as.integer(tabulate(d$g)), X = X, y = d$y, trials = rep(1L, nrow(d)))
}

time_evals <- function(eval, par, reps) {
  for (i in 1:3) eval(par)
  t <- vapply(seq_len(reps), function(i) system.time(eval(par))[["elapsed"]], 0)
  stats::median(t)
}

# One process: the library in this session would keep its thread count
# from the first call, so each count runs in a fresh R process.
local_row <- function(set, threads) {
  script <- tempfile(fileext = ".R")
  res <- tempfile(fileext = ".rds")
  writeLines(c(
    "suppressMessages(library(velmoran))",
    sprintf("set <- readRDS('%s')", set$file),
    "d <- readRDS(set$data_file)",
    sprintf("gh <- gauss_hermite(%d)", M),
    "a <- list(csize = as.integer(tabulate(d$g)), X = cbind(1, d$x, d$z), y = d$y, trials = rep(1L, nrow(d)))",
    "prob <- do.call(velmoran:::vm_problem, c(list('logit', dims = 1L), a))",
    "par <- readRDS(set$par_file)",
    "ev <- function(p) velmoran:::vm_evaluate(prob, p, gh$nodes, gh$weights)",
    "for (i in 1:3) ev(par)",
    sprintf("t <- median(vapply(1:%d, function(i) system.time(ev(par))[['elapsed']], 0))", reps),
    "tf <- system.time(fit <- suppressWarnings(vm_glmm(y ~ x + z + (1 | g), data = d)))[['elapsed']]",
    sprintf("saveRDS(list(eval = t, fit = tf, iter = fit$iterations, theta = fit$theta), '%s')", res)),
    script)
  system2(file.path(R.home("bin"), "Rscript"), script,
          env = paste0("VELMORAN_NUM_THREADS=", threads))
  readRDS(res)
}

rows <- list()
local_rows <- list()
net_rows <- list()
for (set in sets) {
  d <- make_data(set$K, set$n, seed = 1)
  a <- arrays_of(d)
  N <- nrow(d)
  set$data_file <- tempfile(fileext = ".rds")
  saveRDS(d, set$data_file)
  # Evaluations at an estimate, where a fit spends its last iterations.
  ref <- suppressWarnings(vm_glmm(f, data = d))
  par <- velmoran:::theta_to_par(ref, ref$theta)
  set$par_file <- tempfile(fileext = ".rds")
  saveRDS(par, set$par_file)
  set$file <- tempfile(fileext = ".rds")
  saveRDS(set, set$file)
  for (t in c(1L, 8L)) {
    r <- local_row(set, t)
    local_rows[[length(local_rows) + 1L]] <- data.frame(
      data = set$name, N = N, threads = t, eval_s = r$eval, fit_s = r$fit,
      ns_per_pair = r$eval * t / (N * M) * 1e9, iterations = r$iter)
    cat(sprintf("%s local threads %d: eval %.4f s, fit %.2f s\n", set$name, t, r$eval, r$fit))
  }
  for (i in seq_len(nrow(configs))) {
    w <- configs$workers[i]
    t <- configs$threads[i]
    cl <- makePSOCKcluster(w)
    setup <- system.time(
      eng <- velmoran:::cluster_engine(cl, "logit", 1L, a, gh$nodes, gh$weights, threads = t)
    )[["elapsed"]]
    ev <- time_evals(function(p) eng$eval(p), par, reps)
    # What crosses per evaluation, as parallel's socket nodes serialize
    # it: the call out, the exact partial sums back.
    exec <- function(fun, args) length(serialize(list(type = "EXEC", data = list(
      fun = velmoran:::worker_call, args = list(fun, args), return = TRUE, tag = NULL)),
      NULL))
    value <- function(v) length(serialize(list(type = "VALUE", value = v, success = TRUE,
                                               time = proc.time() - proc.time(),
                                               tag = NULL), NULL))
    id <- eng$remote$id
    eargs <- list(id, par, FALSE, TRUE, NULL, NULL, FALSE)
    sent <- w * exec("worker_evaluate", eargs)
    res <- eng$call_workers("worker_evaluate", eargs[-1L])
    recv <- sum(vapply(res, value, 0))
    # The clock ticks in milliseconds: time 200 round trips at once.
    rtt <- system.time(for (k in 1:200) eng$call_workers("worker_reset"))[["elapsed"]] / 200
    eng$close()
    rows[[length(rows) + 1L]] <- data.frame(
      data = set$name, N = N, workers = w, threads = t, cores = w * t, sums = "exact partials",
      setup_s = setup, eval_s = ev, fit_s = NA_real_, bytes_sent = sent,
      bytes_received = recv, rtt_s = rtt, identical_theta = NA)
    stopCluster(cl)
    # The fit in a fresh cluster (threads are set as the fit starts).
    cl <- makePSOCKcluster(w)
    tf <- system.time(fit <- suppressWarnings(vm_glmm(f, data = d, cluster = cl,
                                                      threads = t)))[["elapsed"]]
    stopCluster(cl)
    same <- identical(fit$theta, ref$theta) && identical(fit$loglik, ref$loglik)
    k <- length(rows)
    rows[[k]]$fit_s <- tf
    rows[[k]]$identical_theta <- same
    cat(sprintf("%s workers %d x threads %d: eval %.4f s, fit %.2f s, %s\n",
                set$name, w, t, rows[[k]]$eval_s, tf, if (same) "identical" else "DIFFERENT"))
  }
}
res <- do.call(rbind, rows)
loc <- do.call(rbind, local_rows)
utils::write.csv(res, file.path(out_dir, "cluster.csv"), row.names = FALSE)
utils::write.csv(loc, file.path(out_dir, "local.csv"), row.names = FALSE)
writeLines(c(sprintf("date: %s", format(Sys.time(), tz = "UTC", usetz = TRUE)),
             sprintf("cores: %d", parallel::detectCores()),
             sprintf("load: %s", paste(readLines("/proc/loadavg"), collapse = " "))),
           file.path(out_dir, "machine.txt"))
source(file.path("bench", "cluster", "plot_cluster.R"))
