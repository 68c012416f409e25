# What a worker spends on its reply besides the integration, side by side
# in one process: the evaluation whose per-group values R then sums exactly
# (vm_evaluate(cluster = TRUE) and exact_partial(), the worker's earlier
# way), against the evaluation that returns the library's own exact sums
# (evaluate_partial()); and on the master, the merge of 100 workers' sums
# one reply at a time (as they arrive) against one merge of all of them.
# Shards of small groups (5 rows) at 1 and 10 nodes, where the sums weigh
# most.
#   R_LIBS=<lib> Rscript bench/cluster/worker_sums.R
suppressMessages(library(velmoran))
out <- file.path("bench", "cluster", "results", "worker_sums.csv")
par <- c(-0.4, 0.1, 0.1, 1)
reps <- 41L
elapsed <- function(f) {
  t0 <- Sys.time()
  f()
  as.double(Sys.time() - t0, units = "secs")
}
Sys.setenv(VELMORAN_NUM_THREADS = "1")
rows <- list()
for (M in c(1L, 10L)) for (K in c(20000L, 200000L)) {
  gh <- gauss_hermite(M)
  set.seed(1)
  N <- 5L * K
  prob <- velmoran:::vm_problem("logit", dims = 1L, csize = rep(5L, K),
                                X = cbind(1, rnorm(N), rnorm(N)), y = rbinom(N, 1L, 0.4))
  ways <- list(
    `R sums the per-group values` = function() {
      r <- velmoran:::vm_evaluate(prob, par, gh$nodes, gh$weights, cluster = TRUE)
      velmoran:::exact_partial(list(r$cluster_loglik, r$cluster_score))
    },
    `the library returns its sums` = function() {
      velmoran:::evaluate_partial(prob, par, gh$nodes, gh$weights)$partial
    })
  stopifnot(identical(ways[[1L]](), ways[[2L]]()))
  t <- matrix(0, reps, length(ways))
  for (i in seq_len(reps)) for (j in seq_along(ways))
    t[i, j] <- elapsed(ways[[j]])
  for (j in seq_along(ways))
    rows[[length(rows) + 1L]] <- data.frame(what = names(ways)[j], nodes = M, groups = K,
                                            ms = 1e3 * stats::median(t[, j]))
}
parts <- lapply(seq_len(100L), function(i) velmoran:::exact_partial(list(rnorm(100),
                                                                      matrix(rnorm(400), 100))))
n <- 200L
one <- system.time(for (k in seq_len(n)) velmoran:::exact_combine(parts))[["elapsed"]] / n
each <- system.time(for (k in seq_len(n)) {
  acc <- parts[[1L]]
  for (p in parts[-1L]) acc <- velmoran:::exact_combine(list(acc, p))
})[["elapsed"]] / n
rows[[length(rows) + 1L]] <- data.frame(what = "merge 100 replies at once", nodes = NA, groups = NA,
                                        ms = 1e3 * one)
rows[[length(rows) + 1L]] <- data.frame(what = "merge 100 replies one at a time", nodes = NA,
                                        groups = NA,
                                        ms = 1e3 * each)
r <- do.call(rbind, rows)
r$load <- readLines("/proc/loadavg")
print(r)
utils::write.csv(r, out, row.names = FALSE)
