# Cluster-robust covariance. The groups are the independent units: the
# library returns each group's score (the derivative of its marginal
# log-likelihood) at the estimate, and the sandwich is
#   V_rob = V (sum_i s_i s_i') V,
# V the inverse of the observed information, all in the optimiser's
# parameters theta. Its fixed-effects block does not depend on how the
# variance parameters are parametrised (the sandwich transforms as a
# covariance under any smooth one-to-one map of them). Parameters the fit
# treats as known (on a boundary) have no variance in V and are held known
# here too.

# Per-group scores at the estimate (groups x parameters in theta).
cluster_scores <- function(fit) {
  es <- fit_engine_setup(fit)
  layout <- es$layout
  eng <- make_engine(es$setup, es$arrays, es$rule, es$points, es$cluster, es$threads)
  on.exit(eng$close())
  th <- fit$theta
  obj <- objective(eng, layout, th, seq_along(th), es$upper)
  S <- obj$scores(th)
  if (is.null(S))
    stop("velmoran: per-group scores are given by the adaptive rule only; this fit used ",
         "rule = \"", fit$rule, "\"", call. = FALSE)
  dimnames(S) <- list(rownames(ranef(fit, condVar = FALSE)[[1L]]), names(th))
  S
}

#' Scores and bread for sandwich estimators
#'
#' \code{sandwich::estfun(fit)} gives the per-group scores (one row per
#' level of the grouping factor, one column per parameter of
#' \code{fit$theta}, the optimiser's scale), \code{sandwich::bread(fit)} the
#' number of groups times \code{vcov(fit, full = TRUE)}, so that
#' \code{sandwich::sandwich(fit)} is the cluster-robust covariance of all
#' parameters and \code{vcov(fit, type = "robust")} its fixed-effects
#' block. Parameters held known at a boundary get no variance.
#'
#' @param x a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}
#'   with the adaptive rule.
#' @param ... not used: any argument given here stops with an error naming it.
#' @return A matrix.
#' @name vm_fit-sandwich
#' @exportS3Method sandwich::estfun
estfun.vm_fit <- function(x, ...) {
  check_dots("estfun", ...)
  cluster_scores(x)
}

#' @rdname vm_fit-sandwich
#' @exportS3Method sandwich::bread
bread.vm_fit <- function(x, ...) {
  check_dots("bread", ...)
  V <- known_zero(vcov(x, full = TRUE))
  V * nrow(ranef(x, condVar = FALSE)[[1L]])
}

# A covariance with the rows and columns of parameters held known (NA) set
# to 0.
known_zero <- function(V) {
  unknown <- is.na(diag(V))
  V[unknown, ] <- 0
  V[, unknown] <- 0
  V
}

# The cluster-robust covariance of all parameters (full = TRUE) or of the
# fixed effects.
robust_vcov <- function(fit, full = FALSE) {
  V <- known_zero(vcov(fit, full = TRUE))
  S <- cluster_scores(fit)
  R <- V %*% crossprod(S) %*% V
  R <- (R + t(R)) / 2
  held <- is.na(diag(vcov(fit, full = TRUE)))
  R[held, ] <- NA_real_
  R[, held] <- NA_real_
  dimnames(R) <- dimnames(V)
  if (isTRUE(full)) return(R)
  b <- names(fixef(fit))
  R[b, b, drop = FALSE]
}
