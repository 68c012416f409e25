# Where the time of a crossed Laplace fit goes: the R profiler over
# `reps` VerbAgg fits (r2 ~ btype + mode + situ + (1 | id) + (1 | item)),
# the share of the penalised Newton loop (crossed_mode) and, inside it, of
# CHOLMOD's refactorisation and solves, of the family terms (native) and of
# the R arithmetic around them; beside them the gradient (the sparse
# inverse subset). Rscript newton_share.R [reps]
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 5L
lib <- Sys.getenv("VELMORAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
data(VerbAgg, package = "lme4")
f <- r2 ~ btype + mode + situ + (1 | id) + (1 | item)
invisible(velmoran::vm_glmm(f, data = VerbAgg, family = "binomial"))  # warm
cat("load:", system("uptime", intern = TRUE), "\n")
out <- tempfile()
Rprof(out, interval = 0.002)
t <- system.time(for (i in seq_len(reps)) velmoran::vm_glmm(f, data = VerbAgg, family = "binomial"))
Rprof(NULL)
tot <- summaryRprof(out)$by.total
share <- function(fn) {
  k <- grep(paste0("^\"(velmoran:::)?", fn, "\"$"), rownames(tot))
  if (length(k)) max(tot$total.pct[k]) else 0
}
fns <- c("crossed_mode", "refactor", "Matrix::solve", "solve", "family_terms_at", "value",
         "crossed_gradient", "fill_A")
cat(sprintf("RESULT %d fits in %.2f s\n", reps, t[["elapsed"]]))
for (fn in fns)
  cat(sprintf("RESULT %-18s %5.1f %% of the time (self and callees)\n", fn, share(fn)))
cat("load:", system("uptime", intern = TRUE), "\n")
