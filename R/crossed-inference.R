# Inference and printing of fits with terms of several grouping factors:
# Wald intervals on the natural scale, lme4's print and summary, anova.

# The estimates on their natural scale (fixed effects, each term's sds and
# correlations, the family's parameters) with their Wald covariance by the
# delta method from the optimiser's scale.
joint_natural <- function(fit) {
  th <- fit$theta
  f <- function(th) {
    par <- th[fit$p + seq_len(fit$npar_re)]
    k <- 0L
    re <- unlist(lapply(fit$re, function(r) {
      q <- length(r$columns)
      free <- packed_rc(q)
      if (r$diagonal) free <- free[free[, "row"] == free[, "col"], , drop = FALSE]
      Tm <- matrix(0, q, q)
      v <- par[k + seq_len(nrow(free))]
      k <<- k + nrow(free)
      Tm[free] <- ifelse(free[, "row"] == free[, "col"], exp(v), v)
      S <- tcrossprod(Tm)
      sd <- sqrt(diag(S))
      rc <- packed_rc(q)
      off <- rc[, "row"] > rc[, "col"]
      c(sd, if (!r$diagonal && any(off)) (S / outer(sd, sd))[rc[off, , drop = FALSE]])
    }))
    fam <- fit$fam
    ex <- th[fit$p + fit$npar_re + seq_along(fam$extras)]
    c(th[seq_len(fit$p)], re,
      vapply(seq_along(ex), function(e) if (fam$extras[[e]]$par_log) exp(ex[e]) else ex[e], 0))
  }
  tn <- joint_term_names(fit)
  nm <- c(names(fit$beta), unlist(lapply(seq_along(fit$re), function(j) {
    r <- fit$re[[j]]
    q <- length(r$columns)
    rc <- packed_rc(q)
    off <- rc[, "row"] > rc[, "col"]
    c(paste0("sd_", r$columns, "|", tn[j]),
      if (!r$diagonal && any(off))
        paste0("cor_", r$columns[rc[off, "row"]], ".", r$columns[rc[off, "col"]], "|", tn[j]))
  })), vapply(fit$fam$extras, `[[`, "", "natural"))
  est <- f(th)
  J <- vapply(seq_along(th), function(i) {
    h <- 1e-6 * max(1, abs(th[i]))
    e <- replace(numeric(length(th)), i, h)
    (f(th + e) - f(th - e)) / (2 * h)
  }, numeric(length(est)))
  V <- J %*% fit$vcov_theta %*% t(J)
  list(est = stats::setNames(est, nm), se = stats::setNames(sqrt(pmax(diag(V), 0)), nm))
}

#' @rdname vm_crossed-methods
#' @export
confint.vm_crossed <- function(object, parm, level = 0.95, method = c("Wald", "profile"),
                               ...) {
  check_dots("confint", ...)
  check_level(level)
  if (check_ci_method(method) == "profile") {
    sc <- crossed_scale(object)
    idx <- parm_index(if (missing(parm)) NULL else parm, sc)
    return(profile_confint(profile.vm_crossed(object, which = sc$names[idx],
                                              alphamax = min(0.01, (1 - level) / 2)), level))
  }
  ns <- joint_natural(object)
  nm <- names(ns$est)
  if (missing(parm)) parm <- nm
  if (is.numeric(parm)) parm <- nm[parm]
  bad <- setdiff(parm, nm)
  if (length(bad))
    stop("velmoran: parm names ", paste(bad, collapse = ", "), ", not parameters of the fit (",
         paste(nm, collapse = ", "), ")", call. = FALSE)
  z <- stats::qnorm(1 - (1 - level) / 2)
  est <- ns$est[parm]
  se <- ns$se[parm]
  lo <- est - z * se
  hi <- est + z * se
  # sds are not below 0
  sdp <- grepl("^sd_", parm)
  lo[sdp] <- pmax(lo[sdp], 0)
  out <- cbind(lo, hi)
  dimnames(out) <- list(parm, ci_colnames(level))
  out
}

joint_describe <- function(x) {
  data <- x$call$data
  c(paste0("Random-effects model fit by maximum likelihood: ", joint_fam(x)$describe),
    paste0(" Integration: ", x$note),
    paste0(" Formula: ", deparse1l(x$formula)),
    if (!is.null(data)) paste0("    Data: ", deparse1l(data)))
}

joint_groups_text <- function(x) {
  g <- vapply(x$re, `[[`, "", "group_name")
  k <- !duplicated(g)
  paste0(g[k], ", ", vapply(x$re[k], function(r) length(r$levels), 1L), collapse = "; ")
}

joint_notes <- function(x, digits) {
  ex <- joint_extra_values(x)
  c(if (length(ex)) paste0(names(ex), ": ", vapply(ex, format, "", digits = digits),
                           collapse = ", "),
    if (isTRUE(x$singular)) "boundary (singular) fit: a random-effect sd at 0",
    if (!isTRUE(x$converged)) paste0("WARNING: the fit did not converge: ", x$message))
}

joint_stats <- function(x) {
  c(AIC = stats::AIC(x), BIC = stats::BIC(x), logLik = x$loglik, deviance = -2 * x$loglik,
    df.resid = x$nobs - length(x$theta))
}

#' @rdname vm_crossed-methods
#' @export
print.vm_crossed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print", ...)
  cat(joint_describe(x), sep = "\n")
  print(joint_stats(x), digits = digits)
  cat("Random effects:\n")
  print(VarCorr(x), digits = digits)
  cat("Number of obs: ", x$nobs, ", groups: ", joint_groups_text(x), "\n", sep = "")
  cat("Fixed effects:\n")
  print(fixef(x), digits = digits)
  notes <- joint_notes(x, digits)
  if (length(notes)) cat(notes, sep = "\n")
  invisible(x)
}

#' @rdname vm_crossed-methods
#' @export
summary.vm_crossed <- function(object, correlation = FALSE, ...) {
  check_dots("summary", ...)
  est <- fixef(object)
  se <- sqrt(diag(vcov(object)))
  z <- est / se
  structure(list(description = joint_describe(object), stats = joint_stats(object),
                 residuals = residuals(object, type = "pearson"), varcorr = VarCorr(object),
                 fixed = cbind(Estimate = est, `Std. Error` = se, `z value` = z,
                               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z))),
                 vcov = vcov(object), correlation = isTRUE(correlation),
                 nobs = object$nobs, groups = joint_groups_text(object),
                 notes = joint_notes(object, 4L)),
            class = "summary.vm_crossed")
}

#' @rdname vm_crossed-methods
#' @export
print.summary.vm_crossed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print", ...)
  cat(x$description, sep = "\n")
  cat("\n")
  print(x$stats, digits = digits)
  cat("\nScaled (Pearson) residuals, conditional on the modes:\n")
  q <- stats::quantile(x$residuals[is.finite(x$residuals)], names = FALSE)
  print(stats::setNames(q, c("Min", "1Q", "Median", "3Q", "Max")), digits = digits)
  cat("\nRandom effects:\n")
  print(x$varcorr, digits = digits, comp = c("Variance", "Std.Dev."))
  cat("Number of obs: ", x$nobs, ", groups: ", x$groups, "\n", sep = "")
  cat("\nFixed effects:\n")
  stats::printCoefmat(x$fixed, digits = digits)
  if (x$correlation && nrow(x$fixed) > 1L) {
    cat("\nCorrelation of fixed effects:\n")
    print(stats::cov2cor(x$vcov), digits = digits)
  }
  if (length(x$notes)) cat(x$notes, sep = "\n")
  invisible(x)
}

#' @rdname vm_crossed-methods
#' @export
anova.vm_crossed <- function(object, ..., model.names = NULL) {
  cl <- match.call()
  cl[[1L]] <- anova_several
  eval(cl, parent.frame())
}
