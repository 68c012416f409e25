# The split of a default fit of 10^6 binary rows (K = 20000 x 50, one
# effect) between the library and R: the elapsed time of the whole fit and
# that spent inside the library's evaluations (the wrapped entry points,
# each call timed by the elapsed clock), the rest being R. Run it once per
# thread count, each in a fresh process:
#   VELMORAN_NUM_THREADS=8 Rscript bench/fit/r_share.R [reps] [N] [binomial|poisson]
# Loads velmoran from $VELMORAN_RLIB (else .Rlib). Prints one line per fit
# and the median fit's largest R phases (by the wrapped front-end steps).
rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
suppressPackageStartupMessages(library(velmoran, lib.loc = rlib))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 3L
N <- if (length(args) >= 2L) as.numeric(args[2]) else 1e6
family <- if (length(args) >= 3L) args[3] else "binomial"
set.seed(10)
K <- N / 50
x1 <- rnorm(N)
x2 <- rbinom(N, 1, 0.5)
g <- rep(seq_len(K), each = 50L)
eta <- -0.5 + 0.5 * x1 + 0.3 * x2 + rnorm(K)[g]
d <- data.frame(y = if (family == "poisson") rpois(N, exp(eta)) else rbinom(N, 1, plogis(eta)),
                x1 = x1, x2 = x2, g = factor(g))
rm(x1, x2, g, eta)

ns <- asNamespace("velmoran")
spent <- new.env()
wrap <- function(name, group) {
  f <- get(name, envir = ns)
  w <- function(...) {
    t0 <- proc.time()[["elapsed"]]
    on.exit(spent[[group]] <- c(spent[[group]], 0)[1L] + proc.time()[["elapsed"]] - t0)
    f(...)
  }
  environment(w) <- list2env(list(f = f, group = group, spent = spent), parent = environment(f))
  unlockBinding(name, ns)
  assign(name, w, envir = ns)
}
library_calls <- c("evaluate_rungs", "choose_rungs", "vm_evaluate", "vm_problem")
for (fn in library_calls) wrap(fn, "library")
phases <- c("model_arrays", "drop_aliased", "fixed_glm", "check_response", "unbounded_sd",
            "count_start", "total_loglik", "new_vm_fit")
for (fn in phases) wrap(fn, fn)

runs <- lapply(seq_len(reps), function(r) {
  for (k in ls(spent)) rm(list = k, envir = spent)
  invisible(gc())
  t0 <- proc.time()[["elapsed"]]
  fit <- vm_glmm(y ~ x1 + x2 + (1 | g), data = d, family = family)
  total <- proc.time()[["elapsed"]] - t0
  c(total = total, unlist(mget(ls(spent), envir = spent)))
})
threads <- Sys.getenv("VELMORAN_NUM_THREADS", "all")
for (r in runs)
  cat(sprintf("%s, N = %.0e, threads %s: fit %.2f s, library %.2f s, R %.2f s (%.0f %%)\n",
              family, N, threads, r[["total"]], r[["library"]], r[["total"]] - r[["library"]],
              100 * (1 - r[["library"]] / r[["total"]])))
med <- runs[[order(vapply(runs, `[[`, 0, "total"))[(reps + 1L) %/% 2L]]]
cat("median fit, R phases (s):",
    paste(sprintf("%s %.3f", setdiff(names(med), c("total", "library")),
                  med[setdiff(names(med), c("total", "library"))]), collapse = ", "), "\n")
cat("load:", readLines("/proc/loadavg"), "\n")

# The same split from a profile: the share of Rprof's samples taken outside
# any .Call (every native entry point counted as the library, the rule
# ladders' level choices included), over `reps` further fits.
prof <- tempfile()
Rprof(prof, interval = 0.002)
for (r in seq_len(reps)) fit <- vm_glmm(y ~ x1 + x2 + (1 | g), data = d, family = family)
Rprof(NULL)
by_self <- summaryRprof(prof)$by.self
native <- sum(by_self[rownames(by_self) == "\".Call\"", "self.time"])
cat(sprintf("profile of %d fits: R %.0f %% of the samples (%.2f of %.2f s outside .Call)\n",
            reps, 100 * (1 - native / sum(by_self$self.time)),
            sum(by_self$self.time) - native, sum(by_self$self.time)))
unlink(prof)
