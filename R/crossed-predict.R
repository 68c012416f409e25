# Predictions and simulations of fits with terms of several grouping factors:
# re.form keeps the effects of the terms it names, new levels take an effect
# of 0 when allowed.

# The terms a re.form keeps: all (NULL), none (NA, ~0) or those named by a
# formula of the fit's own terms.
joint_kept_terms <- function(re.form, fit) {
  n <- length(fit$re)
  if (is.null(re.form)) return(rep(TRUE, n))
  if (identical(re.form, NA) || (inherits(re.form, "formula") &&
                                 identical(re.form[[length(re.form)]], 0)))
    return(rep(FALSE, n))
  if (!inherits(re.form, "formula"))
    stop("velmoran: re.form must be NULL, NA, ~0 or a formula of the fit's terms; it is ",
         value_text(re.form), call. = FALSE)
  asked <- vapply(expanded_bars(re.form[[length(re.form)]]), deparse1l, "")
  own <- vapply(fit$re, function(r) sub("^\\((.*)\\)$", "\\1", r$form), "")
  k <- match(asked, own)
  if (!length(asked) || anyNA(k))
    stop("velmoran: re.form names ", if (length(asked)) paste(asked[is.na(k)], collapse = ", ")
         else deparse1l(re.form), ", not terms of the fit (", paste(own, collapse = ", "), ")",
         call. = FALSE)
  seq_len(n) %in% k
}

# The linear predictor for newdata (or the fit's rows) with the terms kept.
joint_eta <- function(fit, newdata, kept, allow.new.levels) {
  if (is.null(newdata)) {
    eta <- fit$eta_fixed
    for (j in which(kept)) {
      r <- fit$re[[j]]
      eta <- eta + rowSums(joint_z(fit, j, NULL) * r$modes[as.integer(r$group), , drop = FALSE])
    }
    return(eta)
  }
  if (!is.data.frame(newdata))
    stop("velmoran: newdata must be a data frame, not ", class(newdata)[1L], call. = FALSE)
  fx <- joint_new_design(fit, newdata)
  eta <- drop(fx$X %*% fit$beta)
  if (!is.null(fx$offset)) eta <- eta + fx$offset
  for (j in which(kept)) {
    r <- fit$re[[j]]
    g <- as.character(grouping_factor_values(r$group_expr, newdata, environment(fit$formula)))
    k <- match(g, r$levels)
    if (anyNA(k) && !isTRUE(allow.new.levels))
      stop("velmoran: newdata has levels of ", r$group_name, " the fit has not seen (",
           paste(utils::head(unique(g[is.na(k)]), 3L), collapse = ", "),
           "); allow.new.levels = TRUE gives them an effect of 0", call. = FALSE)
    B <- r$modes[ifelse(is.na(k), 1L, k), , drop = FALSE]
    B[is.na(k), ] <- 0
    eta <- eta + rowSums(joint_z(fit, j, newdata) * B)
  }
  eta
}

grouping_factor_values <- function(g, d, env) {
  vals <- lapply(grouping_variables(g), function(v) as.character(eval(str2lang(v), d, env)))
  do.call(paste, c(vals, sep = ":"))
}

# The fixed design (columns of the fit's fixed effects) and offset of the
# rows of newdata.
joint_new_design <- function(fit, newdata) {
  mf <- stats::model.frame(fit$terms, newdata, na.action = stats::na.pass, xlev = fit$xlevels)
  X <- stats::model.matrix(fit$terms, mf, contrasts.arg = fit$contrasts)
  miss <- setdiff(names(fit$beta), colnames(X))
  if (length(miss)) stop("velmoran: newdata lacks the columns ", paste(miss, collapse = ", "),
                         call. = FALSE)
  list(X = X[, names(fit$beta), drop = FALSE], offset = stats::model.offset(mf))
}

joint_z <- function(fit, j, newdata) {
  r <- fit$re[[j]]
  if (is.null(newdata)) return(r$Z)
  mf <- stats::model.frame(r$formula, newdata, na.action = stats::na.pass, xlev = r$xlevels)
  stats::model.matrix(r$formula, mf, contrasts.arg = r$contrasts)[, r$columns, drop = FALSE]
}

#' @rdname vm_crossed-methods
#' @export
predict.vm_crossed <- function(object, newdata = NULL, re.form = NULL,
                               type = c("link", "response"), allow.new.levels = FALSE,
                               se.fit = FALSE, ...) {
  check_dots("predict", ...)
  type <- match.arg(type)
  eta <- joint_eta(object, newdata, joint_kept_terms(re.form, object), allow.new.levels)
  eta <- unname(eta)
  if (!isTRUE(se.fit))
    return(if (type == "response") joint_fam(object)$linkinv(eta) else eta)
  X <- if (is.null(newdata)) object$X else joint_new_design(object, newdata)$X
  fixed_part_prediction(object, eta, X, type)
}

#' @rdname vm_crossed-methods
#' @export
fitted.vm_crossed <- function(object, ...) {
  check_dots("fitted", ...)
  joint_fam(object)$linkinv(unname(object$eta))
}

# Residuals on the response's own scale: proportions of the trials for the
# binomial families, as glm gives them.
#' @rdname vm_crossed-methods
#' @param type for residuals: \code{"deviance"}, \code{"pearson"} or \code{"response"}.
#' @export
residuals.vm_crossed <- function(object, type = c("deviance", "pearson", "response"), ...) {
  check_dots("residuals", ...)
  type <- match.arg(type)
  fam <- joint_fam(object)
  mu <- fitted(object)
  n <- if (fam$trials) object$trials else 1
  y <- object$y / n
  extra <- joint_extra_values(object)
  switch(type,
         response = y - mu,
         pearson = (y - mu) * sqrt(n / fam$variance(mu, extra)),
         deviance = sign(y - mu) * sqrt(pmax(fam$dev_resids(y, mu, n, extra), 0)))
}

#' @rdname vm_crossed-methods
#' @export
simulate.vm_crossed <- function(object, nsim = 1, seed = NULL, re.form = NA, ...) {
  check_dots("simulate", ...)
  if (!is.null(seed)) set.seed(seed)
  fam <- joint_fam(object)
  kept <- joint_kept_terms(re.form, object)
  extra <- joint_extra_values(object)
  n <- object$nobs
  sims <- lapply(seq_len(nsim), function(s) {
    eta <- joint_eta(object, NULL, kept, FALSE)
    # the effects of the terms not conditioned on are drawn anew
    for (j in which(!kept)) {
      r <- object$re[[j]]
      K <- length(r$levels)
      B <- matrix(stats::rnorm(K * ncol(r$modes)), K) %*% t(object$factors[[j]])
      eta <- eta + rowSums(joint_z(object, j, NULL) * B[as.integer(r$group), , drop = FALSE])
    }
    mu <- fam$linkinv(eta)
    y <- fam$draw(n, mu, object$trials, extra)
    if (fam$trials) cbind(y, object$trials - y) else y
  })
  # as lme4 gives them: a data frame with a column per draw, each a
  # two-column matrix (successes, failures) for a binomial response
  out <- data.frame(row.names = seq_len(n))
  for (s in seq_len(nsim)) out[[paste0("sim_", s)]] <- sims[[s]]
  attr(out, "seed") <- seed
  out
}


# Predictions with the standard errors of their fixed part (the effects
# taken at their conditional modes, as for lme4's fits), on the link scale
# or, by the delta method, on the scale of the mean. Shared by the fits of
# several grouping factors, crossed or nested.
fixed_part_prediction <- function(fit, eta, X, type) {
  se <- sqrt(pmax(rowSums((X %*% vcov(fit)) * X), 0))
  if (type == "response") {
    fam <- stats::family(fit)
    se <- se * abs(fam$mu.eta(eta))
    eta <- fam$linkinv(eta)
  }
  list(fit = eta, se.fit = unname(se))
}
