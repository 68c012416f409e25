# Fits at the default tol against glmmTMB's (and, for three effects,
# glmer's) Laplace fits of the same model, side by side in one run:
#   q = 3: K = 2000 x 20 binary, (1 + x1 + x2 | g)
#   q = 2: K = 20000 x 20 binary, (1 + x1 | g)
# Reported: elapsed seconds of the whole fit, the log-likelihood's distance
# from velmoran's fit, the error of velmoran's log-likelihood at its
# estimate against a long rule there (20^3, 30^2), its estimated error and
# the nodes per cluster. VELMORAN_NUM_THREADS (default 8) threads for
# velmoran, as many for glmmTMB (parallel = 8). With --reps=N velmoran's and
# glmmTMB's fits alternate N times (the machine's load drifts; each time is
# printed with the load beside it).
# Rscript bench/fit/tolerance_effects.R [q ...] [--no-glmer] [--reps=N]
args <- commandArgs(TRUE)
qs <- as.integer(args[grepl("^[0-9]+$", args)])
if (!length(qs)) qs <- c(3L, 2L)
with_glmer <- !("--no-glmer" %in% args)
reps <- if (any(grepl("^--reps=", args))) as.integer(sub("^--reps=", "", grep("^--reps=", args, value = TRUE)[1L])) else 1L
load_now <- function() sub(".*load average: ", "load ", trimws(system("uptime", intern = TRUE)))
if (Sys.getenv("VELMORAN_NUM_THREADS") == "") Sys.setenv(VELMORAN_NUM_THREADS = "8")
suppressMessages({
  library(velmoran)
  library(glmmTMB)
  if (with_glmer) library(lme4)
})
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                          value = TRUE)[1L]))),
                 "effects_data.R"))
simulate_set <- function(q, K, n, seed = 1L) simulate_effects(q, K, n, seed)
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  v <- expr
  list(value = v, time = proc.time()[["elapsed"]] - t0)
}
loglik_with <- function(fit, n) {
  es <- velmoran:::fit_engine_setup(fit)
  eng <- velmoran:::make_engine(es$setup, es$arrays, "AGQ", n)
  eng$eval(fit$lib_par)$loglik + fit$const
}
for (q in qs) {
  K <- if (q == 3L) 2000L else 20000L
  d <- simulate_set(q, K, 20L)
  xs <- paste0("x", seq_len(q - 1L), collapse = " + ")
  f <- stats::as.formula(paste("y ~", xs, "+ (1 +", xs, "| g)"))
  cat(sprintf("q = %d, K = %d x 20; %s\n", q, K, trimws(system("uptime", intern = TRUE))))
  for (r in seq_len(reps)) {
    vm <- elapsed(vm_glmm(f, data = d))
    cat(sprintf("  velmoran tol = 1e-4: %.2f s (%s)\n", vm$time, load_now()))
    tmb <- elapsed(suppressWarnings(glmmTMB(f, data = d, family = binomial,
                                            control = glmmTMBControl(parallel = 8L))))
    cat(sprintf("  glmmTMB Laplace: %.2f s (%s), loglik - velmoran %.2f\n", tmb$time, load_now(),
                as.numeric(logLik(tmb$value)) - vm$value$loglik))
  }
  cat(sprintf("  velmoran: %s\n", velmoran:::tolerance_text(vm$value)))
  ref <- loglik_with(vm$value, if (q == 3L) 20L else 30L)
  cat(sprintf("  velmoran loglik %.4f, error at its estimate %.1e (estimated %.1e)\n",
              vm$value$loglik, vm$value$loglik - ref, vm$value$integration$error))
  print(table(nodes = vm$value$integration$nodes))
  if (with_glmer && q == 3L) {
    gl <- elapsed(suppressWarnings(glmer(f, data = d, family = binomial)))
    cat(sprintf("  glmer Laplace: %.2f s, loglik - velmoran %.2f\n", gl$time,
                as.numeric(logLik(gl$value)) - vm$value$loglik))
  }
  cat(sprintf("  %s\n", trimws(system("uptime", intern = TRUE))))
}
