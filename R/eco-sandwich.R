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
  no_group_scores(fit)
  if (inherits(fit, "vm_nested_fit")) return(nested_top_scores(fit))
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
#' \code{sandwich::vcovCL(fit)} clusters by the groups; a coarser
#' clustering of whole groups is given as a vector over the groups (one
#' value per row of \code{estfun(fit)}). For a nested fit the units are the
#' top-level groups. Fits of crossed grouping factors refuse these: they have
#' no independent units.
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
  no_group_scores(x, "the bread and per-group scores")
  V <- known_zero(vcov(x, full = TRUE))
  V * score_units(x)
}

# The number of independent units whose scores estfun() gives: the groups
# of the one grouping factor, or the top-level groups of a nested fit.
score_units <- function(fit) {
  if (inherits(fit, "vm_nested_fit")) return(length(fit$nested$levels[[1L]]$re$levels))
  nrow(ranef(fit, condVar = FALSE)[[1L]])
}

# A nested fit's log-likelihood is a sum over its top-level groups, and the
# engine returns each one's score at held anchors; at the fit's own anchors
# they sum to the fit's gradient. Groups run in the order of their levels
# (the library sorts the rows by the groups' codes).
nested_top_scores <- function(fit) {
  r <- nested_eval(nested_refit_problem(fit), fit$theta, fit$nested$anchor, re = TRUE)
  S <- r$top_score
  dimnames(S) <- list(fit$nested$levels[[1L]]$re$levels, names(fit$theta))
  S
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

# Crossed factors have no per-group scores to give: the log-likelihood is
# not a sum over the levels of any one factor (a row ties a level of each),
# so there are no independent units. A nested fit's units are its top-level
# groups (the sums of a lower level would not be independent); a fit of
# vm_shards data has no rows here to score them from.
no_group_scores <- function(fit, what = "per-group scores") {
  if (inherits(fit, "vm_crossed"))
    stop("velmoran: ", what, " are not available for a fit of crossed grouping factors (",
         paste(vapply(fit$re, `[[`, "", "form"), collapse = " + "), "): its log-likelihood ",
         "does not split into independent parts over the levels of any one factor, so a ",
         "cluster-robust covariance has no clusters to sum over", call. = FALSE)
  if (inherits(fit, "vm_nested_sharded"))
    stop("velmoran: ", what, " need the rows, and this nested fit's rows stay in the shards; ",
         "fit the data in memory for them", call. = FALSE)
  invisible(NULL)
}

#' @rdname vm_fit-sandwich
#' @exportS3Method sandwich::estfun
estfun.vm_crossed <- function(x, ...) no_group_scores(x)

#' @rdname vm_fit-sandwich
#' @exportS3Method sandwich::bread
bread.vm_crossed <- function(x, ...) no_group_scores(x, "the bread and per-group scores")

#' @rdname vm_fit-sandwich
#' @exportS3Method sandwich::vcovHC
vcovHC.vm_fit <- function(x, ...) {
  no_group_scores(x, "robust covariances")
  stop("velmoran: vcovHC() weighs each observation's score by the hat values of a linear ",
       "model, but the independent units of a velmoran fit are its groups: use ",
       "sandwich::sandwich() or sandwich::vcovCL() for the covariance robust over them ",
       "(vcovCL's cluster, when given, is a vector over the groups, as estfun's rows are)",
       call. = FALSE)
}

#' @exportS3Method sandwich::vcovHC
vcovHC.vm_crossed <- function(x, ...) no_group_scores(x, "robust covariances")
