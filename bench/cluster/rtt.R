# Round trips to socket workers on this machine: a call to every worker
# that does nothing (the latency each evaluation pays once), and one hop of
# the running totals (a call to one worker adding up its groups' values to
# them, which the evaluation makes once per worker, one after the other).
#   R_LIBS=<lib> Rscript bench/cluster/rtt.R
suppressMessages(library(velmoran))
library(parallel)
out <- file.path("bench", "cluster", "results", "rtt.csv")
gh <- gauss_hermite(10L)
set.seed(1)
arrays <- function(K) list(csize = rep(50L, K), X = cbind(1, rnorm(50 * K), rnorm(50 * K)),
                           y = rbinom(50 * K, 1L, 0.4), trials = rep(1L, 50 * K))
par <- c(-0.4, 0.1, 0.1, 1)
n <- 500L
rows <- list()
cl <- makePSOCKcluster(8L)
for (w in c(1L, 2L, 4L, 8L)) {
  eng <- velmoran:::cluster_engine(cl[seq_len(w)], "logit", 1L, arrays(2000L), gh$nodes,
                                   gh$weights, threads = 1L)
  all <- system.time(for (k in seq_len(n)) eng$call_workers("worker_reset"))[["elapsed"]] / n
  eng$close()
  rows[[length(rows) + 1L]] <- data.frame(what = "call to every worker", workers = w,
                                          groups = NA, ms = all * 1e3)
}
for (K in c(2500L, 20000L, 100000L)) {
  eng <- velmoran:::cluster_engine(cl[1L], "logit", 1L, arrays(K), gh$nodes, gh$weights,
                                   threads = 1L, sums = "chain")
  eng$eval(par)
  acc <- numeric(length(par) + 1L)
  hop <- system.time(for (k in seq_len(n %/% 5L))
    eng$call_workers("worker_fold", list(acc, 1L, K)))[["elapsed"]] / (n %/% 5L)
  eng$close()
  rows[[length(rows) + 1L]] <- data.frame(what = "one hop of the totals", workers = 1L,
                                          groups = K, ms = hop * 1e3)
}
stopCluster(cl)
r <- do.call(rbind, rows)
print(r)
utils::write.csv(r, out, row.names = FALSE)
