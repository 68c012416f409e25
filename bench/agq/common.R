# Shared by the scripts of bench/agq: loads velmoran from $VELMORAN_RLIB (else
# .Rlib at the repository root), the internal .Call interface and the data
# builders and references of tests/testthat/helper-reference.R. Run the
# scripts from the repository root.

rlib <- Sys.getenv("VELMORAN_RLIB", ".Rlib")
suppressPackageStartupMessages(library(velmoran, lib.loc = rlib))
for (f in c("vm_problem", "vm_evaluate", "vm_reset"))
  assign(f, getFromNamespace(f, "velmoran"))
source("tests/testthat/helper-reference.R")

cores <- parallel::detectCores(logical = TRUE)
eight <- min(8L, cores)

# Median time of one call f(i), i = 1, 2, ..., after one warm-up call: the
# calls run in batches of at least 0.1 s (the clock ticks in milliseconds),
# at least `reps` batches and `min_time` seconds in all.
time_median <- function(f, reps = 7L, min_time = 1) {
  f(0L)
  i <- 0L
  per_call <- numeric(0)
  while (length(per_call) < reps || sum(per_call * batch) < min_time) {
    t0 <- proc.time()[["elapsed"]]
    batch <- 0L
    repeat {
      i <- i + 1L
      batch <- batch + 1L
      f(i)
      el <- proc.time()[["elapsed"]] - t0
      if (el >= 0.1) break
    }
    per_call <- c(per_call, el / batch)
    if (length(per_call) >= 200L) break
  }
  median(per_call)
}

# Runs expr with VELMORAN_NUM_THREADS = n (NA: unset, all cores).
with_threads <- function(n, expr) {
  old <- Sys.getenv("VELMORAN_NUM_THREADS", NA)
  if (is.na(n)) Sys.unsetenv("VELMORAN_NUM_THREADS")
  else Sys.setenv(VELMORAN_NUM_THREADS = as.character(n))
  on.exit(if (is.na(old)) Sys.unsetenv("VELMORAN_NUM_THREADS")
          else Sys.setenv(VELMORAN_NUM_THREADS = old))
  force(expr)
}

# Alternates between par and a point 1% away, so that a warm start is that
# of an optimiser's step, not of a repeated point.
near <- function(par, i) if (i %% 2L == 0L) par else par * 1.01

machine_line <- function() {
  cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                  error = function(e) "unknown cpu")
  sprintf("%s UTC, %d cores (%s), load average %s at the start",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), cores, cpu,
          paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "))
}

fmt_e <- function(x) ifelse(is.na(x), "", formatC(x, format = "e", digits = 1))
fmt_f <- function(x, d = 2) ifelse(is.na(x), "", formatC(x, format = "f", digits = d))
