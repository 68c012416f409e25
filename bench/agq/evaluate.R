# One evaluation (log-likelihood and full gradient) of the adaptive rule on
# K = 2000 clusters of 50 binary responses, against one warm-started
# evaluation of lme4's deviance function, each with its error against the
# independent reference; Newton steps per cluster with and without warm
# starts; a plot of error against time.
#
# Usage: Rscript bench/agq/evaluate.R [OUTDIR]   (default bench/agq/results)
# Writes OUTDIR/evaluate.{md,csv} and OUTDIR/evaluate.png.
#
# lme4: glmer(..., nAGQ = q, devFunOnly = TRUE) evaluated at (theta, beta);
# each call runs its penalised least squares for the modes from those of the
# previous call. velmoran: vm_evaluate() with warm = TRUE. Both alternate
# between the point and one 1% away, after one warm-up call.

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[[1]] else "bench/agq/results"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
source("bench/agq/common.R")
suppressPackageStartupMessages(library(lme4))

d <- sim_binary_set(1)
par <- d$par
ref <- sum(reference_loglik(d))
prob <- problem_of(d)
df <- data.frame(y = d$y, x1 = d$X[, 2], x2 = d$X[, 3], g = factor(rep(seq_along(d$csize), d$csize)))

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(...)

# ---- lme4 (binary responses: its deviance is -2 log-likelihood exactly)
for (q in c(1L, 10L, 25L)) {
  devf <- glmer(y ~ x1 + x2 + (1 | g), data = df, family = binomial, nAGQ = q,
                devFunOnly = TRUE)
  lme4_par <- c(par[4], par[1:3])
  ll <- -devf(lme4_par) / 2
  t <- time_median(function(i) devf(near(lme4_par, i)))
  add(method = "lme4", nodes = q, threads = 1L, loglik = ll, error = abs(ll - ref), ms = 1e3 * t)
}

# ---- velmoran: value and gradient
for (M in c(1L, 5L, 10L, 15L, 20L, 25L, 30L)) {
  gh <- gauss_hermite(M)
  ll <- vm_evaluate(prob, par, gh$nodes, gh$weights, warm = FALSE)$loglik
  for (n in unique(c(1L, eight, NA_integer_))) {
    vm_reset(prob)
    t <- with_threads(n, time_median(function(i) {
      vm_evaluate(prob, near(par, i), gh$nodes, gh$weights, warm = TRUE)
    }))
    add(method = "velmoran", nodes = M, threads = if (is.na(n)) cores else n, loglik = ll,
        error = abs(ll - ref), ms = 1e3 * t)
  }
}
tab <- do.call(rbind, rows)
write.csv(tab, file.path(out_dir, "evaluate.csv"), row.names = FALSE)

# ---- Newton steps per cluster: cold (every start at 0) and warm after a 1% step
gh <- gauss_hermite(10)
cold <- vm_evaluate(prob, par, gh$nodes, gh$weights, warm = FALSE)$newton
vm_reset(prob)
invisible(vm_evaluate(prob, par * 1.01, gh$nodes, gh$weights, warm = TRUE))
warm1 <- vm_evaluate(prob, par, gh$nodes, gh$weights, warm = TRUE)$newton
invisible(vm_evaluate(prob, par * 1.001, gh$nodes, gh$weights, warm = TRUE))
warm01 <- vm_evaluate(prob, par, gh$nodes, gh$weights, warm = TRUE)$newton

# ---- Tables
lme25 <- tab[tab$method == "lme4" & tab$nodes == 25L, ]
vm <- tab[tab$method == "velmoran", ]
ratio <- function(M, n) lme25$ms / vm$ms[vm$nodes == M & vm$threads == n]
# The fewest nodes at least as accurate as lme4 at 25. Errors below 1e-9
# are within the reference's own: 2000 integrals at a relative tolerance of
# 1e-12, summed.
resolution <- 1e-9
eq <- vm$nodes[vm$threads == 1L & vm$error <= max(lme25$error, resolution)]
eqM <- if (length(eq)) min(eq) else NA_integer_
md <- c(sprintf("Run of %s. Data: K = 2000 clusters of 50 binary responses (sd 1), N = 100000; reference log-likelihood %.6f (per-cluster integrate()).", machine_line(), ref),
        "",
        "| method | nodes | threads | log-likelihood | abs. error | ms per evaluation |",
        "|---|---:|---:|---:|---:|---:|",
        sprintf("| %s | %d | %d | %.6f | %s | %s |", ifelse(tab$method == "lme4",
                "lme4 deviance (value only)", "velmoran value + gradient"), tab$nodes, tab$threads,
                tab$loglik, fmt_e(tab$error), fmt_f(tab$ms, 2)),
        "",
        "| comparison | 1 thread | 8 threads | goal (1 / 8 threads) |",
        "|---|---:|---:|---:|",
        sprintf("| lme4 nAGQ = 25 / velmoran at 10 nodes | %.1f | %.1f | 3 / 30 |", ratio(10L, 1L),
                ratio(10L, eight)),
        if (!is.na(eqM)) sprintf("| lme4 nAGQ = 25 / velmoran at %d nodes, the fewest as accurate to the reference's resolution of 1e-9 (%s vs %s) | %.1f | %.1f | 3 / 30 |",
                                 eqM, fmt_e(vm$error[vm$nodes == eqM][1]), fmt_e(lme25$error),
                                 ratio(eqM, 1L), ratio(eqM, eight))
        else "| no node count up to 30 is as accurate as lme4 at 25 | | | |",
        "",
        sprintf("Mean Newton steps per cluster at 10 nodes: %.2f from zero (cold), %.2f warm after a 1%% step of every parameter, %.2f after a 0.1%% step.",
                cold, warm1, warm01))
writeLines(md, file.path(out_dir, "evaluate.md"))
writeLines(md)

# ---- Plot: error against time per evaluation
png(file.path(out_dir, "evaluate.png"), width = 800, height = 560, res = 110)
par(mar = c(4.5, 4.5, 2.5, 1))
lv <- tab$method == "lme4"
lo <- pmax(tab$error, 1e-13)
plot(tab$ms, lo, log = "xy", type = "n", xlab = "ms per evaluation",
     xlim = c(min(tab$ms), 3 * max(tab$ms)), ylim = c(min(lo), 1e4 * max(lo)),
     ylab = "absolute error of the log-likelihood",
     main = "K = 2000 x 50 binary: error against time per evaluation")
for (n in unique(vm$threads)) {
  s <- tab$method == "velmoran" & tab$threads == n
  lines(tab$ms[s], lo[s], type = "b", pch = 19, col = match(n, unique(vm$threads)) + 1)
  text(tab$ms[s], lo[s], tab$nodes[s], pos = 4, cex = 0.7)
}
lines(tab$ms[lv], lo[lv], type = "b", pch = 17, col = 1)
text(tab$ms[lv], lo[lv], paste0("nAGQ ", tab$nodes[lv]), pos = 4, cex = 0.7)
legend("topright", bty = "n", cex = 0.85, pch = c(17, rep(19, length(unique(vm$threads)))),
       col = c(1, seq_along(unique(vm$threads)) + 1),
       legend = c("lme4 deviance (value only)",
                  sprintf("velmoran value + gradient, %d thread(s)", unique(vm$threads))))
invisible(dev.off())
