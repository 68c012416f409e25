# ns per observation-node pair of one evaluation with the gradient (10
# Gauss-Hermite nodes, warm modes, one thread) for the ordinal families
# beside the binary logit and probit ones on the same rows: K clusters of n,
# a random intercept, two predictors, four categories cut from the latent
# response (the binary response: the top two against the bottom two), and
# the ordinal ones again with prior weights of 1.
#
# Usage: Rscript bench/fit/ordinal_pairs.R [K] [n] [reps]
# Loads velmoran from $VELMORAN_RLIB (else .Rlib).

rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
Sys.setenv(VELMORAN_NUM_THREADS = 1)
suppressPackageStartupMessages(library(velmoran, lib.loc = rlib))
args <- as.integer(commandArgs(trailingOnly = TRUE))
K <- if (length(args) >= 1L) args[1L] else 5000L
n <- if (length(args) >= 2L) args[2L] else 20L
reps <- if (length(args) >= 3L) args[3L] else 21L

set.seed(20)
N <- K * n
g <- rep(seq_len(K), each = n)
X <- cbind(rnorm(N), rbinom(N, 1, 0.5))
eta <- drop(X %*% c(0.5, -0.3)) + rnorm(K, sd = 0.7)[g]
gh <- velmoran:::gauss_hermite(10)
cat(sprintf("K = %d x %d, 10 nodes, 1 thread, min of %d; load at start: %s\n\n", K, n, reps,
            readLines("/proc/loadavg")))
cat("| model | ns per pair |\n|---|---:|\n")
for (link in c("logit", "probit")) {
  latent <- eta + if (link == "logit") rlogis(N) else rnorm(N)
  y <- findInterval(latent, c(-1, 0, 1)) + 1L
  cases <- list(
    list(name = paste("binary", link), model = link,
         args = list(X = cbind(1, X), y = as.integer(y > 2L)), par = c(0, 0.5, -0.3, 0.7)),
    list(name = paste("ordinal", link), model = paste0("ordinal_", link),
         args = list(X = X, y = y, X2 = matrix(0, N, 3)),
         par = c(0.5, -0.3, -1, 0, 0, 0.7)),
    # Prior weights take each row's logarithm before weighting it: the cost
    # of the deferred logarithm that a weighted row gives up.
    list(name = paste("ordinal", link, "weights 1"), model = paste0("ordinal_", link),
         args = list(X = X, y = y, X2 = matrix(0, N, 3), prior_weights = rep(1, N)),
         par = c(0.5, -0.3, -1, 0, 0, 0.7)))
  for (cs in cases) {
    prob <- do.call(velmoran:::vm_problem, c(list(cs$model, csize = rep(n, K)), cs$args))
    velmoran:::vm_evaluate(prob, cs$par, gh$nodes, gh$weights)
    t <- vapply(seq_len(reps), function(r)
      system.time(velmoran:::vm_evaluate(prob, cs$par, gh$nodes, gh$weights))[["elapsed"]], 0)
    cat(sprintf("| %s | %.2f |\n", cs$name, 1e9 * min(t) / (N * 10)))
  }
}
