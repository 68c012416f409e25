# emmeans support: the reference grid is built from the fixed part of the
# model, with the fixed effects, their covariance and the family's link
# (so that type = "response" and regrid() back-transform). The Wald
# statistics are referred to the normal distribution (df = Inf), as
# emmeans does for glmer fits.

#' @exportS3Method emmeans::recover_data
recover_data.vm_fit <- function(object, ...) {
  if (identical(object$kind, "twopart"))
    stop("velmoran: emmeans of a two-part fit is not available: its two parts have ",
         "separate fixed effects", call. = FALSE)
  mf <- stats::model.frame(object)
  emmeans::recover_data(object$call, stats::delete.response(stats::terms(object)),
                        attr(mf, "na.action"), frame = mf, ...)
}

#' @exportS3Method emmeans::recover_data
recover_data.vm_crossed <- recover_data.vm_fit

#' @exportS3Method emmeans::emm_basis
emm_basis.vm_fit <- function(object, trms, xlev, grid, vcov., ...) {
  V <- if (missing(vcov.)) vcov(object)
       else if (is.function(vcov.)) vcov.(object)
       else as.matrix(vcov.)
  Xfit <- stats::model.matrix(object)
  contrasts <- attr(Xfit, "contrasts")
  m <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  X <- stats::model.matrix(trms, m, contrasts.arg = contrasts)
  b <- fixef(object)
  nbasis <- matrix(NA_real_)
  if (length(b) < ncol(X)) {
    # aliased columns were dropped by the fit: they are not estimable
    full <- stats::setNames(rep(NA_real_, ncol(X)), colnames(X))
    full[names(b)] <- b
    b <- full
    mfit <- stats::model.matrix(trms, stats::model.frame(object), contrasts.arg = contrasts)
    nbasis <- estimability::nonest.basis(mfit)
  }
  misc <- emmeans::.std.link.labels(stats::family(object), list())
  list(X = X, bhat = b, nbasis = nbasis, V = V,
       dffun = function(k, dfargs) Inf, dfargs = list(), misc = misc)
}

#' @exportS3Method emmeans::emm_basis
emm_basis.vm_crossed <- emm_basis.vm_fit
