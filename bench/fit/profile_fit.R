# Where the time of a default fit goes: the time and number of calls of each
# phase of vm_glmm() (model frame, rank check, fixed-effects glm, separation
# check, optimiser, Hessian, accuracy check, and the library evaluations
# across all of them), and an Rprof summary of the last run, for several
# data sets. The phases are timed by replacing the internal functions with
# timing wrappers in the loaded namespace of this process.
#
# Usage: PROFILE_REPS=3 Rscript bench/fit/profile_fit.R [SET ...]
#   SET: bin2000, bin20000, cbpp, epil, verbagg (default all); the run with
#   the median total of PROFILE_REPS fits (default 3) is shown.
# Loads velmoran from $VELMORAN_RLIB (else .Rlib).

rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
suppressPackageStartupMessages(library(velmoran, lib.loc = rlib))
args <- commandArgs(trailingOnly = TRUE)
sets <- if (length(args)) args else c("bin2000", "bin20000", "cbpp", "epil", "verbagg")

sim_binary <- function(K, n = 50L, seed = 10) {
  set.seed(seed)
  N <- K * n
  x1 <- rnorm(N)
  x2 <- rbinom(N, 1, 0.5)
  g <- rep(seq_len(K), each = n)
  eta <- -0.5 + 0.5 * x1 + 0.3 * x2 + rnorm(K)[g]
  data.frame(y = rbinom(N, 1, plogis(eta)), x1 = x1, x2 = x2, g = factor(g))
}

make_set <- function(s) {
  switch(s,
    bin2000 = list(f = y ~ x1 + x2 + (1 | g), d = sim_binary(2000L), fam = "binomial"),
    bin20000 = list(f = y ~ x1 + x2 + (1 | g), d = sim_binary(20000L), fam = "binomial"),
    cbpp = {
      data(cbpp, package = "lme4", envir = environment())
      list(f = cbind(incidence, size - incidence) ~ period + (1 | herd), d = cbpp,
           fam = "binomial")
    },
    epil = {
      data(epil, package = "MASS", envir = environment())
      list(f = y ~ trt + lbase + lage + V4 + (1 | subject), d = epil, fam = "negbin")
    },
    verbagg = {
      data(VerbAgg, package = "lme4", envir = environment())
      list(f = r2 ~ mode + (1 + mode | id), d = VerbAgg, fam = "binomial")
    })
}

# Times of the phases, by wrapping the internal functions each phase calls.
ns <- asNamespace("velmoran")
phase_fns <- c(model_arrays = "model_arrays", drop_aliased = "drop_aliased",
               fixed_glm = "fixed_glm", check_response = "check_response",
               optimise = "optimise", numeric_hessian = "numeric_hessian",
               accuracy_check = "accuracy_check", vm_evaluate = "vm_evaluate",
               vm_problem = "vm_problem", fit_engine = "fit_engine")
timers <- new.env()
wrap <- function(name) {
  f <- get(name, ns)
  timers[[name]] <- c(0, 0)
  g <- function(...) {
    t0 <- proc.time()[["elapsed"]]
    on.exit(timers[[name]] <- timers[[name]] + c(proc.time()[["elapsed"]] - t0, 1))
    f(...)
  }
  unlockBinding(name, ns)
  assign(name, g, ns)
  lockBinding(name, ns)
}
for (nm in phase_fns) wrap(nm)

reps <- as.integer(Sys.getenv("PROFILE_REPS", "3"))
for (s in sets) {
  st <- make_set(s)
  fit <- suppressWarnings(vm_glmm(st$f, data = st$d, family = st$fam))   # warm-up
  runs <- lapply(seq_len(reps), function(r) {
    for (nm in phase_fns) timers[[nm]] <- c(0, 0)
    pf <- tempfile()
    if (r == reps) Rprof(pf, interval = 0.005)
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(vm_glmm(st$f, data = st$d, family = st$fam))
    total <- proc.time()[["elapsed"]] - t0
    if (r == reps) Rprof(NULL)
    list(fit = fit, total = total, tab = t(sapply(phase_fns, function(nm) timers[[nm]])),
         prof = if (r == reps) pf)
  })
  fit <- runs[[reps]]$fit
  totals <- vapply(runs, `[[`, 0, "total")
  med <- which(totals == sort(totals)[(reps + 1L) %/% 2L])[1L]
  cat(sprintf(paste0("\n==== %s: total %.3f s (median of %d; all %s), loglik %.6f, ",
                     "converged %s, iterations %d\n"),
              s, totals[med], reps, paste(sprintf("%.3f", totals), collapse = " "),
              as.numeric(logLik(fit)), fit$converged, fit$iterations))
  tab <- runs[[med]]$tab
  colnames(tab) <- c("seconds", "calls")
  print(round(tab, 3))
  sp <- summaryRprof(runs[[reps]]$prof)
  cat("-- by self time (last run)\n")
  print(utils::head(sp$by.self, 12))
}
