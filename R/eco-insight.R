# Methods for insight's generics, through which performance, parameters
# and ggeffects read a model. Registered when insight is loaded (NAMESPACE
# S3method(insight::..., vm_fit)); insight is only suggested.

#' @exportS3Method insight::is_mixed_model
is_mixed_model.vm_fit <- function(x) TRUE

#' @exportS3Method insight::find_formula
find_formula.vm_fit <- function(x, verbose = TRUE, ...) {
  out <- list(conditional = fixed_part_formula(x), random = random_term_formula(x))
  class(out) <- c("insight_formula", "list")
  out
}

#' @exportS3Method insight::find_random
find_random.vm_fit <- function(x, split_nested = FALSE, flatten = FALSE) {
  g <- grouping_names(x)
  if (isTRUE(flatten)) g else list(random = g)
}

#' @exportS3Method insight::find_random_slopes
find_random_slopes.vm_fit <- function(x) {
  nm <- unlist(lapply(VarCorr(x), function(S) names(attr(S, "stddev"))))
  slopes <- unique(setdiff(nm, "(Intercept)"))
  if (length(slopes)) list(random = slopes) else NULL
}

#' @exportS3Method insight::get_random
get_random.vm_fit <- function(x) {
  mf <- stats::model.frame(x)
  mf[, intersect(grouping_names(x), names(mf)), drop = FALSE]
}

#' @exportS3Method insight::find_parameters
find_parameters.vm_fit <- function(x, effects = c("all", "fixed", "random"),
                                   component = "all", flatten = FALSE, ...) {
  effects <- match.arg(effects)
  # per grouping factor, as lme4's ranef() has them
  re <- lapply(unclass(ranef(x, condVar = FALSE)), function(v)
    if (is.null(dim(v))) "(Intercept)" else colnames(v))
  out <- switch(effects, fixed = list(conditional = names(fixef(x))),
                random = list(random = re),
                all = list(conditional = names(fixef(x)), random = re))
  if (isTRUE(flatten)) unique(unlist(out, use.names = FALSE)) else out
}

#' @exportS3Method insight::get_parameters
get_parameters.vm_fit <- function(x, effects = c("fixed", "random"), ...) {
  effects <- match.arg(effects)
  if (effects == "random") {
    re <- ranef(x, condVar = FALSE)
    return(lapply(unclass(re), as.data.frame))
  }
  b <- fixef(x)
  data.frame(Parameter = names(b), Estimate = unname(b), stringsAsFactors = FALSE)
}

#' @exportS3Method insight::get_statistic
get_statistic.vm_fit <- function(x, ...) {
  t <- fixed_effect_rows(x)
  out <- data.frame(Parameter = t$term, Statistic = t$statistic, stringsAsFactors = FALSE)
  attr(out, "statistic") <- "z-statistic"
  out
}

#' @exportS3Method insight::find_statistic
find_statistic.vm_fit <- function(x, ...) "z-statistic"

#' @exportS3Method insight::get_loglikelihood
get_loglikelihood.vm_fit <- function(x, ...) logLik(x)

#' @exportS3Method insight::get_df
get_df.vm_fit <- function(x, type = "residual", ...) {
  # the Wald statistics are z tests: other types of df are infinite
  switch(type, residual = stats::df.residual(x), model = attr(logLik(x), "df"), Inf)
}

#' @exportS3Method insight::get_varcov
get_varcov.vm_fit <- function(x, component = "conditional", effects = "fixed", ...) {
  vcov(x)
}

#' @exportS3Method insight::link_inverse
link_inverse.vm_fit <- function(x, ...) stats::family(x)$linkinv

#' @exportS3Method insight::link_function
link_function.vm_fit <- function(x, ...) stats::family(x)$linkfun

#' @exportS3Method insight::get_sigma
get_sigma.vm_fit <- function(x, ci = NULL, verbose = TRUE, ...) {
  s <- stats::sigma(x)
  class(s) <- c("insight_aux", class(s))
  s
}

#' @exportS3Method insight::get_residuals
get_residuals.vm_fit <- function(x, weighted = FALSE, verbose = TRUE, type = "deviance", ...) {
  stats::residuals(x, type = type)
}

#' @exportS3Method insight::get_modelmatrix
get_modelmatrix.vm_fit <- function(x, ...) stats::model.matrix(x)

# Predictions with intervals of the fixed part (its standard error on the
# link scale, mapped through the inverse link), as ggeffects and
# insight's consumers read them: a vector with the attribute ci_data
# (SE, CI_low, CI_high). New data are predicted at the population level
# unless include_random = TRUE.
#' @exportS3Method insight::get_predicted
get_predicted.vm_fit <- function(x, data = NULL, predict = "expectation", ci = 0.95,
                                 include_random = "default", verbose = TRUE, ...) {
  with_re <- if (identical(include_random, "default")) is.null(data) else isTRUE(include_random)
  if (!predict %in% c("expectation", "link", "response"))
    stop("velmoran: predict is ", value_text(predict), " but must be \"expectation\", ",
         "\"link\" or \"response\"", call. = FALSE)
  gg <- ggeffects_type()
  if (!is.null(gg) && !gg %in% c("fe", "re"))
    stop("velmoran: ggeffects' type \"", gg, "\" is not available for velmoran fits: its ",
         "predictions are those of the fixed part (type = \"fixed\"), or with the interval ",
         "ggeffects gives lme4's fits for type = \"random\"", call. = FALSE)
  p <- stats::predict(x, newdata = data, re.form = if (with_re) NULL else NA, type = "link",
                      se.fit = TRUE, allow.new.levels = TRUE)
  eta <- unname(p$fit)
  se <- unname(p$se.fit)
  # ggeffects' type = "random" on lme4's fits: the population-level
  # prediction (the grid's levels are new to the fit), its interval from the
  # fixed part's variance plus the residual variance sigma^2 on the link
  # scale (1 for the binomial and Poisson families)
  if (identical(gg, "re")) se <- sqrt(se^2 + stats::sigma(x)^2)
  linv <- if (predict == "link") identity else stats::family(x)$linkinv
  out <- linv(eta)
  if (!is.null(ci)) {
    z <- stats::qnorm((1 + ci) / 2)
    attr(out, "ci_data") <- data.frame(SE = se, CI_low = linv(eta - z * se),
                                       CI_high = linv(eta + z * se))
  }
  class(out) <- c("get_predicted", "numeric")
  out
}

# The type ggeffects was asked for ("fe", "re", ...) when it is the caller:
# it hands models it has no method of its own for to get_predicted()
# without it, so it is read from the innermost of its frames that holds it.
ggeffects_type <- function() {
  if (!isNamespaceLoaded("ggeffects")) return(NULL)
  ns <- asNamespace("ggeffects")
  for (i in rev(seq_len(sys.nframe()))) {
    if (!identical(topenv(environment(sys.function(i))), ns)) next
    type <- get0("type", envir = sys.frame(i), inherits = FALSE)
    if (is.character(type) && length(type) == 1L) return(type)
  }
  NULL
}

# Variance components for Nakagawa's R2 and the ICC, with the meanings
# insight gives them for a glmer fit of the same model: var.fixed, the
# variance of the fixed part of the linear predictor over the rows;
# var.random, the mean over the rows of z' Sigma z (z the row's
# random-effect covariates); var.distribution, the observation-level
# variance on the link scale (pi^2 / 3 for the logit, 1 for the probit;
# for log-link counts the lognormal approximation log(1 + 1/mu + 1/theta)
# at mu = exp(intercept of the model with the same random part and no
# fixed covariates)). No observation-level effects: var.dispersion is 0.
#' @exportS3Method insight::get_variance
get_variance.vm_fit <- function(x, component = c("all", "fixed", "random", "residual",
                                                 "distribution", "dispersion", "intercept",
                                                 "slope", "rho01", "rho00"),
                                verbose = TRUE, tolerance = 1e-05, ...) {
  component <- match.arg(component)
  if (identical(x$kind, "twopart"))
    stop("velmoran: variance components of a two-part fit are not available", call. = FALSE)
  X <- stats::model.matrix(x)
  vc <- VarCorr(x)
  Xr <- if ("(Intercept)" %in% colnames(X)) X else cbind(`(Intercept)` = 1, X)
  # each term's z' Sigma z, its covariates read from the fixed design
  var_random <- 0
  var_int <- var_slope <- cor_si <- NULL
  for (g in names(vc)) {
    S <- vc[[g]]
    nm <- rownames(S)
    zcols <- intersect(nm, colnames(Xr))
    if (verbose && length(zcols) < length(nm))
      warning("velmoran: random slopes not among the fixed effects (",
              paste(setdiff(nm, zcols), collapse = ", "), ") do not enter var.random, as ",
              "in insight's convention", call. = FALSE)
    Z <- Xr[, zcols, drop = FALSE]
    var_random <- var_random + sum((Z %*% S[zcols, zcols, drop = FALSE]) * Z) / nrow(Z)
    sd <- attr(S, "stddev")
    if (nm[1L] == "(Intercept)") var_int <- c(var_int, stats::setNames(sd[[1L]]^2, g))
    if (length(setdiff(nm, "(Intercept)")))
      var_slope <- c(var_slope, stats::setNames(sd[nm != "(Intercept)"]^2,
                                                paste0(g, ".", nm[nm != "(Intercept)"])))
    if (length(nm) == 2L && nm[1L] == "(Intercept)" && isTRUE(attr(vc, "correlated")) &&
        attr(S, "correlation")[2L, 1L] != 0)
      cor_si <- c(cor_si, stats::setNames(attr(S, "correlation")[2L, 1L], g))
  }
  var_fixed <- stats::var(drop(X %*% fixef(x)))
  fam <- stats::family(x)
  var_dist <- switch(fam$link, logit = pi^2 / 3, probit = 1, log = count_variance(x, fam, verbose))
  out <- list(var.fixed = var_fixed, var.random = var_random,
              var.residual = var_dist, var.distribution = var_dist, var.dispersion = 0,
              var.intercept = var_int, var.slope = var_slope, cor.slope_intercept = cor_si)
  out <- switch(component, all = out, fixed = out["var.fixed"], random = out["var.random"],
                residual = out["var.residual"], distribution = out["var.distribution"],
                dispersion = out["var.dispersion"], intercept = out["var.intercept"],
                slope = out["var.slope"], rho01 = out["cor.slope_intercept"], rho00 = list())
  Filter(Negate(is.null), out)
}

# log(1 + 1/mu + 1/theta) at the mean of the model with the fit's random
# part and only an intercept (and the offset) in the fixed part; theta is
# infinite for the Poisson family.
count_variance <- function(x, fam, verbose) {
  f <- stats::formula(x)
  rhs <- f[[3L]]
  offs <- offset_terms(drop_bars(rhs))
  null_rhs <- Reduce(function(a, b) call("+", a, b), c(list(1), offs, find_bars(rhs)))
  nf <- stats::as.formula(call("~", f[[2L]], null_rhs), env = environment(f))
  null_fit <- suppressWarnings(update_in_formula_env(x, formula = nf))
  mu <- exp(unname(fixef(null_fit)[1L]))
  if (verbose && mu < 6)
    warning("velmoran: mu of ", format(mu, digits = 2), " is too close to zero: the ",
            "lognormal approximation of the distribution variance may be unreliable",
            call. = FALSE)
  theta <- if (is.null(fam$theta)) Inf else fam$theta
  log1p(1 / mu + 1 / theta)
}

# The offset(...) calls of a formula's right-hand side.
offset_terms <- function(term) {
  if (is.null(term) || !is.call(term)) return(list())
  if (identical(term[[1L]], as.name("offset"))) return(list(term))
  if (identical(term[[1L]], as.name("+")) || identical(term[[1L]], as.name("(")))
    return(unlist(lapply(as.list(term)[-1L], offset_terms), recursive = FALSE))
  list()
}

# Fits of several grouping factors read the same way: these methods ask
# the fit's own methods (VarCorr, fixef, model.frame, ...) for every term.

#' @exportS3Method insight::is_mixed_model
is_mixed_model.vm_crossed <- is_mixed_model.vm_fit

#' @exportS3Method insight::find_formula
find_formula.vm_crossed <- find_formula.vm_fit

#' @exportS3Method insight::find_random
find_random.vm_crossed <- find_random.vm_fit

#' @exportS3Method insight::find_random_slopes
find_random_slopes.vm_crossed <- find_random_slopes.vm_fit

#' @exportS3Method insight::get_random
get_random.vm_crossed <- get_random.vm_fit

#' @exportS3Method insight::find_parameters
find_parameters.vm_crossed <- find_parameters.vm_fit

#' @exportS3Method insight::get_parameters
get_parameters.vm_crossed <- get_parameters.vm_fit

#' @exportS3Method insight::get_statistic
get_statistic.vm_crossed <- get_statistic.vm_fit

#' @exportS3Method insight::find_statistic
find_statistic.vm_crossed <- find_statistic.vm_fit

#' @exportS3Method insight::get_loglikelihood
get_loglikelihood.vm_crossed <- get_loglikelihood.vm_fit

#' @exportS3Method insight::get_df
get_df.vm_crossed <- get_df.vm_fit

#' @exportS3Method insight::get_varcov
get_varcov.vm_crossed <- get_varcov.vm_fit

#' @exportS3Method insight::link_inverse
link_inverse.vm_crossed <- link_inverse.vm_fit

#' @exportS3Method insight::link_function
link_function.vm_crossed <- link_function.vm_fit

#' @exportS3Method insight::get_sigma
get_sigma.vm_crossed <- get_sigma.vm_fit

#' @exportS3Method insight::get_residuals
get_residuals.vm_crossed <- get_residuals.vm_fit

#' @exportS3Method insight::get_modelmatrix
get_modelmatrix.vm_crossed <- get_modelmatrix.vm_fit

#' @exportS3Method insight::get_variance
get_variance.vm_crossed <- get_variance.vm_fit

#' @exportS3Method insight::get_predicted
get_predicted.vm_crossed <- get_predicted.vm_fit
