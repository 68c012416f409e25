# Accuracy of the adaptive rule on every test data set: the library's
# log-likelihood at 10 nodes (7 x 7 for two effects) against the independent
# reference of tests/testthat/helper-reference.R, and the library's gradient
# against five-point central differences of its own log-likelihood at the
# same nodes, 2% off the point as in the tests; and the fewest nodes that
# meet the accuracy goal.
#
# Usage: Rscript bench/agq/accuracy.R [OUTDIR]   (from the repository root;
# velmoran from $VELMORAN_RLIB, else .Rlib). Writes OUTDIR/accuracy.{md,csv}
# (default bench/agq/results).

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[[1]] else "bench/agq/results"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
source("bench/agq/common.R")

sets <- c(list(cbpp_set("logit"), cbpp_set("probit"), epil_set("poisson"), epil_set("negbin")),
          lapply(c(0.3, 1, 3), sim_binary_set), list(sim_large_count_set()),
          lapply(c("logit", "probit", "poisson", "negbin"), sim_two_effect_set),
          list(sim_twopart_set()))

# Largest |g - fd| / max(|fd|, 1) over the components: relative where the
# gradient is larger than one unit of log-likelihood per unit of the
# parameter, absolute below.
grad_error <- function(prob, par, M) {
  gh <- gauss_hermite(M)
  g <- vm_evaluate(prob, par, gh$nodes, gh$weights, warm = FALSE)$gradient
  fd <- central_gradient(function(x) vm_evaluate(prob, x, gh$nodes, gh$weights,
                                                 warm = FALSE)$loglik, par)
  max(abs(g - fd) / pmax(abs(fd), 1))
}

rows <- lapply(sets, function(d) {
  two <- d$dims == 2L
  M <- if (two) 7L else 10L
  t0 <- proc.time()[["elapsed"]]
  ref <- reference_loglik(d)
  t_ref <- proc.time()[["elapsed"]] - t0
  prob <- problem_of(d)
  gh <- gauss_hermite(M)
  cold <- vm_evaluate(prob, d$par, gh$nodes, gh$weights, cluster = TRUE, warm = FALSE)
  warm <- vm_evaluate(prob, d$par * 1.001, gh$nodes, gh$weights, warm = TRUE)
  warm <- vm_evaluate(prob, d$par, gh$nodes, gh$weights, warm = TRUE)
  # the fewest nodes (per coordinate) that meet the goal
  tol <- if (two) 1e-4 else 1e-6
  grid <- if (two) c(7L, 8L, 10L, 12L, 15L, 20L, 25L) else c(10L, 12L, 15L, 20L, 25L, 30L, 40L, 50L, 70L)
  errs <- vapply(grid, function(m) {
    g <- gauss_hermite(m)
    abs(vm_evaluate(prob, d$par, g$nodes, g$weights, warm = FALSE)$loglik - sum(ref))
  }, 0)
  needed <- if (any(errs < tol)) grid[which(errs < tol)[1]] else NA_integer_
  cat(d$name, "\n")
  data.frame(data = d$name, K = length(d$csize), N = sum(d$csize),
             nodes = if (two) "7 x 7" else "10",
             loglik = cold$loglik, reference = sum(ref),
             error = cold$loglik - sum(ref),
             worst_cluster = max(abs(cold$cluster_loglik - ref)),
             tolerance = tol, needed = needed,
             grad = grad_error(prob, d$par * 1.02, M),
             newton_cold = cold$newton, newton_warm = warm$newton,
             reference_seconds = t_ref)
})
tab <- do.call(rbind, rows)
write.csv(tab, file.path(out_dir, "accuracy.csv"), row.names = FALSE)

e <- function(x) formatC(x, format = "e", digits = 1)
md <- c("| data | K | N | nodes | log-likelihood | error vs reference | worst cluster | goal | fewest nodes meeting the goal | gradient vs differences | Newton steps per cluster, cold / warm |",
        "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---|",
        sprintf("| %s | %d | %d | %s | %.6f | %s | %s | %s | %s | %s | %.2f / %.2f |",
                tab$data, tab$K, tab$N, tab$nodes, tab$loglik, e(tab$error),
                e(tab$worst_cluster), e(tab$tolerance),
                ifelse(is.na(tab$needed), "more than 70", ifelse(grepl("x", tab$nodes),
                       paste(tab$needed, "x", tab$needed), tab$needed)),
                e(tab$grad), tab$newton_cold, tab$newton_warm))
writeLines(md, file.path(out_dir, "accuracy.md"))
writeLines(md)
