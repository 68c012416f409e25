# Per-evaluation time of the sharded engine against the number of socket
# workers, each worker in its own network namespace behind a delayed link
# (netns.sh). Every worker holds the same amount of data (K groups of n
# rows, logistic random intercept, 10 adaptive nodes, 1 thread), so the
# growth with the number of workers is what gathering the totals costs.
# Run by netns_bench.sh as root, once per installed velmoran (this engine
# and, for comparison, one whose totals pass from worker to worker):
#   Rscript bench/cluster/bench_netns.R LIB LABEL DELAY_MS OUT.csv [WORKERS...]
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1L]
label <- args[2L]
delay <- as.numeric(args[3L])
out <- args[4L]
counts <- if (length(args) > 4L) as.integer(args[-(1:4)]) else c(1L, 2L, 4L, 8L, 16L, 32L)
.libPaths(c(lib, .libPaths()))
suppressMessages(library(velmoran, lib.loc = lib))
library(parallel)

K <- 500L
n <- 20L
reps <- 30L
rsh <- normalizePath(file.path("bench", "cluster", "netns-rsh"))
W <- max(counts)
cl <- makePSOCKcluster(paste0("vmh", seq_len(W)), rshcmd = rsh, master = "10.77.0.1",
                       homogeneous = TRUE, user = "root",
                       rscript = file.path(R.home("bin"), "Rscript"))

hosts <- unlist(clusterCall(cl, function() system("hostname -I", intern = TRUE)))

set.seed(1)
arrays_for <- function(w) {
  Kw <- K * w
  g <- rep(seq_len(Kw), each = n)
  x <- rnorm(Kw * n)
  y <- rbinom(Kw * n, 1L, plogis(-0.4 + 0.5 * x + rnorm(Kw)[g]))
  list(csize = rep(n, Kw), X = cbind(1, x), y = y, trials = rep(1L, Kw * n))
}
gh <- gauss_hermite(10L)
par <- c(-0.4, 0.5, 1)
chain <- "sums" %in% names(formals(velmoran:::cluster_engine))
rows <- list()
for (w in counts) {
  a <- arrays_for(w)
  eng <- if (chain) {
    velmoran:::cluster_engine(cl[seq_len(w)], "logit", 1L, a, gh$nodes, gh$weights,
                              threads = 1L, sums = "chain")
  } else {
    velmoran:::cluster_engine(cl[seq_len(w)], "logit", 1L, a, gh$nodes, gh$weights,
                              threads = 1L)
  }
  for (i in 1:3) r <- eng$eval(par)
  elapsed <- function(f) {
    t0 <- Sys.time()
    f()
    as.double(Sys.time() - t0, units = "secs")
  }
  t_eval <- vapply(seq_len(reps), function(i) elapsed(function() eng$eval(par)), 0)
  t_call <- vapply(seq_len(reps), function(i)
    elapsed(function() eng$call_workers("worker_reset")), 0)
  # The same evaluation in this process, for the bits and the compute time.
  prob <- do.call(velmoran:::vm_problem, c(list("logit", dims = 1L), a))
  one <- velmoran:::vm_evaluate(prob, par, gh$nodes, gh$weights)
  # Bytes per evaluation and worker: the call (function name and
  # arguments, serialised as the socket carries them) and the reply.
  call_bytes <- length(serialize(list(type = "EXEC", data = list(
    fun = velmoran:::worker_call, args = list("worker_evaluate",
                                              list("id:0", par, FALSE, TRUE, NULL, NULL, FALSE),
                                              1)), tag = NULL), NULL))
  reply <- if (chain) {
    list(newton = 1.5)
  } else {
    eng$call_workers("worker_evaluate", list(par, FALSE, TRUE, NULL, NULL, FALSE))[[1L]]
  }
  reply_bytes <- length(serialize(list(type = "VALUE", value = list(ticket = 1, value = reply),
                                       success = TRUE, time = 0, tag = NULL), NULL))
  # The running totals' hop: one more call and reply per worker.
  acc <- numeric(length(par) + 1L)
  hop_out <- if (chain) length(serialize(list(type = "EXEC", data = list(
    fun = velmoran:::worker_call, args = list("worker_fold", list("id:0", acc, 1L, K), 1)),
    tag = NULL), NULL)) else 0L
  hop_back <- if (chain) length(serialize(list(type = "VALUE", value = list(ticket = 1,
    value = acc), success = TRUE, time = 0, tag = NULL), NULL)) else 0L
  rows[[length(rows) + 1L]] <- data.frame(
    engine = label, delay_ms = delay, workers = w, groups_per_worker = K, rows_per_group = n,
    eval_ms = 1e3 * stats::median(t_eval), call_ms = 1e3 * stats::median(t_call),
    round_trips = if (chain) 1L + w else 1L,
    bytes_out_per_worker = call_bytes + hop_out,
    bytes_back_per_worker = reply_bytes + hop_back,
    same_bits_as_one_process = identical(r$loglik, one$loglik) && identical(r$gradient, one$gradient))
  eng$close()
  print(rows[[length(rows)]])
}
r <- do.call(rbind, rows)
old <- if (file.exists(out)) utils::read.csv(out) else NULL
utils::write.csv(rbind(old, r), out, row.names = FALSE)
stopCluster(cl)
