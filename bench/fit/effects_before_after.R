# The default fit of three effects, (1 + x1 + x2 | g), K = 2000 x 20 binary
# (set "binary3"), or the same with Poisson counts and an offset
# ("poisson3"), or four effects on K = 300 x 15 binary ("binary4"), by two
# installed builds of velmoran and by glmmTMB's Laplace fit, in turn in one
# run (the machine's load drifts: each time is printed with the load beside
# it). Each velmoran fit runs in a fresh process of its library;
# VELMORAN_NUM_THREADS (default 8) threads, glmmTMB with parallel = 8.
# Rscript bench/fit/effects_before_after.R BEFORE_LIB AFTER_LIB [reps] [set]
args <- commandArgs(TRUE)
stopifnot(length(args) >= 2L)
libs <- c(before = args[1], after = args[2])
reps <- if (length(args) >= 3L) as.integer(args[3]) else 2L
set <- if (length(args) >= 4L) args[4] else "binary3"
shape <- switch(set, binary3 = c(K = 2000, n = 20, q = 3, poisson = 0),
                poisson3 = c(K = 2000, n = 20, q = 3, poisson = 1),
                binary4 = c(K = 300, n = 15, q = 4, poisson = 0), stop("unknown set ", set))
if (Sys.getenv("VELMORAN_NUM_THREADS") == "") Sys.setenv(VELMORAN_NUM_THREADS = "8")
load_now <- function() sub(".*load average: ", "load ", trimws(system("uptime", intern = TRUE)))
data_file <- file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1L]))),
                       "effects_data.R")
source(data_file)
xs <- paste0("x", seq_len(shape[["q"]] - 1L), collapse = " + ")
formula_text <- paste0("y ~ ", xs, " + (1 + ", xs, " | g)",
                       if (shape[["poisson"]] == 1) " + offset(off)" else "")
family_text <- if (shape[["poisson"]] == 1) "poisson" else "binomial"
set_text <- sprintf("d <- simulate_effects(%d, %d, %d, poisson = %s)", shape[["q"]], shape[["K"]],
                    shape[["n"]], shape[["poisson"]] == 1)
fit_in <- function(lib) {
  code <- paste0('.libPaths(c("', lib, '", .libPaths())); suppressMessages(library(velmoran));',
                 'source("', data_file, '");', set_text, '; t0 <- proc.time()[[3]];',
                 'fit <- vm_glmm(', formula_text, ', data = d, family = "', family_text, '");',
                 'cat(sprintf("%.2f s, loglik %.6f, estimated error %.1e, %s\\n",',
                 'proc.time()[[3]] - t0, fit$loglik, fit$integration$error,',
                 'velmoran:::tolerance_text(fit)))')
  tail(system2("Rscript", c("-e", shQuote(code)), stdout = TRUE), 1L)
}
suppressMessages(library(glmmTMB))
eval(parse(text = set_text))
for (r in seq_len(reps)) {
  for (k in names(libs))
    cat(sprintf("velmoran %s: %s (%s)\n", k, fit_in(libs[[k]]), load_now()))
  t0 <- proc.time()[[3]]
  tmb <- suppressWarnings(glmmTMB(stats::as.formula(formula_text), data = d,
                                  family = get(family_text), control = glmmTMBControl(parallel = 8L)))
  cat(sprintf("glmmTMB Laplace: %.2f s, loglik %.4f (%s)\n", proc.time()[[3]] - t0,
              as.numeric(logLik(tmb)), load_now()))
}
