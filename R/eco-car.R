# car::Anova(): Wald chi-square tests of the fixed-effect terms, type II
# (each term after the others it is marginal to) or type III (each term
# after all others), computed by car itself on the fixed effects and their
# covariance, as it does for glmer fits.

#' Wald chi-square tests of the fixed-effect terms
#'
#' \code{car::Anova(fit)} for fits: a Wald chi-square test per term of the
#' fixed part, from the fixed effects and \code{vcov(fit)}, of type II
#' (default) or III, as car gives them for glmer fits.
#'
#' @param mod a fit from \code{\link{vm_glmm}}.
#' @param type \code{"II"} or \code{"III"} (or 2, 3).
#' @param test.statistic only \code{"Chisq"}: the Wald tests of a likelihood
#'   fit have no F form.
#' @param vcov. a covariance matrix of the fixed effects or a function of
#'   the fit giving one (e.g. \code{function(m) vcov(m, type = "robust")}).
#' @param singular.ok,... passed to car.
#' @return An \code{"anova"} table.
#' @name vm_fit-car
#' @exportS3Method car::Anova
Anova.vm_fit <- function(mod, type = c("II", "III", 2, 3), test.statistic = "Chisq",
                         vcov. = vcov(mod), singular.ok, ...) {
  if (!identical(test.statistic, "Chisq"))
    stop("velmoran: test.statistic is ", value_text(test.statistic), " but Anova() of a ",
         "fit gives Wald chi-square tests only (\"Chisq\")", call. = FALSE)
  if (is.function(vcov.)) vcov. <- vcov.(mod)
  w <- wald_model(mod)
  args <- list(w, type = type[1L], test.statistic = "Chisq", vcov. = vcov.)
  if (!missing(singular.ok)) args$singular.ok <- singular.ok
  out <- do.call(car::Anova, c(args, list(...)))
  # car's column order for glmer fits: the statistic, then its df
  out <- out[, c("Chisq", "Df", "Pr(>Chisq)"), drop = FALSE]
  attr(out, "heading") <- paste0("Analysis of Deviance Table (Type ", type[1L],
                                 " Wald chisquare tests)\n\nResponse: ",
                                 deparse1l(stats::formula(mod)[[2L]]))
  out
}

#' @exportS3Method car::Anova
Anova.vm_crossed <- Anova.vm_fit

# The fixed part of a fit as the plain model car's default method reads:
# coefficients, their covariance, the design with its term assignment, and
# the terms.
wald_model <- function(fit) {
  X <- stats::model.matrix(fit)
  tt <- stats::terms(fit)
  b <- fixef(fit)
  asg <- attr(X, "assign")
  if (is.null(asg) || length(asg) != ncol(X)) {
    full <- stats::model.matrix(tt, stats::model.frame(fit))
    asg <- attr(full, "assign")[match(colnames(X), colnames(full))]
  }
  attr(X, "assign") <- asg
  structure(list(coefficients = b, vcov = vcov(fit), X = X, terms = tt,
                 df.residual = stats::df.residual(fit), call = fit$call),
            class = "vm_wald")
}

#' @export
coef.vm_wald <- function(object, ...) object$coefficients
#' @export
vcov.vm_wald <- function(object, complete = TRUE, ...) object$vcov
#' @export
model.matrix.vm_wald <- function(object, ...) object$X
#' @export
terms.vm_wald <- function(x, ...) x$terms
#' @export
df.residual.vm_wald <- function(object, ...) object$df.residual
#' @export
formula.vm_wald <- function(x, ...) stats::formula(x$terms)
