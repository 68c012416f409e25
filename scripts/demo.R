# Demo for users: velmoran's fits of lme4's and MASS's data next to glmer's
# fits of the same models, then what the packages lme4 users pair with
# their fits give on a velmoran fit. Run from the repository root after
# scripts/install.sh (make main does both).

options(width = 110, digits = 5)
root <- normalizePath(".")
.libPaths(c(file.path(root, ".Rlib"), .libPaths()))
suppressPackageStartupMessages({
  library(velmoran)
  library(lme4)
  library(MASS)
})

# lme4's logLik at nAGQ > 1 leaves out sum(log f(y | mean = y)); this adds
# it back, so that both columns hold the full log-likelihood.
saturated <- function(family, y, n = NULL) {
  if (family == "binomial") sum(dbinom(y, n, y / n, log = TRUE)) else sum(dpois(y, y, log = TRUE))
}

side_by_side <- function(title, vm, gm, sat = 0) {
  cat("\n==== ", title, " ====\n", sep = "")
  print(summary(vm))
  sd_vm <- unlist(lapply(VarCorr(vm), function(s) attr(s, "stddev")))
  sd_gm <- unlist(lapply(lme4::VarCorr(gm), function(s) attr(s, "stddev")))
  tab <- data.frame(
    velmoran = c(fixef(vm), sd_vm, logLik = as.numeric(logLik(vm))),
    glmer = c(lme4::fixef(gm), sd_gm, logLik = as.numeric(logLik(gm)) + sat),
    check.names = FALSE)
  rownames(tab) <- c(names(fixef(vm)), paste0("sd ", names(sd_vm)), "logLik")
  tab$difference <- tab$velmoran - tab$glmer
  se <- c(sqrt(diag(vcov(vm))), rep(NA, length(sd_vm) + 1L))
  tab$`in SE` <- tab$difference / se
  cat("\nNext to glmer (", if (gm@devcomp$dims[["nAGQ"]] > 1L)
        paste0("nAGQ = ", gm@devcomp$dims[["nAGQ"]]) else "Laplace", "):\n", sep = "")
  print(tab)
}

# ---- Logistic: cbpp, incidence out of herd size ---------------------------
f_cbpp <- cbind(incidence, size - incidence) ~ period + (1 | herd)
vm <- vm_glmm(f_cbpp, data = cbpp, family = "binomial")
gm <- glmer(f_cbpp, data = cbpp, family = binomial, nAGQ = 25)
side_by_side("cbpp: logistic, random intercept", vm, gm,
             saturated("binomial", cbpp$incidence, cbpp$size))

# ---- Counts: MASS's epil, seizures by subject ------------------------------
f_epil <- y ~ lbase * trt + lage + V4 + (1 | subject)
vm_e <- vm_glmm(f_epil, data = epil, family = "poisson")
gm_e <- glmer(f_epil, data = epil, family = poisson, nAGQ = 25)
side_by_side("epil: Poisson, random intercept", vm_e, gm_e, saturated("poisson", epil$y))

# ---- Two effects: binary sleepstudy, intercept and slope by subject --------
sleep <- transform(sleepstudy, slow = as.integer(Reaction > 300), days = Days / 10)
f_sleep <- slow ~ days + (1 + days | Subject)
vm_s <- vm_glmm(f_sleep, data = sleep)
gm_s <- glmer(f_sleep, data = sleep, family = binomial)
side_by_side("binary sleepstudy: correlated intercept and slope (glmer: Laplace only)",
             vm_s, gm_s)

# ---- The packages lme4 users reach for -------------------------------------
have <- function(p) requireNamespace(p, quietly = TRUE)
cat("\n==== Ecosystem methods on the cbpp fit ====\n")
if (have("broom.mixed")) print(broom.mixed::tidy(vm, conf.int = TRUE))
if (have("emmeans")) print(emmeans::emmeans(vm, ~ period, type = "response"))
if (have("performance")) {
  print(performance::icc(vm))
  print(performance::r2(vm))
}
if (have("car")) print(car::Anova(vm))
if (have("sandwich")) {
  cat("\nCluster-robust standard errors (herds as clusters):\n")
  print(sqrt(diag(vcov(vm, type = "robust"))))
}
