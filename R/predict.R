# Predictions for the fitted rows or new data.

# TRUE when re.form asks for the random effects (NULL, or the model's own
# random-effect term), FALSE when it leaves them out (NA or ~0).
use_random <- function(re.form, fit) {
  if (is.null(re.form)) return(TRUE)
  if (length(re.form) == 1L && !is.language(re.form) && is.na(re.form)) return(FALSE)
  if (inherits(re.form, "formula")) {
    rhs <- re.form[[length(re.form)]]
    if (identical(rhs, 0) || identical(rhs, 0L)) return(FALSE)
    own <- find_bars(fit$formula[[3L]])
    if (length(own) && identical(find_bars(rhs), own) && is.null(drop_bars(rhs)))
      return(TRUE)
  }
  keep <- kept_term_columns(re.form, fit)
  if (!is.null(keep)) return(if (all(keep)) TRUE else keep)
  stop("velmoran: re.form is ", paste(deparse(re.form), collapse = " "), " but must be ",
       "NULL (with the random effects), NA or ~0 (without them), or the model's own ",
       "random-effect term", if (!is.null(fit$re_blocks)) "s or some of them",
       call. = FALSE)
}

# The rows of newdata as the fit's arrays: fixed design(s), offset and,
# when the random effects are asked for, Z and the group of each row.
new_arrays <- function(fit, newdata, na.action, with_re) {
  tt <- fit$terms
  mf <- stats::model.frame(tt, newdata, na.action = na.action, xlev = fit$xlevels)
  X <- stats::model.matrix(tt, mf, contrasts.arg = fit$contrasts)
  X <- X[, if (is.null(fit$x_names)) colnames(fit$X) else fit$x_names, drop = FALSE]
  off <- stats::model.offset(mf)
  if (is.null(off)) off <- numeric(nrow(X))
  rows <- rownames(mf)
  nd <- newdata[rows, , drop = FALSE]
  X2 <- offset2 <- NULL
  if (is_inflated(fit)) {
    zp <- zero_part_rows(fit, nd)
    X2 <- zp$X
    offset2 <- zp$offset
  }
  if (has_parts(fit)) {
    t2 <- stats::delete.response(fit$terms2)
    mf2 <- stats::model.frame(t2, nd, na.action = stats::na.pass, xlev = fit$xlevels2)
    X2 <- stats::model.matrix(t2, mf2, contrasts.arg = fit$contrasts2)
    X2 <- X2[, colnames(fit$X2), drop = FALSE]
  }
  if (!with_re)
    return(list(X = X, X2 = X2, offset = as.numeric(off), offset2 = offset2, rows = rows))
  bar <- find_bars(fit$formula[[3L]])[[1L]]
  re_f <- stats::as.formula(call("~", bar[[2L]]), env = environment(fit$formula))
  # A factor slope takes the fit's levels and contrasts, so that new data
  # holding only some levels give the fit's columns.
  Z <- if (has_parts(fit)) matrix(1, nrow(X), 1L)
       else if (!is.null(fit$re_blocks)) new_term_design(fit, nd)
       else stats::model.matrix(re_f, stats::model.frame(re_f, nd, na.action = stats::na.pass,
                                                         xlev = fit$re_xlevels),
                                contrasts.arg = fit$re_contrasts)
  if (!is.null(zero_effect_column(fit))) Z <- cbind(Z, 0)
  if (!is.null(zero_effect_column(fit))) colnames(Z)[ncol(Z)] <- zero_effect_name
  if (!has_parts(fit)) Z <- Z[, fit$re_terms, drop = FALSE]
  g <- eval(bar[[3L]], nd, environment(fit$formula))
  list(X = X, X2 = X2, offset = as.numeric(off), offset2 = offset2, Z = Z,
       group = as.character(g), rows = rows)
}

#' Predictions from a fitted model
#'
#' The linear predictor or the mean of each row of the data or of
#' \code{newdata}, with the random effects at their conditional modes
#' (\code{re.form = NULL}, the default, as lme4) or at 0 (\code{re.form = NA}
#' or \code{~0}, the population-level prediction).
#'
#' A group in \code{newdata} that the fit has not seen (or a missing group)
#' is an error unless \code{allow.new.levels = TRUE}, which gives it random
#' effects of 0. With \code{se.fit = TRUE} the standard errors are those of
#' the fixed part of the linear predictor, from \code{vcov(fit)}; for
#' \code{type = "response"} they are mapped by the delta method (times the
#' derivative of the inverse link at the predicted linear predictor).
#'
#' For the two-part model, \code{part = "occurrence"} predicts the
#' occurrence (linear predictor or probability), and \code{part = "amount"}
#' the amount: \code{type = "link"} its mean on the model's scale,
#' \code{type = "response"} the mean of the amount on the response's own
#' scale given that it occurs (for the log scale \eqn{\exp(m + \sigma^2/2)},
#' for the square-root scale \eqn{m^2 + \sigma^2}, for the identity \eqn{m}).
#'
#' @param object a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}.
#' @param newdata a data frame; by default the rows of the fit.
#' @param re.form \code{NULL} to include the random effects, \code{NA} or
#'   \code{~0} to leave them out.
#' @param allow.new.levels give groups the fit has not seen random effects
#'   of 0 instead of an error.
#' @param type \code{"link"} or \code{"response"}; for a zero-inflated fit
#'   also \code{"zprob"} (the chance of a structural zero) and
#'   \code{"conditional"} (the count mean), \code{"response"} being the
#'   mean of the mixture, (1 - zprob) times the count mean; for an ordinal
#'   fit \code{"link"} (the linear predictor, without the thresholds) or
#'   \code{"prob"}, the matrix of the chances of every category (a row per
#'   row of the data, a column per category), conditional on the modes
#'   by default and at random effects of 0 with \code{re.form = NA}.
#' @param se.fit also return standard errors of the fixed part.
#' @param part for the two-part model: \code{"occurrence"} or \code{"amount"}.
#' @param na.action what to do with rows of \code{newdata} with missing
#'   values: by default they give \code{NA}.
#' @param ... not used: any argument given here stops with an error naming it.
#' @return A numeric vector, or with \code{se.fit = TRUE} a list with
#'   \code{fit} and \code{se.fit}.
#' @export
predict.vm_fit <- function(object, newdata = NULL, re.form = NULL, allow.new.levels = FALSE,
                           type = c("link", "response", "zprob", "conditional", "prob"),
                           se.fit = FALSE, part = c("occurrence", "amount"),
                           na.action = stats::na.pass, ...) {
  check_dots("predict", ...)
  types <- if (is_ordinal(object)) c("link", "prob")
           else c("link", "response", if (is_inflated(object)) c("zprob", "conditional"))
  if (!is.character(type) || !(type[1L] %in% types))
    stop("velmoran: type is ", value_text(type), " but must be ",
         paste0("\"", types, "\"", collapse = ", "), call. = FALSE)
  type <- type[1L]
  if (is_inflated(object) && type != "link" && isTRUE(se.fit))
    stop("velmoran: se.fit is TRUE but standard errors of a zero-inflated fit are given for ",
         "type = \"link\" only", call. = FALSE)
  part <- check_part(object, part, missing(part))
  with_re <- use_random(re.form, object)
  # Some of the terms of the grouping factor: the others' effects at 0.
  keep <- if (is.logical(with_re) && length(with_re) > 1L) with_re
  if (!is.null(keep)) with_re <- TRUE
  parts <- has_parts(object)
  amount <- part == "amount"
  beta <- fixef(object)
  V <- vcov(object)
  p1 <- if (!is.null(object$p1)) object$p1 else object$p
  bi <- if (amount) p1 + seq_len(object$p2) else seq_len(p1)
  if (is.null(newdata)) {
    if (!is.null(object$remote))
      stop("velmoran: predict() for a fit whose data stay on the cluster's workers needs ",
           "newdata", call. = FALSE)
    X <- if (amount) object$X2 else fit_X(object)
    eta <- fixed_predictor(object, part)
    X2 <- object$X_zi
    offset2 <- object$zi_offset
    b <- if (with_re) re_part(object, keep) else 0
    u <- if (with_re && (is.null(keep) || keep[length(keep)])) zero_effect_rows(object) else 0
    if (parts) b <- if (with_re) b[, if (amount) 2L else 1L] else 0
    eta <- unname(eta + b)
    rows <- NULL
  } else {
    if (!is.data.frame(newdata))
      stop("velmoran: newdata must be a data frame, not ", class(newdata)[1L], call. = FALSE)
    na <- new_arrays(object, newdata, na.action, with_re)
    X <- if (amount) na$X2 else na$X
    if (is_inflated(object)) {
      X2 <- na$X2
      offset2 <- na$offset2
    }
    eta <- drop(X %*% beta[bi]) + if (amount) 0 else na$offset
    u <- 0
    if (with_re) {
      lev <- rownames(object$ranef$modes)
      gi <- match(na$group, lev)
      new <- is.na(gi)
      if (any(new) && !isTRUE(allow.new.levels))
        stop("velmoran: newdata has groups the fit has not seen (", object$group_name, " = ",
             paste(utils::head(unique(na$group[new]), 5L), collapse = ", "),
             if (length(unique(na$group[new])) > 5L) ", ...",
             "); allow.new.levels = TRUE gives them random effects of 0", call. = FALSE)
      m <- object$ranef$modes[ifelse(new, 1L, gi), , drop = FALSE]
      m[new, ] <- 0
      if (!is.null(keep)) m[, !keep] <- 0
      zc <- zero_effect_column(object)
      if (!is.null(zc)) u <- unname(m[, zc])
      eta <- eta + if (parts) m[, if (amount) 2L else 1L]
                   else rowSums(na$Z * m)
    }
    eta <- unname(eta)
    rows <- na$rows
  }
  se <- if (isTRUE(se.fit)) {
    Vb <- V[bi, bi, drop = FALSE]
    sqrt(pmax(rowSums((X %*% Vb) * X), 0))
  }
  if (type == "link") {
    fit <- eta
  } else if (type == "prob") {
    if (!is.null(se))
      stop("velmoran: se.fit is TRUE but standard errors of an ordinal fit are given for ",
           "type = \"link\" only", call. = FALSE)
    P <- ordinal_probs(object, eta)
    if (is.null(newdata)) {
      if (inherits(object$na_action, "exclude")) P <- stats::naresid(object$na_action, P)
    } else {
      rownames(P) <- rows
    }
    return(P)
  } else if (is_inflated(object)) {
    pz <- zero_prob(object, X2, offset2, u)
    fam <- fit_fam(object)
    mu <- inverse_link(object, eta)
    fit <- switch(type, zprob = pz, conditional = fam$conditional_mean(mu, fit_extra(object)),
                  response = fam$response_mean(mu, pz, fit_extra(object)))
  } else if (amount) {
    s <- object$varcorr$sigma
    fit <- switch(object$scale, log = exp(eta + s^2 / 2), sqrt = eta^2 + s^2, identity = eta)
    if (!is.null(se)) se <- se * switch(object$scale, log = fit, sqrt = 2 * abs(eta), identity = 1)
  } else if (is_truncated(object)) {
    if (!is.null(se))
      stop("velmoran: se.fit is TRUE but standard errors of a zero-truncated fit are given ",
           "for type = \"link\" only", call. = FALSE)
    fit <- fit_fam(object)$mean_of(inverse_link(object, eta), fit_extra(object))
  } else {
    fit <- inverse_link(object, eta)
    if (!is.null(se)) se <- se * abs(fit_family(object)$mu.eta(eta))
  }
  if (is.null(newdata)) {
    fit <- pad_rows(object, fit)
    if (!is.null(se)) se <- pad_rows(object, unname(se))
  } else {
    names(fit) <- rows
    if (!is.null(se)) se <- stats::setNames(unname(se), rows)
  }
  if (isTRUE(se.fit)) list(fit = fit, se.fit = se) else fit
}
