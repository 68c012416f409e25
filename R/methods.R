# Accessors, print and summary for fitted models.

#' Methods for fitted velmoran models
#'
#' The extractors of a fit from \code{\link{vm_glmm}} or
#' \code{\link{vm_twopart}}, with the names and meanings of lme4's methods
#' for \code{glmer} fits.
#'
#' \code{fixef} gives the fixed effects (for the two-part model those of the
#' occurrence part, prefixed \code{occurrence:}, then those of the amount
#' part, prefixed \code{amount:}). \code{vcov} gives their covariance matrix,
#' or with \code{full = TRUE} that of all optimiser parameters \code{theta}.
#'
#' \code{logLik} includes every constant of the response distribution
#' (binomial coefficients, \code{lgamma(y + 1)}, normal constants and the
#' log-Jacobian of the amount scale), so it compares directly with other
#' fitting programs; its \code{df} counts the free parameters.
#' \code{deviance} is \code{-2 * logLik} (not a sum of squared deviance
#' residuals), \code{df.residual} the number of observations less that of
#' the free parameters, \code{nobs} the number of rows used.
#' \code{sigma} has glmmTMB's meaning: the residual standard deviation
#' (Gaussian, and the amounts of the two-part model), the coefficient of
#' variation (Gamma), the precision (beta), the size (negative binomial,
#' where lme4's \code{glmer.nb} reports 1) and alpha (NB1); 1 for the
#' binomial and Poisson families.
#'
#' \code{family} gives a \code{"family"} object: \code{binomial} with the
#' fit's link, \code{poisson}, or for the negative binomial one whose
#' variance is \eqn{\mu + \mu^2/\theta} at the estimated size \eqn{\theta}
#' (with \code{family = "Negative Binomial(<size>)"}); for the two-part
#' model \code{part} selects the occurrence part (logistic binomial) or the
#' amount part (gaussian on the fit's scale).
#'
#' \code{formula} gives the caller's model formula, response and random-effect
#' term included, so that \code{update(fit, . ~ . - x)} refits a changed
#' model; \code{model.frame} the model frame (the caller's rows after the
#' handling of missing values) and \code{model.matrix} the fixed-effects
#' design (for the two-part model of the part chosen by \code{part}).
#'
#' Arguments that a method does not take stop with an error naming them.
#'
#' @param object,x,formula a fit from \code{\link{vm_glmm}} or
#'   \code{\link{vm_twopart}}.
#' @param full for \code{vcov}: all optimiser parameters instead of the
#'   fixed effects.
#' @param type for \code{vcov}: \code{"model"}, the inverse of the observed
#'   information, or \code{"robust"}, the cluster-robust sandwich over the
#'   groups (see \code{\link{vm_fit-sandwich}}).
#' @param complete for \code{vcov}: accepted as in \code{stats::vcov}; a
#'   fit has no aliased coefficients left (they are dropped), so it changes
#'   nothing.
#' @param use.fallback for \code{nobs}: accepted as in the generic; the
#'   number of rows is always known.
#' @param part for the two-part model: \code{"occurrence"} or \code{"amount"}.
#' @param type for \code{model.matrix}: only \code{"fixed"}, the
#'   fixed-effects design.
#' @param digits significant digits to print.
#' @param correlation for \code{summary}: print the correlations of the
#'   fixed-effect estimates.
#' @param ... not used: any argument given here stops with an error naming it.
#' @seealso \code{\link{ranef.vm_fit}}, \code{\link{VarCorr.vm_fit}},
#'   \code{\link{coef.vm_fit}}, \code{\link{anova.vm_fit}},
#'   \code{\link{confint.vm_fit}}, \code{\link{residuals.vm_fit}},
#'   \code{\link{predict.vm_fit}}, \code{\link{simulate.vm_fit}}.
#' @name vm_fit-methods
#' @importFrom stats anova confint deviance df.residual family formula
#'   model.frame model.matrix profile residuals sigma simulate
NULL

# An error for every argument in `...` of a method that takes none: each
# is named in the message (an unnamed one by its expression), so that a
# misspelt or unsupported argument is never silently dropped.
check_dots <- function(method, ...) {
  if (...length() == 0L) return(invisible(NULL))
  dots <- match.call(expand.dots = FALSE)$...
  nm <- names(dots)
  if (is.null(nm)) nm <- character(length(dots))
  lab <- ifelse(nzchar(nm), paste0("`", nm, "`"),
                paste0("an unnamed argument (", vapply(dots, deparse1l, ""), ")"))
  stop("velmoran: ", method, "() does not take ",
       if (length(lab) == 1L) "the argument " else "the arguments ",
       paste(lab, collapse = ", "), call. = FALSE)
}

# A value for an error message: a string in quotes, anything else as
# format_value() shows it.
value_text <- function(x) {
  if (is.character(x) && length(x) == 1L) paste0("\"", x, "\"") else format_value(x)
}

# `part` of a two-part fit; any other fit takes no part.
check_part <- function(object, part, missing_part) {
  parts <- fit_fam(object)$parts
  if (is.null(parts)) {
    if (!missing_part)
      stop("velmoran: part applies only to two-part fits; this fit is a ",
           object$kind, " model", call. = FALSE)
    return("occurrence")
  }
  if (!is.character(part) || !(part[1L] %in% parts))
    stop("velmoran: part is ", value_text(part), " but must be ",
         paste0("\"", parts, "\"", collapse = " or "), call. = FALSE)
  part[1L]
}

#' @importFrom nlme fixef
#' @export
nlme::fixef

#' @rdname vm_fit-methods
#' @export
fixef.vm_fit <- function(object, ...) {
  check_dots("fixef", ...)
  object$theta[object$fixef_idx]
}

#' @rdname vm_fit-methods
#' @export
vcov.vm_fit <- function(object, full = FALSE, type = c("model", "robust"), complete = TRUE,
                        ...) {
  check_dots("vcov", ...)
  # complete: the fit drops aliased columns, so there is no NA row to keep or drop
  if (!is.logical(complete) || length(complete) != 1L)
    stop("velmoran: complete is ", value_text(complete), " but must be TRUE or FALSE",
         call. = FALSE)
  if (!is.character(type) || !(type[1L] %in% c("model", "robust")))
    stop("velmoran: type is ", value_text(type), " but must be \"model\" or \"robust\"",
         call. = FALSE)
  if (type[1L] == "robust") return(robust_vcov(object, full = isTRUE(full)))
  if (isTRUE(full)) return(object$vcov_theta)
  i <- object$fixef_idx
  object$vcov_theta[i, i, drop = FALSE]
}

n_free <- function(fit) length(fit$theta)

#' @rdname vm_fit-methods
#' @export
logLik.vm_fit <- function(object, ...) {
  check_dots("logLik", ...)
  structure(object$loglik, df = n_free(object), nobs = object$nobs, class = "logLik")
}

#' @rdname vm_fit-methods
#' @export
nobs.vm_fit <- function(object, use.fallback = FALSE, ...) {
  check_dots("nobs", ...)
  object$nobs
}

#' @rdname vm_fit-methods
#' @export
deviance.vm_fit <- function(object, ...) {
  check_dots("deviance", ...)
  -2 * object$loglik
}

#' @rdname vm_fit-methods
#' @export
df.residual.vm_fit <- function(object, ...) {
  check_dots("df.residual", ...)
  object$nobs - n_free(object)
}

#' @rdname vm_fit-methods
#' @export
sigma.vm_fit <- function(object, ...) {
  check_dots("sigma", ...)
  fit_sigma(object)
}

# The residual sd of a fit: the family's own sigma() of its extra
# parameters where it has one (glmmTMB's meaning: the residual sd, the
# Gamma's coefficient of variation, the beta precision, the NB size, the
# NB1 alpha),
# else its extra parameter "sigma", else 1, as in lme4.
fit_sigma <- function(fit) {
  fam <- fit_fam(fit)
  if (!is.null(fam$sigma)) return(fam$sigma(fit_extra(fit)))
  s <- fit$varcorr$sigma
  if (is.null(s)) 1 else s
}

# The "family" object of a (glmm) fit, or of one part of a two-part fit.
fit_family <- function(fit, part = "occurrence") {
  fam <- fit_fam(fit)
  extra <- fit_extra(fit)
  if (is.null(fam$parts)) fam$glm_family(extra) else fam$glm_family(extra, part)
}

#' @rdname vm_fit-methods
#' @export
family.vm_fit <- function(object, part = c("occurrence", "amount"), ...) {
  check_dots("family", ...)
  fit_family(object, check_part(object, part, missing(part)))
}

#' @rdname vm_fit-methods
#' @export
formula.vm_fit <- function(x, ...) {
  check_dots("formula", ...)
  x$formula
}

#' @rdname vm_fit-methods
#' @export
model.frame.vm_fit <- function(formula, ...) {
  check_dots("model.frame", ...)
  formula$frame
}

#' @rdname vm_fit-methods
#' @export
model.matrix.vm_fit <- function(object, type = "fixed", part = c("occurrence", "amount"), ...) {
  check_dots("model.matrix", ...)
  if (!identical(type, "fixed"))
    stop("velmoran: type is ", value_text(type), " but model.matrix() gives only the ",
         "fixed-effects design, type = \"fixed\"", call. = FALSE)
  part <- check_part(object, part, missing(part))
  if (part == "amount") object$X2 else fit_X(object)
}

fixed_table <- function(fit) {
  est <- fixef(fit)
  se <- sqrt(diag(vcov(fit)))
  z <- est / se
  cbind(Estimate = est, `Std. Error` = se, `z value` = z,
        `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
}

# The estimates of the random part and the family parameter on their
# natural scale (sds, correlation, size, residual sd), with standard errors
# by the delta method from those on the profiling scale.
extra_table <- function(fit) {
  ns <- natural_scale(fit)
  w <- wald_phi(fit, ns)
  k <- ns$random
  est <- ns$natural(w$phi)[k]
  se <- w$se[k] * abs(ns$dnatural(w$phi)[k])
  data.frame(Estimate = est, `Std. Error` = se, row.names = ns$names[k],
             check.names = FALSE)
}

rule_text <- function(x) {
  if (inherits(x$points, "vm_rungs")) return(tolerance_text(x))
  two <- x$engine_setup$setup$dims == 2L
  switch(x$rule,
         AGQ = agq_rule_text(if (x$kind == "twopart") 1L else x$dims, x$points),
         GH = if (two) paste0("Gauss-Legendre, ", x$points, "^2 node pairs")
              else paste0("Gauss-Legendre, ", x$points, " nodes"),
         QMC = paste0("randomized QMC, ", x$points, " points per cluster"))
}

describe_model <- function(x) {
  fam <- paste0(fit_fam(x)$describe, if (!is.null(x$scale)) paste0(" on the ", x$scale, " scale"))
  data <- x$call$data
  c(paste0("Random-effects model fit by maximum likelihood: ", fam),
    paste0(" Integration: ", rule_text(x)),
    paste0(" Formula: ", deparse1l(x$formula)),
    if (!is.null(x$amount)) paste0("  Amount: ", deparse1l(x$amount)),
    if (!is.null(data)) paste0("    Data: ", deparse1l(data)))
}

fit_stats <- function(x) {
  c(AIC = stats::AIC(x), BIC = stats::BIC(x), logLik = x$loglik,
    deviance = -2 * x$loglik, df.resid = x$nobs - n_free(x))
}

# The lines after the tables: the family parameter, singularity, the
# optimiser's verdict and the accuracy check.
fit_notes <- function(x, digits) {
  c(fit_fam(x)$notes(x$varcorr, digits),
    if (isTRUE(x$singular))
      paste0("boundary (singular) fit: ",
             paste(x$boundary, collapse = ", "),
             " at the boundary (a standard deviation of 0 or a correlation of +-1)"),
    if (!isTRUE(x$converged)) paste0("WARNING: the fit did not converge: ", x$message),
    if (!is.null(x$accuracy) && is.finite(x$accuracy$diff) && abs(x$accuracy$diff) > 1e-3)
      paste0("WARNING: the log-likelihood changes by ", format(x$accuracy$diff, digits = 3),
             " with ", x$accuracy$points_2x, " points: integration not accurate"))
}

#' @rdname vm_fit-methods
#' @export
print.vm_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print", ...)
  cat(describe_model(x), sep = "\n")
  print(fit_stats(x)[c("AIC", "BIC", "logLik", "deviance", "df.resid")], digits = digits)
  cat("Random effects:\n")
  print(VarCorr(x), digits = digits)
  cat("Number of obs: ", x$nobs, ", groups: ", x$group_name, ", ", x$ngroups, "\n", sep = "")
  if (is_ordinal(x)) {
    cat("Thresholds:\n")
    print(fit_thresholds(x), digits = digits)
  }
  cat("Fixed effects:\n")
  print(fixef(x), digits = digits)
  notes <- fit_notes(x, digits)
  if (length(notes)) cat(notes, sep = "\n")
  invisible(x)
}

#' @rdname vm_fit-methods
#' @export
summary.vm_fit <- function(object, correlation = FALSE, ...) {
  check_dots("summary", ...)
  # a fit whose data stay on a cluster's workers has no residuals here
  res <- if (is.null(object$remote) && !is_ordinal(object)) residuals(object, type = "pearson")
         else numeric(0)
  structure(list(description = describe_model(object), stats = fit_stats(object),
                 residuals = res[is.finite(res)],
                 varcorr = VarCorr(object), extra = extra_table(object),
                 fixed = fixed_table(object), vcov = vcov(object),
                 thresholds = if (is_ordinal(object)) threshold_table(object),
                 correlation = isTRUE(correlation), kind = object$kind,
                 parts = fit_fam(object)$parts,
                 nobs = object$nobs, ngroups = object$ngroups,
                 group_name = object$group_name, notes = fit_notes(object, 4L),
                 time = object$time, optimizer = object$optimizer,
                 iterations = object$iterations, converged = object$converged,
                 singular = isTRUE(object$singular)),
            class = "summary.vm_fit")
}

#' @rdname vm_fit-methods
#' @export
print.summary.vm_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print", ...)
  cat(x$description, sep = "\n")
  cat("\n")
  print(x$stats, digits = digits)
  if (length(x$residuals)) {
    cat("\nScaled (Pearson) residuals, conditional on the modes:\n")
    q <- stats::quantile(x$residuals, names = FALSE)
    print(stats::setNames(q, c("Min", "1Q", "Median", "3Q", "Max")), digits = digits)
  }
  cat("\nRandom effects:\n")
  print(x$varcorr, digits = digits, comp = c("Variance", "Std.Dev."))
  cat("Number of obs: ", x$nobs, ", groups: ", x$group_name, ", ", x$ngroups, "\n", sep = "")
  cat("\nRandom-effect and family parameters (standard errors by the delta method):\n")
  print(x$extra, digits = digits)
  tab <- x$fixed
  if (!is.null(x$parts)) {
    for (pt in x$parts) {
      pre <- paste0("^", pt, ":")
      t1 <- tab[grepl(pre, rownames(tab)), , drop = FALSE]
      rownames(t1) <- sub(pre, "", rownames(t1))
      cat(if (pt == "occurrence") "\nOccurrence part (logit):\n" else "\nAmount part:\n")
      stats::printCoefmat(t1, digits = digits)
    }
  } else {
    if (!is.null(x$thresholds)) {
      cat("\nThreshold coefficients:\n")
      stats::printCoefmat(x$thresholds, digits = digits)
    }
    cat("\nFixed effects:\n")
    if (nrow(tab)) stats::printCoefmat(tab, digits = digits) else cat("(none)\n")
  }
  if (x$correlation && nrow(tab) > 1L) {
    cat("\nCorrelation of fixed effects:\n")
    print(stats::cov2cor(x$vcov), digits = digits)
  }
  cat("\nOptimiser: ", x$optimizer, ", ", x$iterations, " iterations, ",
      format(x$time, digits = 3), " s", if (isTRUE(x$converged)) ", converged", "\n", sep = "")
  if (length(x$notes)) cat(x$notes, sep = "\n")
  invisible(x)
}
