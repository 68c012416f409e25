# Thread efficiency of one adaptive evaluation (value and full gradient,
# warm-started): the logistic random intercept at K = 20000 clusters of 50,
# 10 nodes, on 1, 2, 4, 8 and 15 threads, on the widest lane path (and, with
# --scalar, also on the scalar reference loop).  The load average is recorded
# beside every figure.
#
# Usage: Rscript bench/agq/threads.R [OUTDIR] [--scalar]
# Writes OUTDIR/threads.csv.

args <- commandArgs(trailingOnly = TRUE)
scalar <- "--scalar" %in% args
args <- setdiff(args, "--scalar")
out_dir <- if (length(args)) args[[1]] else "bench/agq/results"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
source("bench/agq/common.R")
simd_path <- getFromNamespace("simd_path", "velmoran")
widest <- simd_path()

d <- sim_binary_set(1, K = 20000L, n = 50L)
d$model <- "logit"
gh <- gauss_hermite(10L)
prob <- problem_of(d)

# One batch of calls (at least 0.1 s) at `th` threads: seconds per call.
batch <- function(th, i0) {
  with_threads(th, {
    t0 <- proc.time()[["elapsed"]]
    n <- 0L
    repeat {
      n <- n + 1L
      vm_evaluate(prob, near(d$par, i0 + n), gh$nodes, gh$weights, warm = TRUE)
      el <- proc.time()[["elapsed"]] - t0
      if (el >= 0.1) break
    }
    el / n
  })
}

# The thread counts take turns, batch by batch, so that a change of the
# machine's load falls on all of them alike; the figures are the median and
# the minimum over the rounds.
counts <- intersect(c(1L, 2L, 4L, 8L, 15L), seq_len(cores))
rounds <- as.integer(Sys.getenv("VELMORAN_BENCH_ROUNDS", "15"))
cat(machine_line(), "\n")
rows <- list()
for (path in unique(c(if (scalar) "scalar", widest))) {
  simd_path(path)
  vm_reset(prob)
  batch(1L, 0L)
  times <- matrix(NA_real_, rounds, length(counts))
  loads <- character(rounds)
  for (r in seq_len(rounds)) {
    for (k in seq_along(counts)) times[r, k] <- batch(counts[k], 1000L * r)
    loads[r] <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
  }
  med <- apply(times, 2, median)
  low <- apply(times, 2, min)
  for (k in seq_along(counts)) {
    th <- counts[k]
    rows[[length(rows) + 1L]] <- data.frame(
      path = path, threads = th, ms_median = 1e3 * med[k], ms_min = 1e3 * low[k],
      efficiency_median = med[1] / (th * med[k]), efficiency_min = low[1] / (th * low[k]),
      load = paste(range(as.numeric(loads)), collapse = "-"))
    cat(sprintf("%-7s %2d threads  median %7.2f ms (efficiency %.2f)  min %7.2f ms (%.2f)  load %s\n",
                path, th, 1e3 * med[k], med[1] / (th * med[k]), 1e3 * low[k],
                low[1] / (th * low[k]), rows[[length(rows)]]$load))
  }
}
simd_path(widest)
write.csv(do.call(rbind, rows), file.path(out_dir, "threads.csv"), row.names = FALSE)
