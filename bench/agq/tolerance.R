# Fits at the default tol = 1e-4 against the fixed 10-node rule, K x 50
# binary clusters (sd 1): wall time (median of 3), the distance of each fit's
# log-likelihood from the fit at 40 nodes, the estimated error, the
# histogram of nodes per cluster and the node evaluations of the final
# objective (sum over clusters of nodes x rows, per evaluation).
# Rscript bench/agq/tolerance.R [K ...]
suppressPackageStartupMessages(library(velmoran))
Ks <- as.integer(commandArgs(TRUE))
if (!length(Ks)) Ks <- c(2000L, 20000L)
for (K in Ks) {
  set.seed(5)
  g <- rep(seq_len(K), each = 50L)
  x <- rnorm(K * 50L)
  d <- data.frame(y = rbinom(K * 50L, 1, plogis(-0.5 + 0.5 * x + rnorm(K)[g])), x, g)
  # (replicate() would swallow a `...` of its caller: the arguments go by list)
  time_of <- function(...) {
    args <- c(list(y ~ x + (1 | g), data = d), list(...))
    fit <- NULL
    t <- median(replicate(3, system.time(fit <<- suppressWarnings(
      do.call(vm_glmm, args)))[[3]]))
    list(fit = fit, time = t)
  }
  tl <- time_of()
  fx <- time_of(points = 10)
  ref <- suppressWarnings(vm_glmm(y ~ x + (1 | g), data = d, points = 40))
  nodes <- tl$fit$integration$nodes
  cat(sprintf(paste0("K = %d x 50: tol %.2f s, 10 nodes %.2f s; loglik - 40 nodes: tol %.1e ",
                     "(estimated %.1e), 10 nodes %.1e; node evaluations per evaluation: ",
                     "tol %.3g, 10 nodes %.3g\n"),
              K, tl$time, fx$time, tl$fit$loglik - ref$loglik, tl$fit$integration$error,
              fx$fit$loglik - ref$loglik, 50 * sum(nodes), 50 * 10 * K))
  print(table(nodes = nodes))
}
