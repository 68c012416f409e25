# Conditional modes of the random effects, and the per-group coefficients.

#' @importFrom nlme ranef
#' @export
nlme::ranef

# The conditional covariances of a fit as a d x d x ngroups array, from
# their packed columns (v11, v21, .., vd1, v22, ..: the lower triangle
# column by column).
condvar_array <- function(cv, d) {
  K <- nrow(cv)
  a <- array(0, c(d, d, K))
  rc <- packed_rc(d)
  for (k in seq_len(nrow(rc))) {
    a[rc[k, "row"], rc[k, "col"], ] <- cv[, k]
    a[rc[k, "col"], rc[k, "row"], ] <- cv[, k]
  }
  a
}

#' Conditional modes of the random effects
#'
#' The modes of the random effects of each group given the data, at the
#' estimate: for every group the value of \eqn{b} that maximises the joint
#' density of the group's responses and its effects, which the library finds
#' by Newton's method while it adapts the integration rule. The result has
#' lme4's layout: a list with one data frame for the grouping factor, a row
#' per level, a column per effect (for the two-part model \code{occurrence}
#' and \code{amount}).
#'
#' With \code{condVar = TRUE} the data frame carries the conditional
#' covariance matrices of the effects, the inverse of the negative Hessian
#' of the log joint density at the mode (the variances of the normal
#' approximation the adaptive rule is centred on), as the attribute
#' \code{"postVar"}: a \eqn{d \times d \times} (number of groups) array, as
#' lme4 gives it.
#'
#' \code{plot} draws a caterpillar plot: the modes of each effect in
#' increasing order with their intervals of \code{level} from the
#' conditional variances. \code{as.data.frame} gives lme4's long form
#' (\code{grpvar}, \code{term}, \code{grp}, \code{condval}, \code{condsd}).
#'
#' @param object a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}.
#' @param condVar attach the conditional covariance matrices.
#' @param drop give a named vector instead of a one-column data frame.
#' @param x a \code{"ranef.vm"} object.
#' @param level for \code{plot}: level of the intervals.
#' @param ... not used by \code{ranef} and \code{as.data.frame} (any argument
#'   given stops with an error naming it); graphical parameters for
#'   \code{plot}.
#' @return An object of class \code{"ranef.vm"}.
#' @examples
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   data(cbpp, package = "lme4")
#'   fit <- vm_glmm(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                  data = cbpp)
#'   re <- ranef(fit)
#'   head(re$herd)
#'   plot(re)
#' }
#' @export
ranef.vm_fit <- function(object, condVar = TRUE, drop = FALSE, ...) {
  check_dots("ranef", ...)
  if (is.null(object$ranef))
    stop("velmoran: this fit holds no conditional modes", call. = FALSE)
  m <- object$ranef$modes
  d <- ncol(m)
  df <- as.data.frame(m, check.names = FALSE, stringsAsFactors = FALSE)
  rownames(df) <- rownames(m)
  if (isTRUE(condVar)) attr(df, "postVar") <- condvar_array(object$ranef$condvar, d)
  if (isTRUE(drop) && d == 1L) {
    v <- stats::setNames(m[, 1L], rownames(m))
    if (isTRUE(condVar)) attr(v, "postVar") <- attr(df, "postVar")
    df <- v
  }
  structure(stats::setNames(list(df), object$group_name), class = "ranef.vm")
}

#' @rdname ranef.vm_fit
#' @export
print.ranef.vm <- function(x, ...) {
  check_dots("print", ...)
  for (g in names(x)) {
    cat("$", g, "\n", sep = "")
    v <- x[[g]]
    has_cv <- !is.null(attr(v, "postVar"))
    attr(v, "postVar") <- NULL
    print(v)
    cat("\n")
    if (has_cv) cat("with conditional variances for \"", g, "\"\n", sep = "")
  }
  invisible(x)
}

#' @rdname ranef.vm_fit
#' @param row.names,optional not used (as in the generic); any value given
#'   stops with an error.
#' @export
as.data.frame.ranef.vm <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots("as.data.frame", ...)
  if (!is.null(row.names) || !isFALSE(optional))
    stop("velmoran: as.data.frame() of random effects takes neither row.names nor optional",
         call. = FALSE)
  out <- list()
  for (g in names(x)) {
    v <- x[[g]]
    pv <- attr(v, "postVar")
    if (!is.data.frame(v)) v <- stats::setNames(data.frame(v), "(Intercept)")
    for (j in seq_along(v)) {
      out[[length(out) + 1L]] <- data.frame(
        grpvar = g, term = names(v)[j],
        grp = factor(rownames(v), levels = rownames(v)),
        condval = v[[j]],
        condsd = if (is.null(pv)) NA_real_ else sqrt(pv[j, j, ]),
        stringsAsFactors = FALSE)
    }
  }
  out <- do.call(rbind, out)
  out$term <- factor(out$term, levels = unique(out$term))
  rownames(out) <- NULL
  out
}

#' @rdname ranef.vm_fit
#' @export
plot.ranef.vm <- function(x, level = 0.95, ...) {
  level <- check_level(level)
  d <- as.data.frame.ranef.vm(x)
  z <- stats::qnorm((1 + level) / 2)
  terms <- levels(d$term)
  op <- graphics::par(mfrow = c(1L, length(terms)), mar = c(4, 6, 2, 1))
  on.exit(graphics::par(op))
  for (tm in terms) {
    s <- d[d$term == tm, ]
    s <- s[order(s$condval), ]
    n <- nrow(s)
    half <- z * s$condsd
    lo <- s$condval - ifelse(is.finite(half), half, 0)
    hi <- s$condval + ifelse(is.finite(half), half, 0)
    graphics::plot(s$condval, seq_len(n), xlim = range(lo, hi, 0), yaxt = "n",
                   xlab = paste0(tm, " | ", s$grpvar[1L]), ylab = "", pch = 19, ...)
    graphics::axis(2L, at = seq_len(n), labels = as.character(s$grp), las = 1L,
                   cex.axis = if (n > 30L) 0.6 else 0.8)
    graphics::segments(lo, seq_len(n), hi, seq_len(n))
    graphics::abline(v = 0, lty = 2, col = "grey50")
  }
  invisible(x)
}

#' Per-group coefficients
#'
#' As in lme4: for each level of the grouping factor, the fixed effects plus
#' that group's conditional modes (\code{\link{ranef.vm_fit}}) on the
#' coefficients they vary: the intercept for \code{(1 | g)}, intercept and
#' slope for \code{(1 + x | g)}. A random effect whose column is not among
#' the fixed effects (\code{(0 + x | g)} without \code{x} in the fixed part)
#' gets a column of its own holding the mode. For the two-part model the
#' occurrence mode is added to \code{occurrence:(Intercept)} and the amount
#' mode to \code{amount:(Intercept)}. The random-effect standard deviations,
#' their correlation and the family parameters are given by
#' \code{\link{VarCorr.vm_fit}} and \code{\link{summary.vm_fit}}.
#'
#' @param object a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}.
#' @param x a \code{"coef.vm"} object.
#' @param ... not used: any argument given here stops with an error naming it.
#' @return An object of class \code{"coef.vm"}: a list with one data frame
#'   for the grouping factor, a row per level and a column per coefficient.
#' @export
coef.vm_fit <- function(object, ...) {
  check_dots("coef", ...)
  fe <- fixef(object)
  m <- object$ranef$modes
  K <- nrow(m)
  out <- as.data.frame(matrix(fe, K, length(fe), byrow = TRUE,
                              dimnames = list(rownames(m), names(fe))),
                       check.names = FALSE)
  cols <- if (has_parts(object)) paste0(fit_fam(object)$parts, ":(Intercept)")
          else colnames(m)
  for (j in seq_len(ncol(m))) {
    if (cols[j] %in% names(out)) out[[cols[j]]] <- out[[cols[j]]] + m[, j]
    else out[[cols[j]]] <- m[, j]
  }
  structure(stats::setNames(list(out), object$group_name), class = "coef.vm")
}

#' @rdname coef.vm_fit
#' @export
print.coef.vm <- function(x, ...) {
  check_dots("print", ...)
  print(unclass(x))
  invisible(x)
}
