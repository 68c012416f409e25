# One fit of a simulated crossed Poisson set: Rscript big.R <engine> [rows]
# [levels of a] [levels of b]; engine velmoran, glmer or glmmTMB. Prints
# one line: engine, rows, levels, seconds, log-likelihood, estimates. Run
# under /usr/bin/time -v for the peak memory (run_big.sh).
args <- commandArgs(TRUE)
engine <- args[1L]
n <- if (length(args) > 1L) as.numeric(args[2L]) else 1e6
Ka <- if (length(args) > 2L) as.integer(args[3L]) else 10000L
Kb <- if (length(args) > 3L) as.integer(args[4L]) else 1000L
lib <- Sys.getenv("VELMORAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
set.seed(20261225)
d <- data.frame(a = factor(sample.int(Ka, n, TRUE)), b = factor(sample.int(Kb, n, TRUE)),
                x = rnorm(n))
d$y <- rpois(n, exp(-0.5 + 0.3 * d$x + rnorm(Ka, 0, 0.5)[d$a] + rnorm(Kb, 0, 0.3)[d$b]))
f <- y ~ x + (1 | a) + (1 | b)
# resident memory before the fit (the data and the loaded packages), so that
# the fit's own share is the peak less this
if (engine == "glmer") loadNamespace("lme4")
if (engine == "glmmTMB") loadNamespace("glmmTMB")
if (engine == "velmoran") loadNamespace("Matrix")
status <- readLines("/proc/self/status")
cat("BEFORE", grep("^Vm(RSS|HWM)", status, value = TRUE), "\n")
t0 <- proc.time()[["elapsed"]]
fit <- switch(engine,
  velmoran = velmoran::vm_glmm(f, data = d, family = "poisson"),
  glmer = lme4::glmer(f, data = d, family = poisson),
  glmmTMB = glmmTMB::glmmTMB(f, data = d, family = poisson))
el <- proc.time()[["elapsed"]] - t0
ll <- as.numeric(logLik(fit))
fe <- switch(engine, glmmTMB = glmmTMB::fixef(fit)$cond, glmer = lme4::fixef(fit),
             velmoran = velmoran::fixef(fit))
cat(sprintf("RESULT %s rows=%d levels=%dx%d seconds=%.1f loglik=%.4f beta=%s\n", engine, n, Ka, Kb,
            el, ll, paste(sprintf("%.5f", fe), collapse = ",")))
