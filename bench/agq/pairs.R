# Nanoseconds per observation-node pair of one adaptive evaluation (value
# and full gradient, warm-started) for every model, on K = 2000 clusters of
# 50 at 10 nodes (7 x 7 pairs for two effects): the wall time of one call
# over N M (N M^2), on 1 thread and on min(8, cores).
#
# Usage: Rscript bench/agq/pairs.R [OUTDIR]   (default bench/agq/results)
# Writes OUTDIR/pairs.{md,csv}.

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[[1]] else "bench/agq/results"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
source("bench/agq/common.R")

K <- 2000L
n <- 50L
one_effect <- function(model) {
  if (model %in% c("logit", "probit")) {
    d <- sim_binary_set(1, K = K, n = n)
    d$model <- model
    if (model == "probit") d$par <- c(d$par[1:3] * 0.6, d$par[4] * 0.6)
    return(d)
  }
  # counts from the two-effect builder, integrated over the intercept alone
  d <- sim_two_effect_set(model, K = K, n = n)
  d$dims <- 1L
  d$Z <- NULL
  d$par <- c(d$par[1:2], d$par[3], if (model == "negbin") d$par[6])
  d
}
sets <- c(lapply(c("logit", "probit", "poisson", "negbin"), one_effect),
          lapply(c("logit", "probit", "poisson", "negbin"), sim_two_effect_set, K = K, n = n),
          list(sim_twopart_set(K = K, n = n)))
labels <- c(paste(c("logit", "probit", "poisson", "negbin"), "one effect"),
            paste(c("logit", "probit", "poisson", "negbin"), "two effects"), "two-part")

rows <- lapply(seq_along(sets), function(j) {
  d <- sets[[j]]
  two <- d$dims == 2L
  M <- if (two) 7L else 10L
  gh <- gauss_hermite(M)
  prob <- problem_of(d)
  pairs <- sum(d$csize) * (if (two) M^2 else M)
  ns <- sapply(c(1L, eight), function(th) {
    vm_reset(prob)
    with_threads(th, time_median(function(i) vm_evaluate(prob, near(d$par, i), gh$nodes,
                                                         gh$weights, warm = TRUE))) * 1e9 / pairs
  })
  cat(labels[j], ns, "\n")
  data.frame(model = labels[j], nodes = if (two) "7 x 7" else "10", N = sum(d$csize),
             ns_1 = ns[1], ns_8 = ns[2], ms_1 = ns[1] * pairs / 1e6, speedup = ns[1] / ns[2])
})
tab <- do.call(rbind, rows)
write.csv(tab, file.path(out_dir, "pairs.csv"), row.names = FALSE)
md <- c(sprintf("Run of %s. K = 2000 clusters of 50; value and full gradient, warm-started.", machine_line()),
        "",
        sprintf("| model | nodes | ns per pair, 1 thread | ns per pair, %d threads | ms per call, 1 thread | speed-up |", eight),
        "|---|---|---:|---:|---:|---:|",
        sprintf("| %s | %s | %.2f | %.2f | %.1f | %.1f |", tab$model, tab$nodes, tab$ns_1,
                tab$ns_8, tab$ms_1, tab$speedup))
writeLines(md, file.path(out_dir, "pairs.md"))
writeLines(md)
