# Where a crossed fit's memory goes: Rscript memory_phases.R [rows]. The
# simulated set of big.R at `rows` rows (levels rows / 100 and rows / 1000);
# at the entry and exit of each stage of the fit, R's heap in use (after a
# collection) and the most it has held since the start, both per row. The
# session's fixed share (R, velmoran and Matrix loaded, about 110 MB) is in
# every figure: differences between two sizes give the share per row.
args <- commandArgs(TRUE)
n <- if (length(args)) as.numeric(args[1L]) else 3e5
lib <- Sys.getenv("VELMORAN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
Ka <- as.integer(n / 100)
Kb <- as.integer(n / 1000)
set.seed(20261225)
d <- data.frame(a = factor(sample.int(Ka, n, TRUE)), b = factor(sample.int(Kb, n, TRUE)),
                x = rnorm(n))
d$y <- rpois(n, exp(-0.5 + 0.3 * d$x + rnorm(Ka, 0, 0.5)[d$a] + rnorm(Kb, 0, 0.3)[d$b]))
loadNamespace("velmoran")
invisible(Matrix::Matrix(1))
report <- function(tag) {
  g <- gc()
  cat(sprintf("%-26s in use %7.1f B/row  most %7.1f B/row\n", tag,
              sum(g[, 2L]) * 2^20 / n, sum(g[, 6L]) * 2^20 / n))
}
ns <- asNamespace("velmoran")
stages <- c("joint_arrays", "crossed_problem", "curvature_scale", "crossed_effects",
            "crossed_gradient")
for (fn in stages)
  suppressMessages(trace(fn, tracer = substitute(report(paste("enter", F)), list(F = fn)),
                         exit = substitute(report(paste("exit", F)), list(F = fn)),
                         where = ns, print = FALSE))
suppressMessages(trace("nlminb", tracer = quote(report("enter nlminb")),
                       exit = quote(report("exit nlminb")), where = asNamespace("stats"),
                       print = FALSE))
invisible(gc(reset = TRUE))
report("start (data only)")
fit <- velmoran::vm_glmm(y ~ x + (1 | a) + (1 | b), data = d, family = "poisson")
report("after the fit")
cat(sprintf("fit object %.1f B/row\n", as.numeric(utils::object.size(fit)) / n))
