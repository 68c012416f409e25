# Fitted values and residuals, conditional on the modes of the random
# effects (as lme4 gives them for its GLMM fits).

inverse_link <- function(fit, eta) fit_fam(fit)$linkinv(eta)

# Whether a fit has parts (the two-part model).
has_parts <- function(fit) !is.null(fit_fam(fit)$parts)

# With na.action = na.exclude, NA for the rows it left out (of those the
# subset selects), as naresid() gives them for glm.
pad_rows <- function(fit, v) {
  if (inherits(fit$na_action, "exclude")) return(stats::naresid(fit$na_action, v))
  v
}

# Each row's random effects at the modes times its row of Z, the
# linear-predictor part of the random effects (rows as in the fit: the
# caller's order, missing rows dropped).
re_part <- function(fit, keep = NULL) {
  b <- fit$ranef$modes[as.integer(fit$group), , drop = FALSE]
  if (has_parts(fit)) return(b)
  if (!is.null(keep)) b[, !keep] <- 0
  rowSums(fit_Z(fit) * b)
}

# The conditional mean of each row: the probability (binomial), the count,
# or for the two-part model that of the part asked for (the occurrence
# probability, or the amount's mean on the model's scale).
cond_mean <- function(fit, part = "occurrence") {
  if (has_parts(fit)) {
    b <- re_part(fit)
    if (part == "amount") return(unname(fixed_predictor(fit, "amount") + b[, 2L]))
    return(unname(inverse_link(fit, fixed_predictor(fit) + b[, 1L])))
  }
  mu <- unname(inverse_link(fit, fixed_predictor(fit) + re_part(fit)))
  if (is_ordinal(fit)) return(ordinal_probs(fit, mu)[cbind(seq_along(mu), fit$y)])
  if (is_inflated(fit)) mu <- fit_fam(fit)$response_mean(mu, zero_prob(fit), fit_extra(fit))
  if (is_truncated(fit)) mu <- fit_fam(fit)$mean_of(mu, fit_extra(fit))
  mu
}

#' Fitted values and residuals
#'
#' Conditional on the modes of the random effects, as lme4 gives them for
#' GLMMs: the fitted value of a row is the inverse link of its linear
#' predictor with its group's conditional modes (\code{\link{ranef.vm_fit}}).
#' For binomial responses it is the probability, and the response is read
#' as the proportion of successes with the numbers of trials as prior
#' weights, as in \code{glm}.
#'
#' Residual types: \code{"response"}, the observed less the fitted value;
#' \code{"pearson"}, that divided by the standard deviation of the family at
#' the fitted value (for the binomial \eqn{\sqrt{\mu(1-\mu)/n}}, the
#' negative binomial \eqn{\sqrt{\mu + \mu^2/\theta}}); \code{"deviance"},
#' the signed square root of each row's contribution to the family's
#' deviance.
#'
#' For the two-part model \code{part} chooses the occurrence part (a 0/1
#' response with the logistic model) or the amount part, on the fit's scale
#' (log, square root or identity), for the rows where the amount occurs and
#' \code{NA} for the others; its Pearson residuals are scaled by
#' \code{sigma(fit)} and its deviance residuals are the response residuals.
#' With \code{na.action = na.exclude}, rows left out of the fit give
#' \code{NA}. An ordinal fit's fitted value of a row is the chance of its
#' observed category, as for cumulative-link models elsewhere; an ordered
#' response has no residuals.
#'
#' @param object a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}.
#' @param type \code{"deviance"} (default), \code{"pearson"} or
#'   \code{"response"}.
#' @param part for the two-part model: \code{"occurrence"} or \code{"amount"}.
#' @param ... not used: any argument given here stops with an error naming it.
#'
#' @return A numeric vector, one value per row of the data.
#' @export
fitted.vm_fit <- function(object, part = c("occurrence", "amount"), ...) {
  check_dots("fitted", ...)
  part <- check_part(object, part, missing(part))
  if (!is.null(object$remote)) return(remote_fitted(object, "fitted"))
  v <- cond_mean(object, part)
  if (part == "amount") v[object$ybin == 0L] <- NA_real_
  pad_rows(object, v)
}

#' @rdname fitted.vm_fit
#' @export
residuals.vm_fit <- function(object, type = c("deviance", "pearson", "response"),
                             part = c("occurrence", "amount"), ...) {
  check_dots("residuals", ...)
  # A zero-inflated or truncated fit has no deviance residuals; its default
  # is the response's.
  if (missing(type) && (is_inflated(object) || is_truncated(object))) type <- "response"
  if (!is.character(type) || !(type[1L] %in% c("deviance", "pearson", "response")))
    stop("velmoran: type is ", value_text(type), " but residuals() takes \"deviance\", ",
         "\"pearson\" or \"response\"", call. = FALSE)
  type <- type[1L]
  part <- check_part(object, part, missing(part))
  if (is_ordinal(object))
    stop("velmoran: an ordered response has no ", type, " residuals (its categories have ",
         "no scale); fitted() gives each row's chance of its category and predict(type = ",
         "\"prob\") the chances of all categories", call. = FALSE)
  if (!is.null(object$remote)) return(remote_fitted(object, type))
  mu <- cond_mean(object, part)
  if (part == "amount") {
    r <- object$ycont - mu
    if (type == "pearson") r <- r / object$varcorr$sigma
    r[object$ybin == 0L] <- NA_real_
    return(pad_rows(object, r))
  }
  if (is_inflated(object)) return(pad_rows(object, inflated_residuals(object, mu, type)))
  if (is_truncated(object)) return(pad_rows(object, truncated_residuals(object, mu, type)))
  fam <- fit_family(object, part)
  if (has_parts(object)) {
    y <- object$ybin
    n <- rep(1, length(y))
  } else if (!is.null(object$trials)) {
    n <- object$trials
    y <- object$y / n
  } else {
    y <- object$y
    n <- if (is.null(object$prior_weights)) rep(1, length(y)) else object$prior_weights
  }
  r <- switch(type,
              response = y - mu,
              pearson = (y - mu) * sqrt(n) / sqrt(fam$variance(mu)),
              deviance = sign(y - mu) * sqrt(pmax(fam$dev.resids(y, mu, n), 0)))
  pad_rows(object, r)
}
