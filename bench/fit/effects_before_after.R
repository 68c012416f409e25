# The default fit of three effects, (1 + x1 + x2 | g), K = 2000 x 20 binary,
# by two installed builds of velmoran and by glmmTMB's Laplace fit, in turn
# in one run (the machine's load drifts: each time is printed with the load
# beside it). Each velmoran fit runs in a fresh process of its library;
# VELMORAN_NUM_THREADS (default 8) threads, glmmTMB with parallel = 8.
# Rscript bench/fit/effects_before_after.R BEFORE_LIB AFTER_LIB [reps]
args <- commandArgs(TRUE)
stopifnot(length(args) >= 2L)
libs <- c(before = args[1], after = args[2])
reps <- if (length(args) >= 3L) as.integer(args[3]) else 2L
if (Sys.getenv("VELMORAN_NUM_THREADS") == "") Sys.setenv(VELMORAN_NUM_THREADS = "8")
load_now <- function() sub(".*load average: ", "load ", trimws(system("uptime", intern = TRUE)))
simulate_text <- '
simulate_set <- function(K = 2000L, n = 20L, q = 3L, seed = 1L) {
  set.seed(seed)
  S <- 0.06 * matrix(1, q, q) + diag(0.5, q)
  S[1, 1] <- 1
  L <- t(chol(S))
  g <- rep(seq_len(K), each = n)
  X <- cbind(1, matrix(rnorm(K * n * (q - 1L)), K * n))
  b <- matrix(rnorm(K * q), K) %*% t(L)
  eta <- drop(X %*% c(-0.5, rep(0.4, q - 1L))) + rowSums(X * b[g, ])
  d <- data.frame(X[, -1L, drop = FALSE])
  names(d) <- paste0("x", seq_len(q - 1L))
  d$g <- factor(g)
  d$y <- rbinom(K * n, 1L, plogis(eta))
  d
}'
eval(parse(text = simulate_text))
fit_in <- function(lib) {
  code <- paste0('.libPaths(c("', lib, '", .libPaths())); suppressMessages(library(velmoran));',
                 simulate_text, '; d <- simulate_set(); t0 <- proc.time()[[3]];',
                 'fit <- vm_glmm(y ~ x1 + x2 + (1 + x1 + x2 | g), data = d);',
                 'cat(sprintf("%.2f s, loglik %.6f, estimated error %.1e, %s\\n",',
                 'proc.time()[[3]] - t0, fit$loglik, fit$integration$error,',
                 'velmoran:::tolerance_text(fit)))')
  tail(system2("Rscript", c("-e", shQuote(code)), stdout = TRUE), 1L)
}
suppressMessages(library(glmmTMB))
d <- simulate_set()
for (r in seq_len(reps)) {
  for (k in names(libs))
    cat(sprintf("velmoran %s: %s (%s)\n", k, fit_in(libs[[k]]), load_now()))
  t0 <- proc.time()[[3]]
  tmb <- suppressWarnings(glmmTMB(y ~ x1 + x2 + (1 + x1 + x2 | g), data = d, family = binomial,
                                  control = glmmTMBControl(parallel = 8L)))
  cat(sprintf("glmmTMB Laplace: %.2f s, loglik %.4f (%s)\n", proc.time()[[3]] - t0,
              as.numeric(logLik(tmb)), load_now()))
}
