# Full fits at the defaults against lme4 and glmmTMB:
#   1. K = 2000 clusters of 50 binary responses, (1 | g): vm_glmm() on all
#      cores against glmer at nAGQ = 25 and glmmTMB (Laplace);
#   2. lme4's VerbAgg, r2 ~ mode + (1 + mode | id): vm_glmm() (its default
#      adaptive pairs) against glmer's Laplace fit.
# Each fit's log-likelihood is compared with the reference at that fit's own
# estimate: per-cluster integrate() (1-D), nested integrate() (VerbAgg).
#
# Usage: Rscript bench/agq/fit_speed.R [OUTDIR]   (default bench/agq/results)
# Writes OUTDIR/fit_speed.{md,csv}. Takes a few minutes (glmer at nAGQ = 25
# and the nested reference of VerbAgg's 316 clusters take most of it).

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[[1]] else "bench/agq/results"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
source("bench/agq/common.R")
suppressPackageStartupMessages({
  library(lme4)
  library(glmmTMB)
})
Sys.unsetenv("VELMORAN_NUM_THREADS")

# Median elapsed seconds of `reps` runs of expr, and the last value.
timed <- function(expr_fun, reps) {
  t <- numeric(reps)
  for (r in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    val <- expr_fun()
    t[r] <- proc.time()[["elapsed"]] - t0
  }
  list(seconds = median(t), value = val)
}

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(...)

# ---- 1. K = 2000 x 50 binary
d <- sim_binary_set(1)
df <- data.frame(y = d$y, x1 = d$X[, 2], x2 = d$X[, 3], g = factor(rep(seq_along(d$csize), d$csize)))
form <- y ~ x1 + x2 + (1 | g)
ref_at <- function(par) sum(reference_loglik(d, par))

vm <- timed(function() vm_glmm(form, data = df, family = "binomial"), 3L)
add(data = "binary 2000 x 50",
    method = sprintf("velmoran vm_glmm, defaults (%d nodes), %d cores", vm$value$points, cores),
    seconds = vm$seconds, loglik = as.numeric(logLik(vm$value)),
    reference = ref_at(vm$value$lib_par))
g25 <- timed(function() glmer(form, data = df, family = binomial, nAGQ = 25), 1L)
add(data = "binary 2000 x 50", method = "lme4 glmer, nAGQ = 25", seconds = g25$seconds,
    loglik = as.numeric(logLik(g25$value)),
    reference = ref_at(c(fixef(g25$value), getME(g25$value, "theta"))))
tmb <- timed(function() glmmTMB(form, data = df, family = binomial), 1L)
add(data = "binary 2000 x 50", method = "glmmTMB (Laplace)", seconds = tmb$seconds,
    loglik = as.numeric(logLik(tmb$value)),
    reference = ref_at(c(fixef(tmb$value)$cond, sqrt(VarCorr(tmb$value)$cond$g[1, 1]))))
cat("binary set done\n")

# ---- 2. VerbAgg (1 + mode | id)
data(VerbAgg, package = "lme4")
va <- VerbAgg[order(VerbAgg$id, seq_len(nrow(VerbAgg))), ]
vd <- list(model = "logit", dims = 2L, csize = as.integer(table(va$id)),
           X = model.matrix(~mode, va), Z = model.matrix(~mode, va),
           y = as.integer(va$r2 == "Y"), trials = rep(1L, nrow(va)))
vform <- r2 ~ mode + (1 + mode | id)
vref_at <- function(par) sum(reference_2d(vd, par, method = "integrate"))
vvm <- timed(function() vm_glmm(vform, data = VerbAgg, family = "binomial"), 3L)
add(data = "VerbAgg (1 + mode | id)",
    method = sprintf("velmoran vm_glmm, defaults (%d x %d pairs), %d cores", vvm$value$points,
                     vvm$value$points, cores),
    seconds = vvm$seconds, loglik = as.numeric(logLik(vvm$value)),
    reference = vref_at(vvm$value$lib_par))
vlap <- timed(function() glmer(vform, data = VerbAgg, family = binomial), 1L)
add(data = "VerbAgg (1 + mode | id)", method = "lme4 glmer, Laplace", seconds = vlap$seconds,
    loglik = as.numeric(logLik(vlap$value)),
    reference = vref_at(c(fixef(vlap$value), getME(vlap$value, "theta"))))

tab <- do.call(rbind, rows)
tab$error <- tab$loglik - tab$reference
write.csv(tab, file.path(out_dir, "fit_speed.csv"), row.names = FALSE)
sp <- function(data, pat) {
  x <- tab[tab$data == data, ]
  x$seconds[grepl(pat, x$method)] / x$seconds[grepl("velmoran", x$method)]
}
md <- c(sprintf("Run of %s. Fits at each program's defaults apart from the stated rule; the reference is evaluated at each fit's own estimate.", machine_line()),
        "",
        "| data | method | seconds per fit | log-likelihood | reference at its estimate | error |",
        "|---|---|---:|---:|---:|---:|",
        sprintf("| %s | %s | %.2f | %.4f | %.4f | %s |", gsub("|", "\\|", tab$data, fixed = TRUE),
                tab$method, tab$seconds,
                tab$loglik, tab$reference, fmt_e(tab$error)),
        "",
        "| comparison | measured | goal |",
        "|---|---:|---:|",
        sprintf("| glmer nAGQ = 25 / velmoran, binary 2000 x 50 | %.1f | 30 |", sp("binary 2000 x 50", "nAGQ")),
        sprintf("| glmmTMB / velmoran, binary 2000 x 50 | %.1f | 10 |", sp("binary 2000 x 50", "glmmTMB")),
        sprintf("| glmer Laplace / velmoran, VerbAgg | %.1f | > 1 |", sp("VerbAgg (1 + mode | id)", "Laplace")),
        sprintf("| VerbAgg: glmer Laplace error - velmoran error (units of log-likelihood) | %.2f | about 5 |",
                abs(tab$error[tab$method == "lme4 glmer, Laplace"]) -
                  abs(tab$error[tab$data != "binary 2000 x 50" & grepl("velmoran", tab$method)])))
writeLines(md, file.path(out_dir, "fit_speed.md"))
writeLines(md)
