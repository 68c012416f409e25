# Variances and correlation of the random effects.

#' @importFrom nlme VarCorr
#' @export
nlme::VarCorr

#' Variances and correlation of the random effects
#'
#' The estimated covariance matrix of the random effects of the grouping
#' factor, in lme4's form: a list with one matrix named after the grouping
#' factor, carrying the standard deviations (attribute \code{"stddev"}) and
#' the correlation matrix (attribute \code{"correlation"}). For
#' uncorrelated effects \code{(1 + x || g)} the correlations are 0 by the model
#' and are not printed. For the two-part model the effects are
#' \code{occurrence} and \code{amount}, and the residual standard deviation
#' of the amounts is the attribute \code{"sc"} and the \code{Residual} line
#' of the print; for the others \code{"sc"} is 1, as in lme4. The negative
#' binomial size is a family parameter: \code{print} and \code{summary} of
#' the fit show it, and \code{family(fit)} holds it.
#'
#' @param x a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}, or
#'   for \code{print} a \code{"VarCorr.vm"} object.
#' @param sigma not available (the generic's scale argument): any value
#'   stops with an error.
#' @param digits significant digits.
#' @param comp what to print: \code{"Std.Dev."}, \code{"Variance"} or both.
#' @param row.names,optional not used (as in the generic); any value given
#'   stops with an error.
#' @param ... not used: any argument given here stops with an error naming it.
#' @return An object of class \code{"VarCorr.vm"}. \code{as.data.frame}
#'   gives lme4's long form: one row per variance and covariance, with
#'   columns \code{grp}, \code{var1}, \code{var2} (\code{NA} for a
#'   variance), \code{vcov} and \code{sdcor} (the sd, or the correlation).
#' @export
VarCorr.vm_fit <- function(x, sigma = 1, ...) {
  check_dots("VarCorr", ...)
  if (!missing(sigma))
    stop("velmoran: VarCorr() takes no sigma; the residual sd of a two-part fit is ",
         "sigma(fit)", call. = FALSE)
  vc <- x$varcorr
  sd <- vc$sd
  nm <- names(sd)
  C <- if (is.null(vc$corr)) diag(length(sd)) else vc$corr_matrix
  dimnames(C) <- list(nm, nm)
  S <- C * outer(sd, sd)
  attr(S, "stddev") <- sd
  attr(S, "correlation") <- C
  out <- if (is.null(x$re_blocks)) stats::setNames(list(S), x$group_name)
         else split_varcorr(S, x$re_blocks, x$group_name)
  structure(out,
            sc = fit_sigma(x),
            useSc = !is.null(vc$sigma),
            correlated = !is.null(vc$corr),
            class = "VarCorr.vm")
}

#' @rdname VarCorr.vm_fit
#' @export
print.VarCorr.vm <- function(x, digits = max(3L, getOption("digits") - 2L),
                             comp = "Std.Dev.", ...) {
  check_dots("print", ...)
  if (!is.character(comp) || !all(comp %in% c("Std.Dev.", "Variance")) || !length(comp))
    stop("velmoran: comp is ", value_text(comp), " but must hold \"Std.Dev.\" and/or ",
         "\"Variance\"", call. = FALSE)
  rows <- list()
  ncorr <- 0L
  for (g in names(x)) {
    S <- x[[g]]
    sd <- attr(S, "stddev")
    d <- length(sd)
    tab <- cbind(Groups = c(g, rep("", d - 1L)), Name = names(sd))
    if ("Variance" %in% comp) tab <- cbind(tab, Variance = format(sd^2, digits = digits))
    if ("Std.Dev." %in% comp) tab <- cbind(tab, Std.Dev. = format(sd, digits = digits))
    # lme4's layout: the correlations of each effect with those before it
    # on its row, under a single "Corr" heading
    C <- NULL
    if (d >= 2L && isTRUE(attr(x, "correlated"))) {
      C <- formatC(attr(S, "correlation"), format = "f", digits = max(2L, digits - 2L))
      lower <- lower.tri(C)
      C[lower] <- formatC(C[lower], width = max(nchar(C[lower])))
      C[!lower] <- ""
      C <- unname(C[, -d, drop = FALSE])
    }
    rows[[g]] <- list(tab = tab, corr = C)
    ncorr <- max(ncorr, if (is.null(C)) 0L else ncol(C))
  }
  if (isTRUE(attr(x, "useSc"))) {
    res <- rows[[1L]]$tab[1L, , drop = FALSE]
    res[1L, ] <- ""
    res[1L, "Groups"] <- "Residual"
    if ("Variance" %in% comp) res[1L, "Variance"] <- format(attr(x, "sc")^2, digits = digits)
    if ("Std.Dev." %in% comp) res[1L, "Std.Dev."] <- format(attr(x, "sc"), digits = digits)
    rows[["Residual"]] <- list(tab = res, corr = NULL)
  }
  m <- do.call(rbind, lapply(rows, function(r) {
    C <- matrix("", nrow(r$tab), ncorr)
    if (!is.null(r$corr)) C[, seq_len(ncol(r$corr))] <- r$corr
    cbind(r$tab, C)
  }))
  if (ncorr > 0L) colnames(m)[ncol(m) - ncorr + seq_len(ncorr)] <- c("Corr", rep("", ncorr - 1L))
  rownames(m) <- rep("", nrow(m))
  print(m, quote = FALSE)
  invisible(x)
}

#' @rdname VarCorr.vm_fit
#' @export
as.data.frame.VarCorr.vm <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots("as.data.frame", ...)
  if (!is.null(row.names) || !isFALSE(optional))
    stop("velmoran: as.data.frame() of VarCorr takes neither row.names nor optional",
         call. = FALSE)
  out <- list()
  for (g in names(x)) {
    S <- x[[g]]
    sd <- attr(S, "stddev")
    nm <- names(sd)
    out[[length(out) + 1L]] <- data.frame(grp = g, var1 = nm, var2 = NA_character_,
                                          vcov = sd^2, sdcor = unname(sd),
                                          stringsAsFactors = FALSE)
    # the covariances in lme4's order: below the diagonal, column by column
    if (length(sd) >= 2L && isTRUE(attr(x, "correlated"))) {
      lt <- lower.tri(S)
      out[[length(out) + 1L]] <- data.frame(grp = g, var1 = nm[col(S)[lt]],
                                            var2 = nm[row(S)[lt]], vcov = S[lt],
                                            sdcor = attr(S, "correlation")[lt],
                                            stringsAsFactors = FALSE)
    }
  }
  if (isTRUE(attr(x, "useSc")))
    out[[length(out) + 1L]] <- data.frame(grp = "Residual", var1 = NA_character_,
                                          var2 = NA_character_, vcov = attr(x, "sc")^2,
                                          sdcor = attr(x, "sc"), stringsAsFactors = FALSE)
  out <- do.call(rbind, out)
  rownames(out) <- NULL
  out
}
