# Nested random intercepts, pupils in classes in schools (binary): velmoran's
# nested quadrature at 9 nodes per level against the joint Laplace fits of
# glmer and glmmTMB, on the same data in the same run.  Run with
#   R_LIBS=.Rlib Rscript bench/nested.R [schools]
# and report `uptime` beside the times.
suppressPackageStartupMessages(library(velmoran))
args <- commandArgs(trailingOnly = TRUE)
S <- if (length(args)) as.integer(args[1]) else 1000L
C <- 10L
n <- 10L
set.seed(11)
d <- expand.grid(pupil = seq_len(n), class = seq_len(C), school = seq_len(S))
d$x <- rnorm(nrow(d))
d$y <- rbinom(nrow(d), 1, plogis(-0.3 + 0.6 * d$x + rnorm(S, sd = 0.8)[d$school] +
                                   rnorm(S * C, sd = 0.5)[(d$school - 1L) * C + d$class]))
d$school <- factor(d$school)
d$class <- factor(d$class)
f <- y ~ x + (1 | school/class)
cat("rows", nrow(d), "schools", S, "classes", S * C, "\n")
cat("uptime:", system("uptime", intern = TRUE), "\n")
time <- function(label, expr) {
  t <- system.time(v <- expr)[["elapsed"]]
  cat(sprintf("%-28s %8.2f s  log-likelihood %.6f\n", label, t, v))
}
for (threads in c("1", "")) {
  if (nzchar(threads)) Sys.setenv(VELMORAN_NUM_THREADS = threads) else
    Sys.unsetenv("VELMORAN_NUM_THREADS")
  time(paste0("velmoran 9 nodes, threads ", if (nzchar(threads)) threads else "all"),
       vm_glmm(f, data = d, family = "binomial", points = 9)$loglik)
}
if (requireNamespace("lme4", quietly = TRUE))
  time("glmer Laplace", as.numeric(logLik(lme4::glmer(f, data = d, family = binomial))))
if (requireNamespace("glmmTMB", quietly = TRUE))
  time("glmmTMB Laplace",
       as.numeric(logLik(glmmTMB::glmmTMB(f, data = d, family = stats::binomial))))
