# Fits every model of the package on public data sets (and one simulated
# set) and prints, per model, velmoran's estimates and standard errors next
# to those of the tool users already fit these models with, with both
# log-likelihoods and fit times.
#
# Usage: Rscript scripts/compare.R [library dir holding velmoran]
# (by default the project-local library .Rlib of scripts/install.sh)
#
# Notes on the log-likelihoods:
# * lme4's logLik with nAGQ > 1 is relative to the saturated model (it
#   leaves out sum of log f(y | mean = y)); the tables add that sum back so
#   that both columns hold the full log-likelihood.
# * Laplace fits (glmmTMB, and lme4 at nAGQ = 1) approximate the integral;
#   velmoran integrates it, so its maximum is usually a little higher.
# * Standard errors of standard deviations and correlations are by the delta
#   method for velmoran; lme4 reports none, glmmTMB none on this scale.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[1L] else {
  file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  root <- if (length(file_arg)) dirname(dirname(normalizePath(file_arg))) else getwd()
  file.path(root, ".Rlib")
}
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(velmoran)
  library(lme4)
  library(glmmTMB)
  library(MASS)
})

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- suppressWarnings(expr)
  list(value = value, time = proc.time()[["elapsed"]] - t0)
}

# Fixed effects, then the random-effect sds, correlation and family
# parameters as summary() tabulates them.
vm_table <- function(fit) {
  ex <- summary(fit)$extra
  est <- c(fixef(fit), stats::setNames(ex[["Estimate"]], rownames(ex)))
  se <- c(sqrt(diag(vcov(fit))), ex[["Std. Error"]])
  names(se) <- names(est)
  list(est = est, se = se)
}

show <- function(title, vm, ref, ref_name, ref_ll, note = NULL, truth = NULL) {
  cat("\n==", title, "==\n")
  if (!is.null(note)) cat(strwrap(note, prefix = "  "), sep = "\n")
  v <- vm_table(vm$value)
  rows <- names(v$est)
  tab <- data.frame(
    velmoran = unname(v$est), `SE` = unname(v$se),
    ref = unname(ref$est[rows]), `ref SE` = unname(ref$se[rows]),
    `diff / SE` = unname((v$est - ref$est[rows]) / v$se),
    check.names = FALSE, row.names = rows
  )
  names(tab)[3:4] <- c(ref_name, paste(ref_name, "SE"))
  if (!is.null(truth)) tab$truth <- truth
  print(format(tab, digits = 4), quote = FALSE)
  fs <- data.frame(velmoran = c(as.numeric(logLik(vm$value)), vm$time),
                   ref = c(ref_ll, ref$time), row.names = c("logLik", "fit time (s)"))
  names(fs)[2] <- ref_name
  print(format(fs, digits = 6), quote = FALSE)
}

lme4_ref <- function(m, time, sd_names) {
  vc <- VarCorr(m)[[1]]
  sds <- attr(vc, "stddev")
  est <- c(fixef(m), stats::setNames(sds, sd_names[seq_along(sds)]))
  if (length(sds) == 2L)
    est <- c(est, stats::setNames(attr(vc, "correlation")[1, 2], sd_names[3L]))
  se <- c(sqrt(diag(as.matrix(vcov(m)))), rep(NA, length(est) - length(fixef(m))))
  names(se) <- names(est)
  list(est = est, se = se, time = time)
}

## 1-2. cbpp: incidence of contagious bovine pleuropneumonia by herd
data(cbpp, package = "lme4")
f_cbpp <- cbind(incidence, size - incidence) ~ period + (1 | herd)
sat_cbpp <- with(cbpp, sum(dbinom(incidence, size, incidence / size, log = TRUE)))
for (link in c("logit", "probit")) {
  vm <- timed(vm_glmm(f_cbpp, data = cbpp, link = link))
  r <- timed(glmer(f_cbpp, data = cbpp, family = binomial(link), nAGQ = 25))
  show(paste0("binomial ", link, ", cbpp (adaptive, 10 nodes) vs lme4 glmer nAGQ = 25"), vm,
       lme4_ref(r$value, r$time, "sd_(Intercept)|herd"), "glmer",
       as.numeric(logLik(r$value)) + sat_cbpp)
}

## 3-4. epil: seizure counts of 59 epileptics in four periods
data(epil, package = "MASS")
f_epil <- y ~ lbase * trt + lage + V4 + (1 | subject)
sat_epil <- with(epil, sum(dpois(y, y, log = TRUE)))
vm <- timed(vm_glmm(f_epil, data = epil, family = "poisson"))
r <- timed(glmer(f_epil, data = epil, family = poisson, nAGQ = 25))
show("Poisson, epil (adaptive, 10 nodes) vs lme4 glmer nAGQ = 25", vm,
     lme4_ref(r$value, r$time, "sd_(Intercept)|subject"), "glmer",
     as.numeric(logLik(r$value)) + sat_epil)

vm <- timed(vm_glmm(f_epil, data = epil, family = "negbin"))
r <- timed(glmmTMB(f_epil, data = epil, family = nbinom2))
m <- r$value
tmb_fix <- fixef(m)$cond
tmb <- list(est = c(tmb_fix, `sd_(Intercept)|subject` = sqrt(VarCorr(m)$cond$subject[1]),
                    size = sigma(m)),
            se = c(sqrt(diag(vcov(m)$cond)), NA, NA), time = r$time)
names(tmb$se) <- names(tmb$est)
show("negative binomial, epil (adaptive, 10 nodes) vs glmmTMB nbinom2 (Laplace)", vm, tmb,
     "glmmTMB", as.numeric(logLik(m)))

## 5. sleepstudy: reaction time above 300 ms, random intercept and slope in days
data(sleepstudy, package = "lme4")
sleepstudy$slow <- as.integer(sleepstudy$Reaction > 300)
f_sleep <- slow ~ Days + (1 + Days | Subject)
vm <- timed(vm_glmm(f_sleep, data = sleepstudy))
r <- timed(glmer(f_sleep, data = sleepstudy, family = binomial))
show("two-effect logistic, sleepstudy (adaptive, 10^2 node pairs) vs lme4 glmer Laplace", vm,
     lme4_ref(r$value, r$time, c("sd_(Intercept)|Subject", "sd_Days|Subject",
                                 "cor_Days.(Intercept)|Subject")),
     "glmer", as.numeric(logLik(r$value)))

## 6. two-part model on simulated semicontinuous data
set.seed(2024)
K <- 200
n <- 8
g <- rep(seq_len(K), each = n)
x <- rnorm(K * n)
w <- rbinom(K * n, 1, 0.5)
z1 <- rnorm(K)
z2 <- 0.5 * z1 + sqrt(1 - 0.25) * rnorm(K)
pos <- rbinom(K * n, 1, plogis(-0.2 + 0.7 * x + 0.8 * z1[g]))
y <- ifelse(pos == 1, exp(1 + 0.4 * x - 0.3 * w + 0.6 * z2[g] + rnorm(K * n, sd = 0.5)), 0)
d <- data.frame(y, x, w, g = factor(g), occ = pos)
truth <- c(-0.2, 0.7, 1, 0.4, -0.3, 0.8, 0.5, 0.6, 0.5)
vm <- timed(vm_twopart(y ~ x + (1 | g), amount = ~ x + w, data = d))
r <- timed({
  a <- glmer(occ ~ x + (1 | g), data = d, family = binomial, nAGQ = 25)
  b <- lmer(log(y) ~ x + w + (1 | g), data = d[d$y > 0, ], REML = FALSE)
  list(a, b)
})
a <- r$value[[1]]
b <- r$value[[2]]
nm <- names(vm_table(vm$value)$est)
sep <- list(est = stats::setNames(c(fixef(a), fixef(b), attr(VarCorr(a)$g, "stddev"), 0,
                                    attr(VarCorr(b)$g, "stddev"), sigma(b)), nm),
            se = stats::setNames(c(sqrt(diag(as.matrix(vcov(a)))), sqrt(diag(as.matrix(vcov(b)))),
                                   NA, NA, NA, NA), nm),
            time = r$time)
show("two-part (occurrence logit, log-normal amount), simulated, K = 200 (adaptive, 10 nodes)",
     vm, sep, "separate", as.numeric(logLik(a)) + as.numeric(logLik(b)) -
       sum(log(d$y[d$y > 0])),
     note = paste("Reference: the two parts fitted separately by lme4 (occurrence: glmer",
                  "nAGQ = 25; log amounts: lmer ML), which fixes their correlation at 0;",
                  "its logLik is on the scale of y (Jacobian -sum(log y) added)."),
     truth = truth)
cat("\nvelmoran's fits: nlminb on the unconstrained scale, observed-information ",
    "standard errors.\n", sep = "")
