# Nested grouping, binary responses: velmoran's nested quadrature at its
# default (tol = 1e-4: nodes per effect chosen per level) and at 9 nodes
# per effect against the joint Laplace fits of glmer and glmmTMB, on the
# same data in the same run, for three models:
#   intercepts  y ~ x + (1 | school/class)            pupils in classes in schools
#   slope       y ~ x + (1 + x | school) + (1 | school:class)
#   three       y ~ x + (1 | school/class/pupil)      occasions of pupils
# Run with
#   R_LIBS=.Rlib Rscript bench/nested.R [schools] [models]
# (models a comma-separated subset of the above); each time is the median of
# three runs (one for a single thread), `uptime` beside it.  The Laplace
# fits are less accurate than the adaptive ones on these small binary
# groups: each line gives its log-likelihood.  The
# default fit's line adds its counts (top level first), its estimated error
# and its distance from the maximum under 20 nodes per effect (16 for two
# effects), the value there plus the quadratic step on the fit's covariance.
suppressPackageStartupMessages(library(velmoran))
args <- commandArgs(trailingOnly = TRUE)
S <- if (length(args)) as.integer(args[1]) else 1000L
models <- if (length(args) > 1L) strsplit(args[2], ",")[[1]] else c("intercepts", "slope", "three")
set.seed(11)
two_levels <- function(S, C = 10L, n = 10L) {
  d <- expand.grid(pupil = seq_len(n), class = seq_len(C), school = seq_len(S))
  d$x <- rnorm(nrow(d))
  d$y <- rbinom(nrow(d), 1, plogis(-0.3 + (0.6 + rnorm(S, sd = 0.3)[d$school]) * d$x +
                                     rnorm(S, sd = 0.8)[d$school] +
                                     rnorm(S * C, sd = 0.5)[(d$school - 1L) * C + d$class]))
  d$school <- factor(d$school)
  d$class <- factor(d$class)
  d
}
three_levels <- function(S, C = 5L, P = 5L, O = 4L) {
  d <- expand.grid(occ = seq_len(O), pupil = seq_len(P), class = seq_len(C), school = seq_len(S))
  d$x <- rnorm(nrow(d))
  ci <- (d$school - 1L) * C + d$class
  pi <- (ci - 1L) * P + d$pupil
  d$y <- rbinom(nrow(d), 1, plogis(-0.3 + 0.6 * d$x + rnorm(S, sd = 0.8)[d$school] +
                                     rnorm(S * C, sd = 0.5)[ci] + rnorm(S * C * P, sd = 0.6)[pi]))
  d$school <- factor(d$school)
  d$class <- factor(d$class)
  d$pupil <- factor(d$pupil)
  d
}
cases <- list(
  intercepts = list(f = y ~ x + (1 | school/class), data = function() two_levels(S)),
  slope = list(f = y ~ x + (1 + x | school) + (1 | school:class), data = function() two_levels(S)),
  three = list(f = y ~ x + (1 | school/class/pupil), data = function() three_levels(S)))
# The median of `reps` runs (the machine is shared).
time <- function(label, expr, note = function(v) "", reps = 3L) {
  e <- substitute(expr)
  v <- NULL
  t <- stats::median(vapply(seq_len(reps), function(i)
    system.time(v <<- eval(e, parent.frame(3L)))[["elapsed"]], 0))
  cat(sprintf("  %-30s %8.2f s  log-likelihood %.6f   (load %s)%s\n", label, t,
              as.numeric(if (is.list(v)) v$loglik else v),
              sub(".*load average: ", "", system("uptime", intern = TRUE)), note(v)))
}
long_rule_maximum <- function(fit, f, d) {
  ns <- velmoran:::nested_structure(velmoran:::find_bars(f[[3L]]), d)
  lay <- velmoran:::nested_tree_layout(ns$ids)
  o <- lay$ord
  Z <- lapply(fit$Z, function(z) if (!is.null(z)) z[o, , drop = FALSE])
  q <- vapply(Z, function(z) if (is.null(z)) 1L else ncol(z), 1L)
  prob <- velmoran:::nested_problem("logit", fit$X[o, , drop = FALSE], as.integer(fit$y[o]),
                                    rep(1L, nrow(d)), NULL, lay, ifelse(q > 1L, 16L, 20L), Z)
  r <- velmoran:::nested_eval(prob, unname(fit$theta), fit$nested$anchor, adapt = TRUE)
  r$loglik + 0.5 * sum(r$gradient * (fit$vcov_theta %*% r$gradient)) + fit$const
}
for (m in models) {
  cs <- cases[[m]]
  d <- cs$data()
  cat(m, ": ", deparse(cs$f), ", rows ", nrow(d), ", schools ", S, "\n", sep = "")
  note <- function(fit) sprintf("\n    nodes per effect %s, estimated error %.1e, from the maximum %.1e",
                                paste(fit$points, collapse = "/"), sum(fit$integration$error),
                                fit$loglik - long_rule_maximum(fit, cs$f, d))
  for (threads in c("1", "")) {
    if (nzchar(threads)) Sys.setenv(VELMORAN_NUM_THREADS = threads) else
      Sys.unsetenv("VELMORAN_NUM_THREADS")
    time(paste0("velmoran tol 1e-4, threads ", if (nzchar(threads)) threads else "all"),
         vm_glmm(cs$f, data = d, family = "binomial"), if (!nzchar(threads)) note else function(v) "",
         reps = if (nzchar(threads)) 1L else 3L)
  }
  time("velmoran 9 nodes, threads all", vm_glmm(cs$f, data = d, family = "binomial", points = 9))
  if (requireNamespace("lme4", quietly = TRUE))
    time("glmer Laplace", as.numeric(logLik(lme4::glmer(cs$f, data = d, family = binomial))))
  if (requireNamespace("glmmTMB", quietly = TRUE))
    time("glmmTMB Laplace",
         as.numeric(logLik(glmmTMB::glmmTMB(cs$f, data = d, family = stats::binomial))))
}
