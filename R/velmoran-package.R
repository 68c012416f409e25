#' velmoran: marginal likelihoods of random-effects models for clustered data
#'
#' The package's native library evaluates, for one parameter vector, the
#' marginal log-likelihood of a random-effects model and its derivatives,
#' integrating the random effects out cluster by cluster with integration
#' points supplied by the caller. The R functions build those points
#' (\code{\link{gauss_legendre}}, \code{\link{qmc_points}}), turn a formula
#' into the library's arrays and fit the models by maximum likelihood
#' (\code{\link{vm_glmm}}, \code{\link{vm_twopart}}).
#'
#' @useDynLib velmoran
#' @importFrom stats coef fitted logLik nobs predict vcov
#' @keywords internal
"_PACKAGE"
