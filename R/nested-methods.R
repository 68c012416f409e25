# Methods of nested fits that read the fitted rows: the linear predictor
# is X beta (+ offset) plus the conditional means of the top-level and the
# inner group of each row, as lme4 forms its conditional predictions.

nested_family <- function(fit) family_object(fit$kind)

nested_extra <- function(fit) extra_values(nested_family(fit), fit$theta)

# The linear predictor of the fitted rows with the effects of the levels
# re.form keeps (see nested_kept()).
nested_eta <- function(fit, re.form = NULL) {
  eta <- drop(fit$X %*% fit$theta[fit$fixef_idx])
  if (!is.null(fit$offset)) eta <- eta + fit$offset
  kept <- nested_kept(re.form, fit)
  if (kept[["top"]]) eta <- eta + fit$nested$top_re$mean[fit$top_index]
  if (kept[["inner"]]) eta <- eta + fit$nested$inner_re$mean[fit$inner_index]
  eta
}

# The linear predictor of the rows of newdata: the fixed part from the
# fit's formula, the levels' conditional means matched by name (an inner
# group is "class:school", as in ranef()), new levels 0 when allowed.
nested_new_eta <- function(fit, newdata, re.form, allow.new.levels) {
  if (!is.data.frame(newdata))
    bad_input("newdata must be a data frame, not ", class(newdata)[1L])
  kept <- nested_kept(re.form, fit)
  env <- environment(fit$formula)
  fx <- nested_new_design(fit, newdata)
  eta <- drop(fx$X %*% fit$theta[fit$fixef_idx])
  off <- fx$offset
  if (!is.null(fit$call$offset)) off <- c(off, 0) + eval(fit$call$offset, newdata, env)
  if (!is.null(off)) eta <- eta + off
  ex <- nested_exprs(fit)
  top <- as.character(eval(ex$top, newdata, env))
  # a written interaction (class:school) is its own label; a plain inner
  # name is labelled within its top group, as ranef() labels it
  inner <- group_labels(ex$inner, newdata, env)
  if (!(is.call(ex$inner) && identical(ex$inner[[1L]], as.name(":"))))
    inner <- paste(inner, top, sep = ":")
  add <- function(re, key, name) {
    k <- match(key, re$levels)
    if (anyNA(k) && !isTRUE(allow.new.levels))
      bad_input("newdata has levels of ", name, " the fit has not seen (",
                paste(utils::head(unique(key[is.na(k)]), 3L), collapse = ", "),
                "); allow.new.levels = TRUE gives them an effect of 0")
    ifelse(is.na(k), 0, re$mean[k])
  }
  if (kept[["top"]]) eta <- eta + add(fit$nested$top_re, top, fit$nested$top_name)
  if (kept[["inner"]]) eta <- eta + add(fit$nested$inner_re, inner, fit$nested$inner_name)
  unname(eta)
}

# The fixed design (the fit's columns) and the formula's offset of the rows
# of newdata.
nested_new_design <- function(fit, newdata) {
  tt <- stats::delete.response(stats::terms(fixed_part_formula(fit)))
  lev <- nested_xlevels(fit, tt, environment(fit$formula))
  mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = lev$xlevels)
  X <- stats::model.matrix(tt, mf, contrasts.arg = lev$contrasts)
  miss <- setdiff(colnames(fit$X), colnames(X))
  if (length(miss))
    bad_input("newdata gives no columns ", paste(miss, collapse = ", "), " of the fixed effects")
  list(X = X[, colnames(fit$X), drop = FALSE], offset = stats::model.offset(mf))
}

# The labels of a grouping expression's groups in `data`: an interaction
# a:b is "a:b" of the values, whatever their types.
group_labels <- function(expr, data, env) {
  if (is.call(expr) && identical(expr[[1L]], as.name(":")))
    return(paste(group_labels(expr[[2L]], data, env), group_labels(expr[[3L]], data, env),
                 sep = ":"))
  as.character(eval(expr, data, env))
}

# The factor levels and contrasts of the fixed part: the fit's own when it
# keeps them, else read again from the data the call named.
nested_xlevels <- function(fit, tt, env) {
  if (!is.null(fit$xlevels)) return(list(xlevels = fit$xlevels, contrasts = fit$contrasts))
  data <- if (!is.null(fit$call$data)) tryCatch(eval(fit$call$data, env), error = function(e) NULL)
  if (!is.data.frame(data)) return(list(xlevels = NULL, contrasts = NULL))
  mf <- stats::model.frame(tt, data, na.action = stats::na.pass)
  list(xlevels = stats::.getXlevels(tt, mf),
       contrasts = attr(stats::model.matrix(tt, mf), "contrasts"))
}

#' @export
predict.vm_nested_fit <- function(object, newdata = NULL, re.form = NULL,
                                  type = c("link", "response"), allow.new.levels = FALSE,
                                  se.fit = FALSE, ...) {
  check_dots("predict", ...)
  if (!is.character(type) || !(type[1L] %in% c("link", "response")))
    bad_input("type is ", value_text(type), " but must be \"link\" or \"response\"")
  eta <- if (is.null(newdata)) nested_eta(object, re.form)
         else nested_new_eta(object, newdata, re.form, allow.new.levels)
  if (!isTRUE(se.fit))
    return(if (type[1L] == "link") eta else nested_family(object)$linkinv(eta))
  X <- if (is.null(newdata)) object$X else nested_new_design(object, newdata)$X
  fixed_part_prediction(object, eta, X, type[1L])
}

#' @export
fitted.vm_nested_fit <- function(object, ...) {
  check_dots("fitted", ...)
  predict(object, type = "response")
}

#' @export
residuals.vm_nested_fit <- function(object, type = c("response", "pearson", "deviance"), ...) {
  check_dots("residuals", ...)
  if (!is.character(type) || !(type[1L] %in% c("response", "pearson", "deviance")))
    bad_input("type is ", value_text(type), " but must be \"response\", \"pearson\" or ",
              "\"deviance\"")
  mu <- fitted(object)
  # binomial responses as proportions of their trials, as glm's residuals
  n <- if (is.null(object$trials)) 1 else object$trials
  y <- object$y / n
  r <- y - mu
  if (type[1L] == "response") return(r)
  if (type[1L] == "deviance")
    return(sign(r) * sqrt(pmax(nested_family(object)$dev_resids(y, mu, n, nested_extra(object)),
                               0)))
  r / sqrt(nested_family(object)$variance(mu, nested_extra(object)) / n)
}

#' @export
coef.vm_nested_fit <- function(object, ...) {
  check_dots("coef", ...)
  b <- object$theta[object$fixef_idx]
  one <- function(re) {
    df <- as.data.frame(matrix(b, length(re$levels), length(b), byrow = TRUE,
                               dimnames = list(re$levels, names(b))), check.names = FALSE)
    if ("(Intercept)" %in% names(b)) df[["(Intercept)"]] <- df[["(Intercept)"]] + re$mean
    df
  }
  stats::setNames(list(one(object$nested$inner_re), one(object$nested$top_re)),
                  c(object$nested$inner_name, object$nested$top_name))
}

#' @export
summary.vm_nested_fit <- function(object, ...) {
  check_dots("summary", ...)
  idx <- object$fixef_idx
  est <- object$theta[idx]
  se <- sqrt(pmax(diag(object$vcov_theta)[idx], 0))
  z <- est / se
  fixed <- cbind(Estimate = est, "Std. Error" = se, "z value" = z,
                 "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
  ll <- logLik(object)
  structure(list(fit = object, fixed = fixed,
                 stats = c(AIC = stats::AIC(ll), BIC = stats::BIC(ll), logLik = as.numeric(ll),
                           deviance = -2 * as.numeric(ll))),
            class = "summary.vm_nested_fit")
}

#' @export
print.summary.vm_nested_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit <- x$fit
  what <- if (inherits(fit, "vm_nested_levels")) "Nested random effects" else
    "Nested random intercepts"
  cat(what, " by ", nested_rule_text(fit), "\n", sep = "")
  cat(" Family: ", fit$family, " (", fit$link, ")\n", sep = "")
  cat("Formula: ", deparse1l(fit$formula), "\n\n", sep = "")
  print(x$stats, digits = digits + 2L)
  cat("\nRandom effects:\n")
  print(VarCorr(fit), digits = digits)
  cat("Number of obs: ", fit$nobs, ", groups: ",
      paste0(names(fit$nested$ngroups), ", ", fit$nested$ngroups, collapse = "; "), "\n",
      sep = "")
  cat("\nFixed effects:\n")
  stats::printCoefmat(x$fixed, digits = digits)
  if (!isTRUE(fit$converged)) cat("\nThe fit did not converge: ", fit$message, "\n", sep = "")
  invisible(x)
}
