# Nanoseconds per observation-node pair of one evaluation (value and exact
# gradient) at three effects, (1 + x1 + x2 | g), a fixed 12^3 product rule,
# one thread, on the scalar loop and on the widest lane path, for clusters
# of 20 rows and of 1000 (the same 40000 rows). With VELMORAN_RLIB pointing
# at another installed library (an older build, say) the same run times that
# one instead.
# Rscript bench/agq/column_lanes.R [reps]
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 3L
lib <- Sys.getenv("VELMORAN_RLIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
Sys.setenv(VELMORAN_NUM_THREADS = "1")
suppressMessages(library(velmoran))
ns <- asNamespace("velmoran")
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                          value = TRUE)[1L]))),
                 "..", "fit", "effects_data.R"))
load_now <- function() sub(".*load average: ", "load ", trimws(system("uptime", intern = TRUE)))
widest <- ns$simd_path()
for (shape in list(c(2000L, 20L), c(40L, 1000L))) {
  d <- simulate_effects(3L, shape[1], shape[2])
  fit <- suppressWarnings(vm_glmm(y ~ x1 + x2 + (1 + x1 + x2 | g), data = d, points = 1))
  es <- ns$fit_engine_setup(fit)
  eng <- ns$make_engine(es$setup, es$arrays, "AGQ", 12L)
  for (path in unique(c("scalar", widest))) {
    ns$simd_path(path)
    eng$eval(fit$lib_par)
    t <- system.time(for (i in seq_len(reps)) eng$eval(fit$lib_par))[["elapsed"]] / reps
    cat(sprintf("K = %d x %d, %s: %.3f s an evaluation, %.2f ns per pair (%s)\n", shape[1],
                shape[2], path, t, t / (shape[1] * shape[2] * 12^3) * 1e9, load_now()))
  }
  ns$simd_path(widest)
}
