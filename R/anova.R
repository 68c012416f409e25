# Likelihood-ratio tests between nested fits.

# The fixed-effect columns of a fit, by part for the two-part model.
fixed_columns <- function(fit) names(fixef(fit))

# Why `small` is not nested in `big` (both fits to the same data), or NULL
# when it is: the same model or the Poisson inside the negative binomial,
# fixed-effect columns and random-effect terms that are subsets, and no
# correlation in the smaller model that the larger one lacks.
not_nested <- function(small, big) {
  fam_ok <- identical(small$kind, big$kind) || big$kind %in% fit_fam(small)$nested_in
  if (!fam_ok)
    return(paste0("a ", small$kind, " model is not nested in a ", big$kind, " model"))
  if (!identical(small$scale, big$scale))
    return(paste0("the amounts are normal on the ", small$scale, " scale in one fit and on the ",
                  big$scale, " scale in the other"))
  extra <- setdiff(fixed_columns(small), fixed_columns(big))
  if (length(extra))
    return(paste0("the fixed effect", if (length(extra) > 1L) "s", " ",
                  paste(extra, collapse = ", "), " of the smaller model ",
                  if (length(extra) > 1L) "are" else "is", " not in the larger one"))
  extra <- setdiff(small$re_terms, big$re_terms)
  if (length(extra))
    return(paste0("the random effect ", paste(extra, collapse = ", "),
                  " of the smaller model is not in the larger one"))
  if (small$re_form == "correlated" && big$re_form == "uncorrelated")
    return("the smaller model has correlated random effects, the larger one uncorrelated")
  extra <- setdiff(free_correlations(small), free_correlations(big))
  if (length(extra))
    return(paste0("the smaller model estimates the correlation of ", extra[1L],
                  ", which the larger one holds at 0"))
  NULL
}

same_data <- function(a, b) {
  isTRUE(all.equal(as.numeric(a$y), as.numeric(b$y))) &&
    isTRUE(all.equal(as.numeric(a$trials), as.numeric(b$trials))) &&
    identical(as.integer(a$group), as.integer(b$group)) &&
    identical(a$ybin, b$ybin)
}

#' Likelihood-ratio tests between nested fits
#'
#' Compares two or more velmoran fits of nested models to the same data,
#' ordered by their number of parameters, as lme4's \code{anova} does:
#' for each model its number of parameters, AIC, BIC, log-likelihood and
#' deviance (\eqn{-2 \log L}), and for each after the first the chi-square
#' statistic (twice the gain in log-likelihood over the previous model),
#' its degrees of freedom (the difference in parameters) and p-value.
#'
#' The fits must use the same observations (the same responses and groups,
#' after the handling of missing values) and be nested: the same family (or
#' the Poisson inside the negative binomial), the fixed-effect columns and
#' random effects of each smaller model among those of the next larger one,
#' and no correlation in the smaller model that the larger one lacks.
#' Anything else stops with an error that says which condition fails.
#' A test of a standard deviation of 0, or of the Poisson against the
#' negative binomial, has its null value on the boundary of the parameter
#' space; the chi-square p-value is then conservative (about twice the
#' correct one).
#'
#' @param object a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}.
#' @param ... further fits to compare with \code{object}.
#' @param model.names names of the models in the table; by default the
#'   expressions of the arguments.
#' @return A table of class \code{c("anova", "data.frame")}.
#' @export
anova.vm_fit <- function(object, ..., model.names = NULL) {
  dots <- list(...)
  exprs <- as.list(match.call(expand.dots = FALSE)$...)
  if (length(dots) == 0L)
    stop("velmoran: anova() compares two or more nested velmoran fits; it was given one",
         call. = FALSE)
  dn <- names(dots)
  if (!is.null(dn) && any(nzchar(dn)))
    stop("velmoran: anova() does not take the argument",
         if (sum(nzchar(dn)) > 1L) "s", " ",
         paste0("`", dn[nzchar(dn)], "`", collapse = ", "), call. = FALSE)
  if (any(vapply(dots, inherits, NA, c("vm_crossed", "vm_nested_fit")))) {
    cl <- match.call()
    cl[[1L]] <- anova_several
    return(eval(cl, parent.frame()))
  }
  bad <- which(!vapply(dots, inherits, logical(1L), "vm_fit"))
  if (length(bad))
    stop("velmoran: anova() compares velmoran fits; argument ", bad[1L] + 1L, " (",
         deparse1l(exprs[[bad[1L]]]), ") is a ", class(dots[[bad[1L]]])[1L], call. = FALSE)
  fits <- c(list(object), dots)
  nm <- if (is.null(model.names)) {
    c(deparse1l(match.call()$object), vapply(exprs, deparse1l, ""))
  } else {
    if (!is.character(model.names) || length(model.names) != length(fits))
      stop("velmoran: model.names must be ", length(fits), " names, one per fit", call. = FALSE)
    model.names
  }
  n <- common_nobs(vapply(fits, function(f) as.numeric(f$nobs), 0))
  for (i in seq_along(fits)[-1L])
    if (!same_data(fits[[1L]], fits[[i]]))
      stop("velmoran: anova() needs fits to the same data; ", nm[i],
           " has other responses or groups than ", nm[1L], call. = FALSE)
  s <- nested_in_order(fits, nm, vapply(fits, n_free, 0), not_nested)
  lr_table(s$fits, s$nm, vapply(s$fits, function(f) f$loglik, 0), s$npar, n)
}

# The one number of observations of the fits `nobs` are of.
common_nobs <- function(nobs) {
  if (length(unique(nobs)) > 1L)
    stop("velmoran: anova() needs fits to the same observations; the fits use ",
         paste(nobs, collapse = ", "), " observations", call. = FALSE)
  nobs[1L]
}

# The fits in order of their numbers of parameters `npar`, each nested in
# the next: why_not(small, big) is NULL, or says why `small` is not nested
# in `big`.  Returns list(fits, nm, npar) in that order.
nested_in_order <- function(fits, nm, npar, why_not) {
  o <- order(npar)
  fits <- fits[o]
  nm <- nm[o]
  npar <- npar[o]
  for (i in seq_along(fits)[-1L]) {
    if (npar[i] == npar[i - 1L])
      stop("velmoran: ", nm[i - 1L], " and ", nm[i], " have the same number of parameters ",
           "(", npar[i], "), so neither is nested in the other", call. = FALSE)
    why <- why_not(fits[[i - 1L]], fits[[i]])
    if (!is.null(why))
      stop("velmoran: ", nm[i - 1L], " is not nested in ", nm[i], ": ", why, call. = FALSE)
  }
  list(fits = fits, nm = nm, npar = npar)
}

# lme4's likelihood-ratio table of fits ordered by their numbers of
# parameters `npar`, with log-likelihoods `ll`, on `n` observations.
lr_table <- function(fits, nm, ll, npar, n) {
  chisq <- c(NA_real_, 2 * diff(ll))
  df <- c(NA_real_, diff(npar))
  tab <- data.frame(npar = npar, AIC = -2 * ll + 2 * npar, BIC = -2 * ll + log(n) * npar,
                    logLik = ll, deviance = -2 * ll, Chisq = chisq, Df = df,
                    `Pr(>Chisq)` = stats::pchisq(pmax(chisq, 0), df, lower.tail = FALSE),
                    row.names = nm, check.names = FALSE)
  data <- fits[[1L]]$call$data
  heading <- c(if (!is.null(data)) paste0("Data: ", deparse1l(data)), "Models:",
               paste0(nm, ": ", vapply(fits, function(f) deparse1l(f$formula), "")))
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}
