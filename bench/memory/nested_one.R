# One nested fit in a fresh process: the rise of the peak resident memory
# (VmHWM) over its level once the data are made, against the bytes of the
# data the fit reads, and the fit object's serialized size.
#   Rscript nested_one.R <velmoran|lme4|glmmTMB> <N> <within|across> [points]
# Logistic, pupils in classes of 25 in schools of 10 classes, one covariate:
# y ~ x + (1 | school/class); the same seed for every package. Classes are
# numbered 1..10 within each school, or across all schools (N / 25 ids).
args <- commandArgs(TRUE)
pkg <- args[1]
N <- as.numeric(args[2])
ids <- args[3]
points <- if (length(args) > 3L) as.integer(args[4]) else NULL
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "peak.R"))
load_package(pkg)
set.seed(1)
classes <- N / 25
schools <- classes / 10
d <- data.frame(x = rnorm(N), school = factor(rep(seq_len(schools), each = 250)),
                class = factor(if (ids == "across") rep(seq_len(classes), each = 25)
                               else rep(rep(seq_len(10), each = 25), schools)))
ci <- rep(seq_len(classes), each = 25)
d$y <- rbinom(N, 1, plogis(-0.3 + 0.5 * d$x + rnorm(schools, sd = 0.7)[as.integer(d$school)] +
                             rnorm(classes, sd = 0.4)[ci]))
rm(ci)
f <- y ~ x + (1 | school/class)
# The data a fit reads, at 8 bytes a value: the response, the design
# (intercept and x) and the two levels' group ids.
need <- 8 * 5 * N
invisible(gc())
before <- hwm()
t0 <- proc.time()[["elapsed"]]
fit <- switch(pkg,
  velmoran = vm_glmm(f, data = d, family = "binomial", points = points),
  lme4 = glmer(f, data = d, family = binomial),
  glmmTMB = glmmTMB(f, data = d, family = binomial))
elapsed <- proc.time()[["elapsed"]] - t0
after <- hwm()
fit_bytes <- length(serialize(fit, NULL))
cat(sprintf("%-8s %5.0e nested classes=%s points=%s need=%4.0f MB peak_rise=%6.0f MB (%5.1f B/obs, %4.2fx need) fit=%5.1f B/obs seconds=%6.1f load=%s\n",
            pkg, N, ids, if (is.null(points)) "default" else points, need / 2^20,
            (after - before) / 2^20, (after - before) / N, (after - before) / need,
            fit_bytes / N, elapsed, paste(round(utils::tail(scan("/proc/loadavg", quiet = TRUE,
                                                                  n = 3), 1), 1))))
