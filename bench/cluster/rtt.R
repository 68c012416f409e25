# Round trips to socket workers on this machine: a call to every worker
# that does nothing (the latency each evaluation pays once); and the
# master's merge of the workers' exact partial sums (npar + 1 = 5 sums per
# worker) for 1 to 100 workers, and a worker's exact partial sums of its
# groups' values, the two costs the totals add to an evaluation.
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
for (w in c(1L, 10L, 100L)) {
  parts <- lapply(seq_len(w), function(i) velmoran:::exact_partial(list(rnorm(100),
                                                                        matrix(rnorm(400), 100))))
  merge <- system.time(for (k in seq_len(n)) velmoran:::exact_round(
    velmoran:::exact_combine(parts)))[["elapsed"]] / n
  rows[[length(rows) + 1L]] <- data.frame(what = "merge and round the partials", workers = w,
                                          groups = NA, ms = merge * 1e3)
}
for (K in c(2500L, 20000L, 100000L)) {
  ll <- rnorm(K, -20)
  sc <- matrix(rnorm(4 * K), K)
  part <- system.time(for (k in seq_len(n %/% 5L))
    velmoran:::exact_partial(list(ll, sc)))[["elapsed"]] / (n %/% 5L)
  rows[[length(rows) + 1L]] <- data.frame(what = "a worker's partial sums", workers = 1L,
                                          groups = K, ms = part * 1e3)
}
stopCluster(cl)
r <- do.call(rbind, rows)
print(r)
utils::write.csv(r, out, row.names = FALSE)
