# Prints the parameter constants of the accuracy data sets of
# tests/testthat/helper-reference.R: glmmTMB's Laplace estimates mapped to the
# library's parameter vector, rounded to 5 decimals (any point near the
# optimum serves; the tests evaluate there and never refit).
#
# Usage: Rscript bench/agq/constants.R   (from the repository root)

suppressPackageStartupMessages(library(glmmTMB))
source("tests/testthat/helper-reference.R")

lib_par <- function(d, fit) {
  beta <- unname(fixef(fit)$cond)
  S <- VarCorr(fit)$cond[[1]]
  re <- if (d$dims == 1L) sqrt(S[1, 1]) else {
    R <- t(chol(S[1:2, 1:2]))
    c(R[1, 1], R[2, 1], R[2, 2])
  }
  out <- c(beta, re)
  if (d$model == "negbin") out <- c(out, log(sigma(fit)))
  round(out, 5)
}

fit_set <- function(d) {
  fam <- switch(d$model, logit = binomial(), probit = binomial(link = "probit"),
                poisson = poisson(), negbin = nbinom2())
  df <- data.frame(y = d$y, d$X[, -1, drop = FALSE], g = factor(rep(seq_along(d$csize), d$csize)))
  xs <- names(df)[seq_len(ncol(d$X) - 1) + 1]
  re <- if (d$dims == 1L) "(1 | g)" else "(1 + x | g)"
  if (d$dims == 2L) names(df)[2] <- xs[1] <- "x"
  rhs <- paste(c(xs, re), collapse = " + ")
  if (!is.null(d$offset)) { df$off <- d$offset; rhs <- paste(rhs, "+ offset(off)") }
  if (d$model %in% c("logit", "probit")) {
    df$f <- d$trials - d$y
    form <- as.formula(paste("cbind(y, f) ~", rhs))
  } else form <- as.formula(paste("y ~", rhs))
  fit <- glmmTMB(form, data = df, family = fam)
  cat(sprintf("%-30s c(%s)\n", d$name, paste(format(lib_par(d, fit), nsmall = 5), collapse = ", ")))
}

sets <- c(list(cbpp_set("logit"), cbpp_set("probit"), epil_set("poisson"), epil_set("negbin")),
          lapply(c(0.3, 1, 3), sim_binary_set), list(sim_large_count_set()),
          lapply(c("logit", "probit", "poisson", "negbin"), sim_two_effect_set))
for (d in sets) fit_set(d)
