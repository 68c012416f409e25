# Methods for fitted models.

#' Methods for fitted velmoran models
#'
#' \code{fixef} gives the fixed effects (for the two-part model those of the
#' occurrence part, prefixed \code{occurrence:}, then those of the amount
#' part, prefixed \code{amount:}); \code{coef} adds the random-effect standard
#' deviations, their correlation and the family's extra parameter (the
#' negative binomial size, the amount residual standard deviation).
#' \code{vcov} gives the covariance matrix of the fixed effects, or with
#' \code{full = TRUE} that of all unconstrained parameters \code{theta}.
#' \code{logLik} includes every constant of the response distribution
#' (binomial coefficients, \code{lgamma(y + 1)}, normal constants and the
#' log-Jacobian of the amount scale), so it compares directly with other
#' fitting programs; \code{AIC} and \code{BIC} follow from it.
#' \code{fitted} and \code{predict} give the fixed part of the model, with
#' every random effect at 0: the linear predictor (\code{type = "link"}) or
#' its inverse link (\code{type = "response"}); for the two-part model
#' \code{part} selects the occurrence probability or the amount's mean on
#' its normal scale.
#'
#' @param object,x a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}.
#' @param full for \code{vcov}: all unconstrained parameters instead of the
#'   fixed effects.
#' @param newdata data frame for \code{predict}; by default the fitted rows.
#' @param type \code{"link"} or \code{"response"}.
#' @param part for the two-part model: \code{"occurrence"} or \code{"amount"}.
#' @param digits significant digits to print.
#' @param ... further arguments, ignored.
#' @name vm_fit-methods
NULL

#' Fixed effects of a fitted model
#'
#' @param object a fitted model.
#' @param ... further arguments passed to methods.
#' @return A named numeric vector.
#' @export
fixef <- function(object, ...) UseMethod("fixef")

#' @rdname vm_fit-methods
#' @export fixef.vm_fit
#' @export
fixef.vm_fit <- function(object, ...) object$theta[object$fixef_idx]

# The natural parameters of the random part and the family, as functions of
# theta, so that one numeric Jacobian gives their standard errors.
natural_extra <- function(fit) {
  p <- fit$p
  g <- fit$group_name
  re <- fit$re_names
  if (fit$kind == "twopart") {
    f <- function(th) {
      r <- th[p + 1:4]
      sd2 <- sqrt(r[2L]^2 + exp(2 * r[3L]))
      c(exp(r[1L]), sd2, r[2L] / sd2, exp(r[4L]))
    }
    nm <- c(paste0("sd(occurrence|", g, ")"), paste0("sd(amount|", g, ")"),
            paste0("cor(occurrence,amount|", g, ")"), "sigma")
  } else if (length(re) == 2L) {
    f <- function(th) {
      r <- th[p + 1:3]
      sd2 <- sqrt(r[2L]^2 + exp(2 * r[3L]))
      c(exp(r[1L]), sd2, r[2L] / sd2)
    }
    nm <- c(paste0("sd(", re[1L], "|", g, ")"), paste0("sd(", re[2L], "|", g, ")"),
            paste0("cor(", re[1L], ",", re[2L], "|", g, ")"))
  } else {
    f <- function(th) {
      v <- exp(th[p + 1L])
      if (fit$kind == "negbin") v <- c(v, exp(th[p + 2L]))
      v
    }
    nm <- c(paste0("sd(", re[1L], "|", g, ")"), if (fit$kind == "negbin") "size")
  }
  list(f = f, names = nm)
}

extra_table <- function(fit) {
  ne <- natural_extra(fit)
  th <- fit$theta
  est <- ne$f(th)
  J <- matrix(0, length(est), length(th))
  for (j in seq_along(th)) {
    h <- 1e-6 * max(1, abs(th[j]))
    e <- numeric(length(th))
    e[j] <- h
    J[, j] <- (ne$f(th + e) - ne$f(th - e)) / (2 * h)
  }
  se <- sqrt(pmax(diag(J %*% fit$vcov_theta %*% t(J)), 0))
  data.frame(Estimate = est, `Std. Error` = se, row.names = ne$names, check.names = FALSE)
}

#' @rdname vm_fit-methods
#' @export
coef.vm_fit <- function(object, ...) {
  et <- extra_table(object)
  c(fixef(object), stats::setNames(et$Estimate, rownames(et)))
}

#' @rdname vm_fit-methods
#' @export
vcov.vm_fit <- function(object, full = FALSE, ...) {
  if (full) return(object$vcov_theta)
  i <- object$fixef_idx
  object$vcov_theta[i, i, drop = FALSE]
}

#' @rdname vm_fit-methods
#' @export
logLik.vm_fit <- function(object, ...) {
  structure(object$loglik, df = length(object$theta), nobs = object$nobs,
            class = "logLik")
}

#' @rdname vm_fit-methods
#' @export
nobs.vm_fit <- function(object, ...) object$nobs

fixed_table <- function(fit) {
  est <- fixef(fit)
  se <- sqrt(diag(vcov(fit)))
  z <- est / se
  cbind(Estimate = est, `Std. Error` = se, `z value` = z,
        `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
}

inverse_link <- function(fit, eta) {
  switch(fit$link, logit = stats::plogis(eta), probit = stats::pnorm(eta), log = exp(eta))
}

pad_rows <- function(fit, v) {
  if (inherits(fit$na_action, "exclude")) {
    out <- rep(NA_real_, fit$n_orig)
    out[fit$keep] <- v
    return(out)
  }
  v
}

#' @rdname vm_fit-methods
#' @export
fitted.vm_fit <- function(object, part = c("occurrence", "amount"), ...) {
  part <- match.arg(part)
  v <- if (object$kind == "twopart" && part == "amount") object$eta_amount
       else inverse_link(object, object$eta_fixed)
  pad_rows(object, unname(v))
}

#' @rdname vm_fit-methods
#' @export
predict.vm_fit <- function(object, newdata = NULL, type = c("link", "response"),
                           part = c("occurrence", "amount"), ...) {
  type <- match.arg(type)
  part <- match.arg(part)
  amount <- object$kind == "twopart" && part == "amount"
  if (is.null(newdata)) {
    eta <- if (amount) object$eta_amount else object$eta_fixed
    eta <- pad_rows(object, unname(eta))
  } else {
    tt <- if (amount) object$terms2 else object$terms
    xl <- if (amount) object$xlevels2 else object$xlevels
    ct <- if (amount) object$contrasts2 else object$contrasts
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = xl)
    X <- stats::model.matrix(tt, mf, contrasts.arg = ct)
    b <- if (amount) object$theta[object$p1 + seq_len(object$p2)]
         else object$theta[seq_len(if (object$kind == "twopart") object$p1 else object$p)]
    eta <- drop(X %*% b)
    off <- stats::model.offset(mf)
    if (!is.null(off)) eta <- eta + off
    eta <- unname(eta)
  }
  if (type == "link" || amount) return(eta)
  inverse_link(object, eta)
}

describe_model <- function(x) {
  fam <- switch(x$kind, logit = "binomial, logit link", probit = "binomial, probit link",
                poisson = "Poisson, log link", negbin = "negative binomial, log link",
                twopart = paste0("two-part: logistic occurrence, normal amount on the ",
                                 x$scale, " scale"))
  rule <- if (x$rule == "GH") {
    if (length(x$re_names) == 2L && x$kind != "twopart")
      paste0("Gauss-Legendre, ", x$points, "^2 node pairs")
    else paste0("Gauss-Legendre, ", x$points, " nodes")
  } else paste0("randomized QMC, ", x$points, " points per cluster")
  c(paste0("Random-effects model: ", fam),
    paste0("Integration: ", rule),
    paste0("Observations: ", x$nobs, ", groups (", x$group_name, "): ", x$ngroups))
}

fit_stats <- function(x) {
  ll <- logLik(x)
  c(logLik = as.numeric(ll), AIC = stats::AIC(x), BIC = stats::BIC(x))
}

#' @rdname vm_fit-methods
#' @export
print.vm_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(describe_model(x), sep = "\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  print(fit_stats(x), digits = digits)
  cat("\nFixed effects:\n")
  print(fixef(x), digits = digits)
  cat("\nRandom effects and family parameters:\n")
  et <- extra_table(x)
  print(stats::setNames(et$Estimate, rownames(et)), digits = digits)
  if (!x$converged) cat("\nWARNING: the optimiser did not converge: ", x$message, "\n", sep = "")
  invisible(x)
}

#' @rdname vm_fit-methods
#' @export
summary.vm_fit <- function(object, ...) {
  structure(list(description = describe_model(object), call = object$call,
                 stats = fit_stats(object), fixed = fixed_table(object),
                 extra = extra_table(object), kind = object$kind,
                 converged = object$converged, message = object$message,
                 time = object$time, optimizer = object$optimizer,
                 iterations = object$iterations),
            class = "summary.vm_fit")
}

#' @rdname vm_fit-methods
#' @export
print.summary.vm_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(x$description, sep = "\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  print(x$stats, digits = digits)
  tab <- x$fixed
  if (x$kind == "twopart") {
    occ <- startsWith(rownames(tab), "occurrence:")
    cat("\nOccurrence part (logit):\n")
    t1 <- tab[occ, , drop = FALSE]
    rownames(t1) <- sub("^occurrence:", "", rownames(t1))
    stats::printCoefmat(t1, digits = digits)
    cat("\nAmount part:\n")
    t2 <- tab[!occ, , drop = FALSE]
    rownames(t2) <- sub("^amount:", "", rownames(t2))
    stats::printCoefmat(t2, digits = digits)
  } else {
    cat("\nFixed effects:\n")
    stats::printCoefmat(tab, digits = digits)
  }
  cat("\nRandom effects and family parameters (standard errors by the delta method):\n")
  print(x$extra, digits = digits)
  cat("\nOptimiser: ", x$optimizer, ", ", x$iterations, " iterations, ",
      format(x$time, digits = 3), " s", sep = "")
  if (x$converged) cat(", converged\n")
  else cat("\nWARNING: the optimiser did not converge: ", x$message, "\n", sep = "")
  invisible(x)
}
