# Times one objective evaluation of lme4 and glmmTMB on the medium logistic
# data set of the benchmarks, next to lik_GH1 at M = 25 and at the point
# count that reaches the same accuracy of the log-likelihood, and writes a
# markdown table, a CSV and a PNG plot.
#
# Usage: Rscript bench/compare_lme4.R DATA.csv OUTDIR
#   DATA.csv  the medium binary data set, written by
#             velmoran_bench --dump=medium:binary:DATA.csv
#   OUTDIR    where compare_lme4.{md,csv,png} go (bench/results)
# velmoran is loaded from $VELMORAN_RLIB if set, else from .Rlib at the
# repository root (scripts/install.sh puts it there).
#
# What is timed:
#   lme4     the deviance function of glmer(..., devFunOnly = TRUE) at
#            nAGQ = 1, 10, 25, evaluated at c(theta, beta).  Each call runs
#            the penalised IRLS for the conditional modes, warm-started from
#            the previous call as in an optimiser; the calls alternate between
#            the optimum and a point 1% away so that the warm start is that of
#            a real step, not of a repeated point.
#   glmmTMB  obj$fn, its Laplace objective, at the same two points.
#   velmoran lik_GH1 through .C (argument copies included), on one thread,
#            on 8 threads and on all cores (VELMORAN_NUM_THREADS unset).
# Accuracy: each method's log-likelihood at that point against a reference
# computed here independently: per cluster, R's adaptive integrate() of the
# cluster likelihood (dbinom, dnorm) around its mode, on a scale shifted by
# the largest value, to a relative tolerance of 1e-13.  Binomial
# coefficients, which velmoran leaves out, are added back before comparing.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: Rscript compare_lme4.R DATA.csv OUTDIR")
data_path <- args[[1]]
out_dir <- args[[2]]
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

script_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
root <- if (length(script_arg)) {
  normalizePath(file.path(dirname(sub("^--file=", "", script_arg[[1]])), ".."))
} else getwd()
rlib <- Sys.getenv("VELMORAN_RLIB", file.path(root, ".Rlib"))

suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
  library(velmoran, lib.loc = rlib)
})

cores <- parallel::detectCores(logical = TRUE)
eight <- min(8L, cores)

d <- read.csv(data_path)
d$cluster <- factor(d$cluster)
form <- cbind(y, trials - y) ~ x1 + x2 + (1 | cluster)

# ---- Gauss-Legendre rule on (-1, 1) by Newton iteration on the recurrence.
gauss_legendre <- function(M) {
  if (M == 1) return(list(nodes = 0, weights = 2))
  x <- cos(pi * (seq_len(M) - 0.25) / (M + 0.5))
  for (it in 1:100) {
    p0 <- rep(1, M)
    p1 <- x
    for (k in 2:M) {
      p2 <- ((2 * k - 1) * x * p1 - (k - 1) * p0) / k
      p0 <- p1
      p1 <- p2
    }
    dp <- M * (x * p1 - p0) / (x * x - 1)
    dx <- p1 / dp
    x <- x - dx
    if (max(abs(dx)) < 1e-15) break
  }
  o <- order(x)
  list(nodes = x[o], weights = (2 / ((1 - x * x) * dp * dp))[o])
}

# ---- Timing: median wall time of single calls, at least `reps` calls and
# at least `min_time` seconds in all.
time_median <- function(f, reps = 7L, min_time = 1) {
  f(1L) # warm-up
  times <- numeric(0)
  i <- 0L
  while (length(times) < reps || sum(times) < min_time) {
    i <- i + 1L
    t0 <- Sys.time()
    f(i)
    times <- c(times, as.numeric(difftime(Sys.time(), t0, units = "secs")))
    if (length(times) >= 1000L) break
  }
  median(times)
}

# ---- The evaluation point: glmmTMB's Laplace optimum (a fit takes seconds,
# glmer's at nAGQ = 25 half a minute, and any point near the optimum serves).
tmb <- glmmTMB(form, data = d, family = binomial)
obj <- tmb$obj
beta_hat <- unname(tmb$fit$par[names(tmb$fit$par) == "beta"])
theta_hat <- exp(unname(tmb$fit$par[names(tmb$fit$par) == "theta"])) # glmmTMB's theta is log sigma
near <- function(i) if (i %% 2L == 0L) 1 else 1.01
lchoose_const <- sum(lchoose(d$trials, d$y))

# ---- lme4 deviance functions (stage two: arguments c(theta, beta)).
lme4_rows <- lapply(c(1L, 10L, 25L), function(q) {
  devf <- glmer(form, data = d, family = binomial, nAGQ = q, devFunOnly = TRUE)
  ll <- -devf(c(theta_hat, beta_hat)) / 2
  t <- time_median(function(i) devf(c(theta_hat, beta_hat) * near(i)))
  data.frame(method = sprintf("lme4 glmer nAGQ = %d", q), threads = 1L, M = NA_integer_,
             loglik = ll, seconds = t)
})

# ---- glmmTMB at the same point.
tmb_par <- tmb$fit$par
ll_tmb <- -obj$fn(tmb_par)
t_tmb <- time_median(function(i) obj$fn(tmb_par * near(i)))
tmb_threads <- tryCatch(as.integer(TMB::openmp()), error = function(e) NA_integer_)
tmb_row <- data.frame(method = "glmmTMB obj$fn (Laplace)", threads = tmb_threads,
                      M = NA_integer_, loglik = ll_tmb, seconds = t_tmb)

# ---- velmoran through .C.
X <- cbind(1, d$x1, d$x2)
storage.mode(X) <- "double"
vm <- list(p = ncol(X), X = X, y = as.integer(d$y), trials = as.integer(d$trials),
           N = nrow(d), csize = as.integer(table(d$cluster)), K = nlevels(d$cluster))
vm_par <- c(beta_hat, theta_hat)
rules <- list()
rule <- function(M) {
  key <- as.character(M)
  if (is.null(rules[[key]])) rules[[key]] <<- gauss_legendre(M)
  rules[[key]]
}
lik_gh1 <- function(M, par = vm_par) {
  r <- rule(M)
  .C("lik_GH1", par, vm$p, vm$X, vm$y, vm$trials, vm$N, vm$csize, vm$K, 0L,
     r$nodes, r$weights, as.integer(M), out = double(1), PACKAGE = "velmoran")$out +
    lchoose_const
}
with_threads <- function(n, expr) {
  if (is.na(n)) Sys.unsetenv("VELMORAN_NUM_THREADS")
  else Sys.setenv(VELMORAN_NUM_THREADS = as.character(n))
  on.exit(Sys.unsetenv("VELMORAN_NUM_THREADS"))
  force(expr)
}
time_vm <- function(M, n) {
  reps <- if (as.double(M) * vm$N > 5e7) 3L else 7L # a few seconds a call at large M
  with_threads(n, time_median(function(i) lik_gh1(M, vm_par * near(i)), reps = reps))
}

# Independent reference: the cluster integrals by adaptive quadrature.  The
# integrand is shifted by its largest value on a grid (so that it neither
# underflows nor overflows) and integrated over 6 units either side of that
# mode; the posterior of a cluster of 50 has a spread of a few tenths, so the
# cut-off tails are below exp(-100) of the peak.
reference_loglik <- function() {
  eta_all <- drop(X %*% beta_hat)
  res <- vapply(split(seq_len(nrow(d)), d$cluster), function(idx) {
    eta <- eta_all[idx]
    yy <- d$y[idx]
    nn <- d$trials[idx]
    f <- function(b) colSums(dbinom(yy, nn, plogis(outer(eta, b, "+")), log = TRUE)) +
      dnorm(b, 0, theta_hat, log = TRUE)
    g <- seq(-8 * theta_hat, 8 * theta_hat, length.out = 801)
    fg <- f(g)
    m <- max(fg)
    bm <- g[which.max(fg)]
    h <- function(b) exp(f(b) - m)
    i1 <- integrate(h, bm - 6, bm, rel.tol = 1e-13, abs.tol = 0, subdivisions = 1000L)
    i2 <- integrate(h, bm, bm + 6, rel.tol = 1e-13, abs.tol = 0, subdivisions = 1000L)
    v <- i1$value + i2$value
    c(m + log(v), (i1$abs.error + i2$abs.error) / v)
  }, numeric(2))
  c(loglik = sum(res[1, ]), error = sum(res[2, ]))
}
ref <- reference_loglik()
ll_ref <- ref[["loglik"]]
ref_err <- ref[["error"]]

# Error of lik_GH1 against the point count.
grid <- sort(unique(c(5L, 10L, 15L, 20L, 25L, 30L, 40L, 50L, 60L, 80L, 100L, 125L, 150L,
                      200L, 250L, 300L, 400L, 500L, 650L, 800L, 1000L, 1300L, 1600L, 2000L,
                      2500L, 3200L, 4000L)))
vm_err <- sapply(grid, function(M) abs(lik_gh1(M) - ll_ref))
# Smallest M from which on every larger grid count is at least as accurate
# as `target` (the error does not fall monotonically at small M).
points_for <- function(target) {
  ok <- vm_err <= target
  good <- which(rev(cumprod(rev(ok))) == 1)
  if (length(good)) grid[min(good)] else NA_integer_
}

vm_rows <- list()
add_vm <- function(M, label) {
  for (n in c(1L, eight, NA_integer_)) {
    vm_rows[[length(vm_rows) + 1L]] <<- data.frame(
      method = label, threads = if (is.na(n)) cores else n, M = M,
      loglik = lik_gh1(M), seconds = time_vm(M, n))
  }
}
add_vm(25L, "velmoran lik_GH1, M = 25")
lme4_tab <- do.call(rbind, lme4_rows)
lme4_tab$error <- abs(lme4_tab$loglik - ll_ref)
matched <- integer(0)
for (q in seq_len(nrow(lme4_tab))) {
  M <- points_for(max(lme4_tab$error[q], ref_err))
  matched[q] <- M
  if (!is.na(M) && M != 25L && !(M %in% sapply(vm_rows, `[[`, "M")))
    add_vm(M, sprintf("velmoran lik_GH1, M = %d", M))
}
lme4_tab$matching_M <- matched

tab <- rbind(lme4_tab[, c("method", "threads", "M", "loglik", "seconds")], tmb_row,
             do.call(rbind, vm_rows))
tab$error <- abs(tab$loglik - ll_ref)
tab$ms <- tab$seconds * 1000
write.csv(tab, file.path(out_dir, "compare_lme4.csv"), row.names = FALSE)

t_lme4 <- setNames(lme4_tab$seconds, c(1, 10, 25))
vm_time <- function(M, n) {
  r <- Filter(function(r) r$M == M && r$threads == n, vm_rows)
  if (length(r)) r[[1]]$seconds else NA_real_
}

fmt_t <- function(s) ifelse(s < 0.01, sprintf("%.3f", s * 1000), sprintf("%.1f", s * 1000))
lines <- c(
  sprintf("Medium logistic data: K = %d clusters of %d, N = %d; %d cores; glmmTMB/TMB threads: %s.",
          vm$K, vm$N %/% vm$K, vm$N, cores, format(tmb_threads)),
  sprintf("Reference log-likelihood at glmmTMB's Laplace optimum, by adaptive quadrature per cluster: %.10f (estimated error %.1e).",
          ll_ref, ref_err),
  "",
  "| method | threads | M | log-likelihood | abs. error | ms per evaluation |",
  "|---|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %.6f | %.2e | %s |", tab$method, tab$threads,
          ifelse(is.na(tab$M), "", tab$M), tab$loglik, tab$error, fmt_t(tab$seconds)),
  "",
  "| lme4 nAGQ | lme4 ms | lme4 abs. error | lik_GH1 M for that error | velmoran ms (8 threads) | velmoran ms (all cores) | lme4 / velmoran (8 threads) | lme4 / velmoran (all cores) |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|")
for (q in seq_len(nrow(lme4_tab))) {
  M <- lme4_tab$matching_M[q]
  t8 <- if (is.na(M)) NA else vm_time(M, eight)
  ta <- if (is.na(M)) NA else vm_time(M, cores)
  lines <- c(lines, sprintf("| %d | %s | %.2e | %s | %s | %s | %.1f | %.1f |", c(1L, 10L, 25L)[q],
                            fmt_t(lme4_tab$seconds[q]), lme4_tab$error[q],
                            ifelse(is.na(M), "beyond 4000", M), fmt_t(t8), fmt_t(ta),
                            lme4_tab$seconds[q] / t8, lme4_tab$seconds[q] / ta))
}
lines <- c(lines, "",
           sprintf("lme4 nAGQ = 25 / lik_GH1 M = 25 on all cores: %.1f x; on %d threads: %.1f x; on one thread: %.1f x.",
                   t_lme4[["25"]] / vm_time(25L, cores), eight, t_lme4[["25"]] / vm_time(25L, eight),
                   t_lme4[["25"]] / vm_time(25L, 1L)))
writeLines(lines, file.path(out_dir, "compare_lme4.md"))
write.csv(data.frame(M = grid, abs_error = vm_err), file.path(out_dir, "compare_lme4_accuracy.csv"),
          row.names = FALSE)

# ---- Plot: time per evaluation, and accuracy against the point count.
png(file.path(out_dir, "compare_lme4.png"), width = 1400, height = 600, res = 110)
op <- par(mfrow = c(1, 2), mar = c(4.5, 15, 3, 1))
lab <- sprintf("%s [%s thr]", tab$method, tab$threads)
n <- nrow(tab)
yy <- rev(seq_len(n))
xl <- c(min(tab$ms) / 2, max(tab$ms) * 1.5)
plot(tab$ms, yy, log = "x", xlim = xl, ylim = c(0.5, n + 0.5), yaxt = "n", ylab = "",
     pch = 19, col = ifelse(grepl("^velmoran", tab$method), "steelblue", "grey40"),
     xlab = "ms per objective evaluation (log scale)", main = "One objective evaluation")
segments(xl[1], yy, tab$ms, yy, lwd = 6,
         col = ifelse(grepl("^velmoran", tab$method), "steelblue", "grey60"))
axis(2, at = yy, labels = lab, las = 1, cex.axis = 0.7)
par(mar = c(4.5, 4.5, 3, 1))
err_floor <- 1e-14 # shown for an error that rounds to 0
plot(grid, pmax(vm_err, err_floor), log = "xy", type = "b", pch = 19, col = "steelblue",
     ylim = range(pmax(c(vm_err, lme4_tab$error), err_floor)),
     xlab = "lik_GH1 point count M", ylab = "abs. error of the log-likelihood",
     main = "Accuracy against the reference")
abline(h = pmax(lme4_tab$error, err_floor), lty = 2, col = c("firebrick", "darkorange", "darkgreen"))
legend("bottomleft", bty = "n", lty = 2, col = c("firebrick", "darkorange", "darkgreen"),
       legend = sprintf("lme4 nAGQ = %d", c(1, 10, 25)))
par(op)
invisible(dev.off())
cat(lines, sep = "\n")
