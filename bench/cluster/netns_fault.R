# A worker killed mid-fit on the test hosts of netns.sh: the fit over W
# socket workers, one per network namespace behind a delayed link, without
# a fault, then with worker k killed (SIGKILL) at the start of its 10th
# evaluation, its shard taken by the survivors ("recover") or by a new
# worker started in the same namespace ("replace", by a starter function
# with the namespaces' rshcmd). Reports the fit times, the time the
# recovery costs and whether the fit has the fault-free bits. Run as root
# with the hosts up (netns.sh up W DELAY):
#   Rscript bench/cluster/netns_fault.R LIB DELAY_MS OUT.csv [W]
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1L]
delay <- as.numeric(args[2L])
out <- args[3L]
W <- if (length(args) > 3L) as.integer(args[4L]) else 8L
.libPaths(c(lib, .libPaths()))
suppressMessages(library(velmoran, lib.loc = lib))
library(parallel)

rsh <- normalizePath(file.path("bench", "cluster", "netns-rsh"))
start_on <- function(hosts) {
  makePSOCKcluster(hosts, rshcmd = rsh, master = "10.77.0.1", homogeneous = TRUE,
                   user = "root", rscript = file.path(R.home("bin"), "Rscript"))
}
K <- 5000L * W
n <- 20L
set.seed(1)
g <- rep(seq_len(K), each = n)
x <- rnorm(K * n)
d <- data.frame(g = g, x = x, y = rbinom(K * n, 1L, plogis(-0.4 + 0.5 * x + rnorm(K)[g])))
f <- y ~ x + (1 | g)

kill_at <- function(one, n) {
  clusterCall(one, function(n) {
    calls <- new.env()
    calls$n <- 0L
    trace("worker_evaluate", bquote({
      assign("n", .(calls)$n + 1L, envir = .(calls))
      if (.(calls)$n == .(n)) tools::pskill(Sys.getpid(), tools::SIGKILL)
    }), where = asNamespace("velmoran"), print = FALSE)
    NULL
  }, n)
}

run <- function(case, how = "recover", victim = NULL) {
  cl <- start_on(paste0("vmh", seq_len(W)))
  pids <- unlist(clusterCall(cl, Sys.getpid))
  clusterCall(cl, function(lib) {
    .libPaths(c(lib, .libPaths()))
    loadNamespace("velmoran", lib.loc = lib)
    NULL
  }, lib)
  if (!is.null(victim)) kill_at(cl[victim], 10L)
  warned <- character(0)
  t0 <- Sys.time()
  fit <- withCallingHandlers(
    vm_glmm(f, data = d, cluster = cl, points = 10L, threads = 1L, on_worker_loss = how),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  secs <- as.double(Sys.time() - t0, units = "secs")
  for (i in seq_along(cl)) if (is.null(victim) || i != victim)
    try(stopCluster(cl[i]), silent = TRUE)
  if (!is.null(victim)) try(close(cl[[victim]]$con), silent = TRUE)
  list(case = case, fit = fit, secs = secs, warned = warned)
}

# One evaluation at a time on the engine: the evaluation in which worker
# `victim` dies (the recovery: the shard prepared again on its new worker
# and the history of evaluations replayed there) against the median of
# the others.
per_eval <- function(how, victim = 3L, at = 10L, evals = 16L) {
  cl <- start_on(paste0("vmh", seq_len(W)))
  clusterCall(cl, function(lib) {
    .libPaths(c(lib, .libPaths()))
    loadNamespace("velmoran", lib.loc = lib)
    NULL
  }, lib)
  a <- velmoran:::model_arrays(f, d, na.omit)
  co <- velmoran:::cluster_order(a$group)
  arrays <- list(csize = co$csize, X = a$X[co$ord, ], y = as.integer(a$y[co$ord]))
  gh <- gauss_hermite(10L)
  eng <- velmoran:::cluster_engine(cl, "logit", 1L, arrays, gh$nodes, gh$weights, threads = 1L,
                                   liveness = velmoran:::cluster_liveness(on_worker_loss = how))
  kill_at(cl[victim], at)
  pars <- lapply(seq_len(evals), function(i) c(-0.4, 0.5, 0) + 0.01 * i)
  t <- numeric(evals)
  for (i in seq_len(evals)) {
    t0 <- Sys.time()
    suppressWarnings(eng$eval(pars[[i]]))
    t[i] <- as.double(Sys.time() - t0, units = "secs")
  }
  eng$close()
  for (i in seq_along(cl)) if (i != victim) try(stopCluster(cl[i]), silent = TRUE)
  try(close(cl[[victim]]$con), silent = TRUE)
  c(lost = t[at], usual = stats::median(t[-at]))
}

reps <- 3L
clean <- lapply(seq_len(reps), function(i) run("no fault"))
base <- stats::median(vapply(clean, `[[`, 0, "secs"))
starter <- function(host) start_on(host)
cases <- list(list(name = "worker 3 killed, survivors take its shard", how = "recover"),
              list(name = "worker 3 killed, a new worker takes its shard", how = starter))
rows <- list()
for (cs in cases) {
  runs <- lapply(seq_len(reps), function(i) run(cs$name, cs$how, 3L))
  secs <- vapply(runs, `[[`, 0, "secs")
  same <- all(vapply(runs, function(r) identical(r$fit$theta, clean[[1L]]$fit$theta) &&
    identical(r$fit$loglik, clean[[1L]]$fit$loglik) &&
    identical(vcov(r$fit), vcov(clean[[1L]]$fit)), NA))
  pe <- per_eval(cs$how)
  rows[[length(rows) + 1L]] <- data.frame(
    delay_ms = delay, workers = W, groups = K, rows = K * n, case = cs$name,
    fit_s_fault_free = round(base, 3), fit_s = round(stats::median(secs), 3),
    extra_fit_s = round(stats::median(secs) - base, 3),
    eval_ms_usual = round(1e3 * pe[["usual"]], 1), eval_ms_with_loss = round(1e3 * pe[["lost"]], 1),
    same_bits = same,
    warning = sub("^velmoran: ", "", runs[[1L]]$warned[1L]))
  print(rows[[length(rows)]][, 1:11])
}
res <- do.call(rbind, rows)
old <- if (file.exists(out)) utils::read.csv(out) else NULL
utils::write.csv(rbind(old, res), out, row.names = FALSE)
