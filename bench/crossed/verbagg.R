# VerbAgg r2 ~ btype + mode + situ + (1 | id) + (1 | item): the time of
# one fit by velmoran (joint Laplace), glmer (Laplace, its defaults) and
# glmmTMB (Laplace), side by side in one process, the median of `reps`
# fits each. Rscript verbagg.R [reps]
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 5L
lib <- Sys.getenv("VELMORAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
data(VerbAgg, package = "lme4")
f <- r2 ~ btype + mode + situ + (1 | id) + (1 | item)
fits <- list(
  velmoran = function() velmoran::vm_glmm(f, data = VerbAgg, family = "binomial"),
  glmer = function() lme4::glmer(f, data = VerbAgg, family = binomial),
  glmmTMB = function() glmmTMB::glmmTMB(f, data = VerbAgg, family = binomial))
cat("load:", system("uptime", intern = TRUE), "\n")
for (nm in names(fits)) {
  m <- fits[[nm]]()  # warm: packages loaded, code compiled
  t <- vapply(seq_len(reps), function(i) system.time(fits[[nm]]())[["elapsed"]], 0)
  cat(sprintf("RESULT %-8s median %.2f s (min %.2f, max %.2f) logLik %.5f\n", nm, stats::median(t),
              min(t), max(t), as.numeric(logLik(m))))
}
cat("load:", system("uptime", intern = TRUE), "\n")
