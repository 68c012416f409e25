# Methods of nested fits that read the fitted rows: the linear predictor
# is X beta (+ offset) plus the conditional means of the top-level and the
# inner group of each row, as lme4 forms its conditional predictions.

nested_family <- function(fit) family_object(fit$kind)

nested_extra <- function(fit) extra_values(nested_family(fit), fit$theta)

# The linear predictor of the fitted rows, with the effects (re.form =
# NULL) or without them (re.form = NA or ~0).
nested_eta <- function(fit, re.form = NULL) {
  eta <- drop(fit$X %*% fit$theta[fit$fixef_idx])
  if (!is.null(fit$offset)) eta <- eta + fit$offset
  if (!no_effects_form(re.form))
    eta <- eta + fit$nested$top_re$mean[fit$top_index] +
      fit$nested$inner_re$mean[fit$inner_index]
  eta
}

no_effects_form <- function(re.form) {
  if (is.null(re.form)) return(FALSE)
  if (identical(re.form, NA) || (inherits(re.form, "formula") && length(re.form) == 2L &&
                                   identical(re.form[[2L]], 0)))
    return(TRUE)
  bad_input("re.form is ", value_text(re.form), " but a nested fit takes NULL (both levels), ",
            "NA or ~0 (none)")
}

#' @export
predict.vm_nested_fit <- function(object, newdata = NULL, re.form = NULL,
                                  type = c("link", "response"), ...) {
  check_dots("predict", ...)
  if (!is.null(newdata))
    bad_input("newdata is given but a nested fit predicts its fitted rows only")
  if (!is.character(type) || !(type[1L] %in% c("link", "response")))
    bad_input("type is ", value_text(type), " but must be \"link\" or \"response\"")
  eta <- nested_eta(object, re.form)
  if (type[1L] == "link") eta else nested_family(object)$linkinv(eta)
}

#' @export
fitted.vm_nested_fit <- function(object, ...) {
  check_dots("fitted", ...)
  predict(object, type = "response")
}

#' @export
residuals.vm_nested_fit <- function(object, type = c("response", "pearson"), ...) {
  check_dots("residuals", ...)
  if (!is.character(type) || !(type[1L] %in% c("response", "pearson")))
    bad_input("type is ", value_text(type), " but must be \"response\" or \"pearson\"")
  mu <- fitted(object)
  # binomial responses as proportions of their trials, as glm's residuals
  n <- if (is.null(object$trials)) 1 else object$trials
  y <- object$y / n
  r <- y - mu
  if (type[1L] == "response") return(r)
  r / sqrt(nested_family(object)$variance(mu, nested_extra(object)) / n)
}

#' @export
coef.vm_nested_fit <- function(object, ...) {
  check_dots("coef", ...)
  b <- object$theta[object$fixef_idx]
  one <- function(re) {
    df <- as.data.frame(matrix(b, length(re$levels), length(b), byrow = TRUE,
                               dimnames = list(re$levels, names(b))), check.names = FALSE)
    if ("(Intercept)" %in% names(b)) df[["(Intercept)"]] <- df[["(Intercept)"]] + re$mean
    df
  }
  stats::setNames(list(one(object$nested$inner_re), one(object$nested$top_re)),
                  c(object$nested$inner_name, object$nested$top_name))
}

#' @export
summary.vm_nested_fit <- function(object, ...) {
  check_dots("summary", ...)
  idx <- object$fixef_idx
  est <- object$theta[idx]
  se <- sqrt(pmax(diag(object$vcov_theta)[idx], 0))
  z <- est / se
  fixed <- cbind(Estimate = est, "Std. Error" = se, "z value" = z,
                 "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
  ll <- logLik(object)
  structure(list(fit = object, fixed = fixed,
                 stats = c(AIC = stats::AIC(ll), BIC = stats::BIC(ll), logLik = as.numeric(ll),
                           deviance = -2 * as.numeric(ll))),
            class = "summary.vm_nested_fit")
}

#' @export
print.summary.vm_nested_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit <- x$fit
  cat("Nested random intercepts by adaptive quadrature (", fit$points,
      " points at both levels)\n", sep = "")
  cat(" Family: ", fit$family, " (", fit$link, ")\n", sep = "")
  cat("Formula: ", deparse1l(fit$formula), "\n\n", sep = "")
  print(x$stats, digits = digits + 2L)
  cat("\nRandom effects:\n")
  print(VarCorr(fit), digits = digits)
  cat("Number of obs: ", fit$nobs, ", groups: ",
      paste0(names(fit$nested$ngroups), ", ", fit$nested$ngroups, collapse = "; "), "\n",
      sep = "")
  cat("\nFixed effects:\n")
  stats::printCoefmat(x$fixed, digits = digits)
  if (!isTRUE(fit$converged)) cat("\nThe fit did not converge: ", fit$message, "\n", sep = "")
  invisible(x)
}
