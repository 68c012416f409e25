# Fixed cost of one evaluation through the prepared problem (.Call) against
# the fixed-rule .C path, at N = 1e5 .. 1e6 logistic observations.
#
#   Rscript bench/call/overhead.R            (velmoran installed in .libPaths())
#
# .C copies every argument vector on the way in and out, and the routine
# checks the cluster sizes and forms the linear predictor; calling lik_GH1
# with no points at all measures exactly that work. The prepared problem
# passes only the parameter vector and the rule; its fixed cost is measured
# on a one-observation problem, and the copies it saves show as the time
# between a direct .C call of agq_eval (logit) and vm_evaluate on the same data.
suppressPackageStartupMessages(library(velmoran))
vm_problem <- velmoran:::vm_problem
vm_evaluate <- velmoran:::vm_evaluate

# Seconds per call: the best of three loops that each take about `budget`
# seconds (the clock ticks in milliseconds; other work on the machine only
# ever adds time, so the minimum is the estimate).
per_call <- function(f, budget = 0.5) {
  f()
  t1 <- system.time(f())[["elapsed"]]
  reps <- max(3L, min(20000L, as.integer(budget / max(t1, 1e-5))))
  min(vapply(1:3, function(i) system.time(for (r in seq_len(reps)) f())[["elapsed"]], 0)) / reps
}

data_of <- function(N, csize = 50L) {
  set.seed(1)
  K <- N %/% csize
  X <- cbind(1, matrix(rnorm(N * 4), N, 4))
  y <- rbinom(N, 1, 0.4)
  list(X = X, y = as.integer(y), trials = rep(1L, N), csize = rep(as.integer(csize), K),
       N = as.integer(N), K = as.integer(K), par = c(0.1, 0.2, -0.1, 0.05, 0.3, 1))
}

gh10 <- gauss_hermite(10)
gl <- gauss_legendre(10)
rows <- list()
for (N in c(1e5, 3e5, 1e6)) {
  d <- data_of(N)
  p <- 5L
  old_fixed <- per_call(function()
    .C("lik_GH1", d$par, p, d$X, d$y, d$trials, d$N, d$csize, d$K, 0L, double(0), double(0),
       0L, double(1), NAOK = TRUE, PACKAGE = "velmoran"))
  old_gh10 <- per_call(function()
    .C("lik_GH1", d$par, p, d$X, d$y, d$trials, d$N, d$csize, d$K, 0L, gl$nodes, gl$weights,
       10L, double(1), NAOK = TRUE, PACKAGE = "velmoran"))
  prob <- vm_problem("logit", 1L, d$csize, d$X, d$y, trials = d$trials)
  call_agq <- function(M, g) per_call(function()
    vm_evaluate(prob, d$par, g$nodes, g$weights))
  direct_agq <- function(M, g) per_call(function()
    .C("agq_eval", "logit", 1L, d$par, p, d$X, rep(1, d$N), d$y, 0, d$trials, 0, 0, 0L, d$N,
       d$csize, d$K, g$nodes, g$weights, M, 0L, c(1e-10, 50), rep(NaN, d$K), double(1),
       double(6), double(d$K),
       double(d$K * 6), double(d$K * 2), double(2), NAOK = TRUE, PACKAGE = "velmoran"))
  gh1 <- gauss_hermite(1)
  rows[[length(rows) + 1L]] <- data.frame(
    N = N, K = d$K,
    old_C_no_points_ms = 1e3 * old_fixed,
    old_C_lik_GH1_M10_ms = 1e3 * old_gh10,
    direct_C_agq_M1_ms = 1e3 * direct_agq(1L, gh1),
    call_agq_M1_ms = 1e3 * call_agq(1L, gh1),
    direct_C_agq_M10_ms = 1e3 * direct_agq(10L, gh10),
    call_agq_M10_ms = 1e3 * call_agq(10L, gh10))
}
tiny <- vm_problem("logit", 1L, 1L, matrix(1, 1, 1), 1L)
fixed_call_us <- 1e6 * per_call(function() vm_evaluate(tiny, c(0, 1), gh10$nodes, gh10$weights))
res <- do.call(rbind, rows)
print(format(res, digits = 3), row.names = FALSE)
cat(sprintf("vm_evaluate on a one-observation problem (the .Call path's fixed cost): %.1f us\n",
            fixed_call_us))
cat("threads:", Sys.getenv("VELMORAN_NUM_THREADS", "all cores"), "\n")
