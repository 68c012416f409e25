# Fits with three and four correlated effects of one grouping factor:
# velmoran's adaptive rule at its default points against glmer's and
# glmmTMB's Laplace fits of the same model, and the accuracy of the
# log-likelihood at the default points against a much longer rule.
#
# Usage: Rscript bench/fit/many_effects.R [OUT.md]
# velmoran is loaded from $VELMORAN_RLIB if set, else from .Rlib at the
# repository root (scripts/install.sh puts it there). The library uses
# VELMORAN_NUM_THREADS threads (set to 8 below unless given).
#
# Data (simulated, seed 1): K clusters of n binary responses,
# logit P(y = 1) = -0.5 + 0.4 x1 + .. + b_0 + b_1 x1 + .. with b ~ N(0, S),
# S = 0.06 (1 1^T) + 0.5 I with S_11 = 1.
#   q = 3: K = 2000 x n = 20 (the speed case), (1 + x1 + x2 | g)
#   q = 4: K = 300 x n = 15, (1 + x1 + x2 + x3 | g)
# What is timed: the whole fit from the formula, start values and the
# checks after it included, as a user calls it (elapsed seconds, one run).
# The error of velmoran's log-likelihood at the default points is measured
# at its estimate against 20^3 (q = 3) or pruned 14^4 (q = 4) nodes; a
# sparse grid (Smolyak) of levels 4 to 8 is shown for q = 4 next to it.

args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1L]] else NULL
script_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
root <- if (length(script_arg)) {
  normalizePath(file.path(dirname(sub("^--file=", "", script_arg[[1L]])), "..", ".."))
} else getwd()
rlib <- Sys.getenv("VELMORAN_RLIB", file.path(root, ".Rlib"))
if (Sys.getenv("VELMORAN_NUM_THREADS") == "") Sys.setenv(VELMORAN_NUM_THREADS = "8")
.libPaths(c(rlib, .libPaths()))
suppressMessages({
  library(velmoran)
  library(lme4)
  library(glmmTMB)
})

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                          value = TRUE)[1L]))),
                 "effects_data.R"))
simulate_set <- function(q, K, n, seed = 1L) simulate_effects(q, K, n, seed)

model_formula <- function(q) {
  xs <- paste0("x", seq_len(q - 1L), collapse = " + ")
  stats::as.formula(paste("y ~", xs, "+ (1 +", xs, "| g)"))
}

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  v <- expr
  list(value = v, time = proc.time()[["elapsed"]] - t0)
}

# The log-likelihood of a fit's model at its estimate with other nodes.
loglik_with <- function(fit, rule) {
  es <- velmoran:::fit_engine_setup(fit)
  eng <- velmoran:::make_engine(es$setup, es$arrays, "AGQ", 1L)
  eng$eval(fit$lib_par, nodes = rule$nodes, weights = rule$weights)$loglik + fit$const
}

rows <- list()
errs <- list()
for (q in 3:4) {
  K <- if (q == 3L) 2000L else 300L
  n <- if (q == 3L) 20L else 15L
  d <- simulate_set(q, K, n)
  f <- model_formula(q)
  vm <- elapsed(vm_glmm(f, data = d))
  lap <- elapsed(suppressWarnings(vm_glmm(f, data = d, points = 1L)))
  gl <- elapsed(suppressWarnings(glmer(f, data = d, family = binomial)))
  tmb <- elapsed(suppressWarnings(glmmTMB(f, data = d, family = binomial())))
  long <- if (q == 3L) gauss_hermite(20L) else {
    g <- .Call("velmoran_grid", q, 14L, "pruned", PACKAGE = "velmoran")
    list(nodes = g$nodes, weights = g$weights)
  }
  ref <- loglik_with(vm$value, long)
  at_tmb <- as.numeric(logLik(tmb$value))
  rows[[length(rows) + 1L]] <- data.frame(
    q = q, K = K, n = n,
    method = c(paste0("velmoran AGQ, ", vm$value$points, "^", q, " nodes"),
               "velmoran Laplace", "glmer Laplace", "glmmTMB Laplace"),
    seconds = c(vm$time, lap$time, gl$time, tmb$time),
    loglik = c(vm$value$loglik, lap$value$loglik, as.numeric(logLik(gl$value)), at_tmb),
    converged = c(vm$value$converged, lap$value$converged,
                  is.null(gl$value@optinfo$conv$lme4$messages), tmb$value$fit$convergence == 0))
  errs[[length(errs) + 1L]] <- data.frame(q = q, rule = paste0("product ", vm$value$points, "^", q),
                                          nodes = length(velmoran:::adaptive_rule(
                                            q, vm$value$points)$weights)^(if (q <= 3L) q else 1L),
                                          error = vm$value$loglik - ref)
  if (q == 4L) for (L in c(4L, 6L, 8L)) {
    g <- .Call("velmoran_grid", q, L, "sparse", PACKAGE = "velmoran")
    t0 <- proc.time()[["elapsed"]]
    v <- loglik_with(vm$value, list(nodes = g$nodes, weights = g$weights))
    errs[[length(errs) + 1L]] <- data.frame(q = q, rule = paste0("sparse level ", L),
                                            nodes = length(g$weights), error = v - ref)
  }
}
tab <- do.call(rbind, rows)
err <- unique(do.call(rbind, errs))
fmt <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1L, function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |")))
}
tab$seconds <- formatC(tab$seconds, format = "f", digits = 2)
tab$loglik <- formatC(tab$loglik, format = "f", digits = 4)
err$error <- formatC(err$error, format = "e", digits = 1)
lines <- c(paste0("Threads: ", Sys.getenv("VELMORAN_NUM_THREADS"), "; ", R.version.string,
                  "; lme4 ", packageVersion("lme4"), "; glmmTMB ", packageVersion("glmmTMB")),
           "", fmt(tab), "", "Error of the log-likelihood at velmoran's estimate:", "", fmt(err))
writeLines(lines)
if (!is.null(out)) writeLines(lines, out)
