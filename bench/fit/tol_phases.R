# Where the time of a fit to the default tolerance goes, beside the fixed
# 10-node fit, in one process: every library call (vm_problem, vm_evaluate,
# evaluate_rungs, choose_rungs) is timed by the elapsed clock and filed
# under the phase its caller is in (the first run at the rough rule, the
# rung choice, the optimiser at the chosen rungs, the Hessian, the Newton
# steps and checks after it, the confirmation, the modes for ranef, the
# accuracy check, the total), with its node evaluations (sum over clusters
# of nodes x rows). R is the fit's time less the library's.
#
# Usage: VELMORAN_NUM_THREADS=8 Rscript bench/fit/tol_phases.R [K] [reps]
# Loads velmoran from $VELMORAN_RLIB (else .Rlib). The fits alternate
# (tol, 10 nodes, tol, ...); the phase table is that of the median fit.
rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
suppressPackageStartupMessages(library(velmoran, lib.loc = rlib))
args <- commandArgs(trailingOnly = TRUE)
K <- if (length(args) >= 1L) as.integer(args[1]) else 2000L
reps <- if (length(args) >= 2L) as.integer(args[2]) else 5L

set.seed(5)
g <- rep(seq_len(K), each = 50L)
x <- rnorm(K * 50L)
d <- data.frame(y = rbinom(K * 50L, 1, plogis(-0.5 + 0.5 * x + rnorm(K)[g])), x, g)

ns <- asNamespace("velmoran")
calls_log <- new.env()
calls_log$rows <- list()
rows_of <- NULL
phase_of <- function(calls) {
  fns <- vapply(calls, function(cl) {
    f <- cl[[1L]]
    if (is.name(f)) as.character(f) else ""
  }, "")
  has <- function(f) any(fns == f)
  if (has("confirm")) return("confirm")
  if (has("accuracy_check")) return("accuracy")
  if (has("numeric_hessian")) return("hessian")
  if (has("optimise") && has("run_fit")) return("optimiser")
  if (has("optimise")) return("first run")
  if (has("run_fit")) return("start, steps, checks")
  if (has("fit_to_tolerance")) return("rung choice")
  if (has("total_loglik")) return("total")
  if (has("fit_engine")) return("modes (ranef)")
  "other"
}
wrap <- function(name, nodes_of) {
  f <- get(name, envir = ns)
  w <- function(...) {
    t0 <- proc.time()[["elapsed"]]
    r <- f(...)
    t <- proc.time()[["elapsed"]] - t0
    calls_log$rows[[length(calls_log$rows) + 1L]] <- list(call = name, phase = phase_of(sys.calls()),
                                              time = t, nodes = nodes_of(...))
    r
  }
  environment(w) <- list2env(list(f = f, name = name, nodes_of = nodes_of, calls_log = calls_log,
                                phase_of = phase_of),
                             parent = environment(f))
  unlockBinding(name, ns)
  assign(name, w, envir = ns)
}
counts <- get("ladder_counts", envir = ns)(1L)
wrap("vm_problem", function(...) 0)
wrap("vm_evaluate", function(prob, par, nodes, ...) sum(rows_of) * length(nodes))
wrap("evaluate_rungs", function(prob, par, levels, ...) sum(rows_of * counts[levels]))
wrap("choose_rungs", function(...) NA_real_)
rows_of <- tabulate(g, K)

fit_once <- function(...) {
  calls_log$rows <- list()
  invisible(gc())
  g0 <- gc.time()[[3]]
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(vm_glmm(y ~ x + (1 | g), data = d, ...))
  total <- proc.time()[["elapsed"]] - t0
  tab <- do.call(rbind, lapply(calls_log$rows, as.data.frame))
  list(total = total, tab = tab, fit = fit, gc = gc.time()[[3]] - g0)
}
invisible(fit_once(points = 10)) # the session's first fit builds the ladders
invisible(fit_once())
runs <- list(tol = list(), p10 = list())
for (r in seq_len(reps)) {
  runs$tol[[r]] <- fit_once()
  runs$p10[[r]] <- fit_once(points = 10)
}
cat(sprintf("K = %d x 50 binary, threads %s, load %s\n", K,
            Sys.getenv("VELMORAN_NUM_THREADS", "all"), readLines("/proc/loadavg")))
for (which in names(runs)) {
  tot <- vapply(runs[[which]], `[[`, 0, "total")
  med <- runs[[which]][[order(tot)[(reps + 1L) %/% 2L]]]
  tab <- med$tab
  gcs <- vapply(runs[[which]], `[[`, 0, "gc")
  cat(sprintf(paste0("\n%s: fits %s s (median %.3f), library %.3f s, R %.3f s of which ",
                     "garbage collection %.3f s (median over the fits %.3f s)\n"), which,
              paste(sprintf("%.3f", tot), collapse = " "), med$total, sum(tab$time),
              med$total - sum(tab$time), med$gc, stats::median(gcs)))
  key <- paste(tab$phase, tab$call, sep = ": ")
  ph <- unique(key)
  out <- data.frame(phase = ph, calls = vapply(ph, function(p) sum(key == p), 0),
                    seconds = vapply(ph, function(p) sum(tab$time[key == p]), 0),
                    node_evals = vapply(ph, function(p) sum(tab$nodes[key == p]), 0))
  rownames(out) <- NULL
  print(out, digits = 3)
  if (which == "tol")
    cat("nodes per cluster at the estimate: mean", mean(med$fit$integration$nodes),
        "; rounds", med$fit$integration$rounds, "\n")
}
cat("load at the end:", readLines("/proc/loadavg"), "\n")
