# Methods for performance's generics. icc() needs none of its own: it reads
# insight's is_mixed_model() and get_variance(), given in eco-insight.R.

#' @exportS3Method performance::r2
r2.vm_fit <- function(model, ci = NULL, tolerance = 1e-05, ...) {
  performance::r2_nakagawa(model, ci = ci, tolerance = tolerance, ...)
}

# lme4's rule: a fit is singular when a diagonal entry of the relative
# covariance factor (here the Cholesky factor of the random-effect
# covariance, the residual scale being 1) is below the tolerance.
#' @exportS3Method performance::check_singularity
check_singularity.vm_fit <- function(x, tolerance = 1e-05, ...) {
  if (isTRUE(x$singular)) return(TRUE)
  vc <- VarCorr(x)
  sc <- attr(vc, "sc")
  if (is.null(sc)) sc <- 1
  any(vapply(vc, function(S) {
    sd <- attr(S, "stddev")
    # diag of chol(S) / sigma, pivoting only when an sd is exactly 0
    if (any(sd < tolerance)) return(TRUE)
    L <- tryCatch(t(chol(attr(S, "correlation"))), error = function(e) NULL)
    is.null(L) || any(abs(diag(L) * sd / sc) < tolerance)
  }, NA))
}

# The Pearson chi-square over the residual degrees of freedom, from the
# residuals conditional on the modes, as performance gives it for glmer.
#' @exportS3Method performance::check_overdispersion
check_overdispersion.vm_fit <- function(x, verbose = TRUE, ...) {
  fam <- stats::family(x)
  if (!(fam$family %in% c("binomial", "poisson") || grepl("Negative Binomial", fam$family)))
    stop("velmoran: overdispersion checks are for binomial or count models", call. = FALSE)
  if (fam$family == "binomial" && all(binomial_trials(x) == 1))
    stop("velmoran: overdispersion checks cannot be used for a binary response",
         call. = FALSE)
  rdf <- stats::df.residual(x)
  rp <- stats::residuals(x, type = "pearson")
  chisq <- sum(rp^2, na.rm = TRUE)
  out <- list(chisq_statistic = chisq, dispersion_ratio = chisq / rdf, residual_df = rdf,
              p_value = stats::pchisq(chisq, df = rdf, lower.tail = FALSE))
  class(out) <- c("check_overdisp", "see_check_overdisp")
  attr(out, "object_name") <- deparse1l(substitute(x))
  out
}

# The metrics performance gives for a glmer fit: AIC, AICc, BIC, the two
# R2, the adjusted ICC, RMSE, sigma, and for binomial and count models the
# log loss and scoring rules.
#' @exportS3Method performance::model_performance
model_performance.vm_fit <- function(model, metrics = "all", verbose = TRUE, ...) {
  all_metrics <- c("AIC", "AICc", "BIC", "R2", "ICC", "RMSE", "SIGMA", "LOGLOSS", "SCORE")
  if (identical(metrics, "all")) metrics <- all_metrics
  if (identical(metrics, "common")) metrics <- c("AIC", "BIC", "R2", "ICC", "RMSE")
  metrics <- toupper(metrics)
  bad <- setdiff(metrics, toupper(all_metrics))
  if (length(bad))
    stop("velmoran: metrics ", paste0("\"", bad, "\"", collapse = ", "), " not available; ",
         "they are ", paste(all_metrics, collapse = ", "), call. = FALSE)
  fam <- stats::family(model)
  binom <- fam$family == "binomial"
  ll <- logLik(model)
  k <- attr(ll, "df")
  n <- stats::nobs(model)
  out <- list()
  if ("AIC" %in% metrics) out$AIC <- stats::AIC(model)
  if ("AICC" %in% metrics) out$AICc <- stats::AIC(model) + 2 * k * (k + 1) / (n - k - 1)
  if ("BIC" %in% metrics) out$BIC <- stats::BIC(model)
  if ("R2" %in% metrics) {
    r <- suppressWarnings(performance::r2_nakagawa(model, verbose = FALSE))
    if (!all(is.na(r))) out <- c(out, r)
  }
  if ("ICC" %in% metrics) {
    i <- suppressWarnings(performance::icc(model))
    if (!all(is.na(i)) && !is.null(i)) out$ICC <- i$ICC_adjusted
  }
  if ("RMSE" %in% metrics) out$RMSE <- performance::performance_rmse(model, verbose = verbose)
  if ("SIGMA" %in% metrics) out$Sigma <- stats::sigma(model)
  if ("LOGLOSS" %in% metrics && binom)
    out$Log_loss <- performance::performance_logloss(model, verbose = verbose)
  if ("SCORE" %in% metrics && (binom || fam$link == "log")) {
    s <- performance::performance_score(model, verbose = verbose)
    if (!is.na(s$logarithmic)) out$Score_log <- s$logarithmic
    if (!is.na(s$spherical)) out$Score_spherical <- s$spherical
  }
  out <- as.data.frame(lapply(out, unname))
  row.names(out) <- NULL
  class(out) <- c("performance_model", class(out))
  out
}

# The numbers of trials of a binomial fit's rows, from its model frame: the
# row sums of a two-column response, the weights of a proportion, or 1.
binomial_trials <- function(fit) {
  mf <- stats::model.frame(fit)
  y <- stats::model.response(mf)
  if (is.matrix(y)) return(rowSums(y))
  w <- stats::model.weights(mf)
  if (!is.null(w)) w else rep(1, NROW(y))
}

#' @exportS3Method performance::r2
r2.vm_crossed <- r2.vm_fit

#' @exportS3Method performance::check_singularity
check_singularity.vm_crossed <- check_singularity.vm_fit

#' @exportS3Method performance::check_overdispersion
check_overdispersion.vm_crossed <- check_overdispersion.vm_fit
