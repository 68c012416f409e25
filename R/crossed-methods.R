# Methods of fits with terms of several grouping factors (class
# "vm_crossed"), in lme4's shapes: a block of VarCorr per term, a data
# frame of ranef per grouping factor, re.form naming terms.

#' Methods of fits with terms of several grouping factors
#'
#' A formula whose random-effect terms group by more than one factor,
#' crossed \code{(1 | a) + (1 | b)}, partially crossed or nested
#' \code{(1 | a/b)}, is fitted by the Laplace approximation over all the
#' effects jointly (see \code{\link{vm_glmm}}); the fit has class
#' \code{"vm_crossed"}. \code{VarCorr} gives one covariance block per term
#' (a second term of the same factor named \code{g.1}, ...), \code{ranef} one
#' data frame per grouping factor with the conditional variances as
#' \code{"postVar"}, and \code{predict(re.form = ~ (1 | a))} keeps the
#' effects of the terms it names (\code{NA} or \code{~0}: none; \code{NULL}:
#' all).
#'
#' @param object,x a \code{"vm_crossed"} fit.
#' @param newdata data frame to predict for.
#' @param re.form which random effects to include; see Details.
#' @param type \code{"link"} or \code{"response"}.
#' @param allow.new.levels give levels absent from the fit an effect of 0.
#' @param nsim,seed number of simulated responses and the seed.
#' @param parm,level parameters and level of the Wald intervals.
#' @param condVar attach the conditional variances.
#' @param sigma not available.
#' @param digits significant digits.
#' @param correlation print the correlation of the fixed effects.
#' @param model.names names of the models in the anova table.
#' @param ... further fits for \code{anova}; otherwise not used.
#' @name vm_crossed-methods
NULL

joint_fam <- function(fit) fit$fam

# lme4's names of the terms: a factor's first term under its name, the
# next under name.1, ...
joint_term_names <- function(fit) {
  g <- vapply(fit$re, `[[`, "", "group_name")
  out <- g
  for (u in unique(g)) {
    k <- which(g == u)
    if (length(k) > 1L) out[k[-1L]] <- paste0(u, ".", seq_len(length(k) - 1L))
  }
  out
}

#' @rdname vm_crossed-methods
#' @export
fixef.vm_crossed <- function(object, ...) {
  check_dots("fixef", ...)
  object$beta
}

#' @rdname vm_crossed-methods
#' @export
vcov.vm_crossed <- function(object, ...) {
  check_dots("vcov", ...)
  i <- seq_len(object$p)
  object$vcov_theta[i, i, drop = FALSE]
}

#' @rdname vm_crossed-methods
#' @export
logLik.vm_crossed <- function(object, ...) {
  check_dots("logLik", ...)
  structure(object$loglik, df = length(object$theta), nobs = object$nobs, class = "logLik")
}

#' @rdname vm_crossed-methods
#' @export
nobs.vm_crossed <- function(object, ...) object$nobs

#' @rdname vm_crossed-methods
#' @export
deviance.vm_crossed <- function(object, ...) -2 * object$loglik

#' @rdname vm_crossed-methods
#' @export
df.residual.vm_crossed <- function(object, ...) object$nobs - length(object$theta)

#' @rdname vm_crossed-methods
#' @export
formula.vm_crossed <- function(x, ...) x$formula

#' @rdname vm_crossed-methods
#' @export
family.vm_crossed <- function(object, ...) {
  joint_fam(object)$glm_family(joint_extra_values(object))
}

#' @rdname vm_crossed-methods
#' @export
sigma.vm_crossed <- function(object, ...) 1

joint_extra_values <- function(fit) {
  fam <- joint_fam(fit)
  stats::setNames(lapply(seq_along(fam$extras), function(j)
    if (fam$extras[[j]]$par_log) exp(fit$extras[[j]]) else fit$extras[[j]]),
    vapply(fam$extras, `[[`, "", "natural"))
}

#' @rdname vm_crossed-methods
#' @export
VarCorr.vm_crossed <- function(x, sigma = 1, ...) {
  check_dots("VarCorr", ...)
  if (!missing(sigma)) stop("velmoran: VarCorr() takes no sigma", call. = FALSE)
  out <- lapply(seq_along(x$re), function(j) {
    S <- x$covariances[[j]]
    nm <- x$re[[j]]$columns
    sd <- sqrt(diag(S))
    C <- S / outer(sd, sd)
    C[!is.finite(C)] <- 0
    diag(C) <- 1
    dimnames(S) <- dimnames(C) <- list(nm, nm)
    attr(S, "stddev") <- stats::setNames(sd, nm)
    attr(S, "correlation") <- C
    S
  })
  names(out) <- joint_term_names(x)
  structure(out, sc = 1, useSc = FALSE,
            correlated = !all(vapply(x$re, `[[`, NA, "diagonal")), class = "VarCorr.vm")
}

#' @rdname vm_crossed-methods
#' @export
ranef.vm_crossed <- function(object, condVar = TRUE, ...) {
  check_dots("ranef", ...)
  g <- vapply(object$re, `[[`, "", "group_name")
  out <- lapply(unique(g), function(u) {
    k <- which(g == u)
    B <- do.call(cbind, lapply(object$re[k], function(r) {
      colnames(r$modes) <- r$columns
      r$modes
    }))
    df <- as.data.frame(B, check.names = FALSE)
    rownames(df) <- object$re[[k[1L]]]$levels
    if (isTRUE(condVar)) {
      # terms of one factor are independent: their blocks side by side
      q <- ncol(B)
      V <- array(0, c(q, q, nrow(B)))
      at <- 0L
      for (r in object$re[k]) {
        i <- at + seq_along(r$columns)
        V[i, i, ] <- r$condvar
        at <- at + length(i)
      }
      attr(df, "postVar") <- V
    }
    df
  })
  structure(stats::setNames(out, unique(g)), class = "ranef.vm")
}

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
  mf <- stats::model.frame(fit$terms, newdata, na.action = stats::na.pass, xlev = fit$xlevels)
  X <- stats::model.matrix(fit$terms, mf, contrasts.arg = fit$contrasts)
  miss <- setdiff(names(fit$beta), colnames(X))
  if (length(miss)) stop("velmoran: newdata lacks the columns ", paste(miss, collapse = ", "),
                         call. = FALSE)
  eta <- drop(X[, names(fit$beta), drop = FALSE] %*% fit$beta)
  off <- stats::model.offset(mf)
  if (!is.null(off)) eta <- eta + off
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

joint_z <- function(fit, j, newdata) {
  r <- fit$re[[j]]
  if (is.null(newdata)) return(r$Z)
  mf <- stats::model.frame(r$formula, newdata, na.action = stats::na.pass, xlev = r$xlevels)
  stats::model.matrix(r$formula, mf, contrasts.arg = r$contrasts)[, r$columns, drop = FALSE]
}

#' @rdname vm_crossed-methods
#' @export
predict.vm_crossed <- function(object, newdata = NULL, re.form = NULL,
                               type = c("link", "response"), allow.new.levels = FALSE, ...) {
  check_dots("predict", ...)
  type <- match.arg(type)
  eta <- joint_eta(object, newdata, joint_kept_terms(re.form, object), allow.new.levels)
  eta <- unname(eta)
  if (type == "response") joint_fam(object)$linkinv(eta) else eta
}

#' @rdname vm_crossed-methods
#' @export
fitted.vm_crossed <- function(object, ...) {
  check_dots("fitted", ...)
  joint_fam(object)$linkinv(unname(object$eta))
}

# The conditional mean of the response on its own scale (counts, or the
# proportion of trials as glm gives it).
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

# The estimates on their natural scale (fixed effects, each term's sds and
# correlations, the family's parameters) with their Wald covariance by the
# delta method from the optimiser's scale.
joint_natural <- function(fit) {
  th <- fit$theta
  f <- function(th) {
    par <- th[fit$p + seq_len(fit$npar_re)]
    k <- 0L
    re <- unlist(lapply(fit$re, function(r) {
      q <- length(r$columns)
      free <- packed_rc(q)
      if (r$diagonal) free <- free[free[, "row"] == free[, "col"], , drop = FALSE]
      Tm <- matrix(0, q, q)
      v <- par[k + seq_len(nrow(free))]
      k <<- k + nrow(free)
      Tm[free] <- ifelse(free[, "row"] == free[, "col"], exp(v), v)
      S <- tcrossprod(Tm)
      sd <- sqrt(diag(S))
      rc <- packed_rc(q)
      off <- rc[, "row"] > rc[, "col"]
      c(sd, if (!r$diagonal && any(off)) (S / outer(sd, sd))[rc[off, , drop = FALSE]])
    }))
    fam <- fit$fam
    ex <- th[fit$p + fit$npar_re + seq_along(fam$extras)]
    c(th[seq_len(fit$p)], re,
      vapply(seq_along(ex), function(e) if (fam$extras[[e]]$par_log) exp(ex[e]) else ex[e], 0))
  }
  tn <- joint_term_names(fit)
  nm <- c(names(fit$beta), unlist(lapply(seq_along(fit$re), function(j) {
    r <- fit$re[[j]]
    q <- length(r$columns)
    rc <- packed_rc(q)
    off <- rc[, "row"] > rc[, "col"]
    c(paste0("sd_", r$columns, "|", tn[j]),
      if (!r$diagonal && any(off))
        paste0("cor_", r$columns[rc[off, "row"]], ".", r$columns[rc[off, "col"]], "|", tn[j]))
  })), vapply(fit$fam$extras, `[[`, "", "natural"))
  est <- f(th)
  J <- vapply(seq_along(th), function(i) {
    h <- 1e-6 * max(1, abs(th[i]))
    e <- replace(numeric(length(th)), i, h)
    (f(th + e) - f(th - e)) / (2 * h)
  }, numeric(length(est)))
  V <- J %*% fit$vcov_theta %*% t(J)
  list(est = stats::setNames(est, nm), se = stats::setNames(sqrt(pmax(diag(V), 0)), nm))
}

#' @rdname vm_crossed-methods
#' @export
confint.vm_crossed <- function(object, parm, level = 0.95, ...) {
  check_dots("confint", ...)
  check_level(level)
  ns <- joint_natural(object)
  nm <- names(ns$est)
  if (missing(parm)) parm <- nm
  if (is.numeric(parm)) parm <- nm[parm]
  bad <- setdiff(parm, nm)
  if (length(bad))
    stop("velmoran: parm names ", paste(bad, collapse = ", "), ", not parameters of the fit (",
         paste(nm, collapse = ", "), ")", call. = FALSE)
  z <- stats::qnorm(1 - (1 - level) / 2)
  est <- ns$est[parm]
  se <- ns$se[parm]
  lo <- est - z * se
  hi <- est + z * se
  # sds are not below 0
  sdp <- grepl("^sd_", parm)
  lo[sdp] <- pmax(lo[sdp], 0)
  out <- cbind(lo, hi)
  dimnames(out) <- list(parm, ci_colnames(level))
  out
}

joint_describe <- function(x) {
  data <- x$call$data
  c(paste0("Random-effects model fit by maximum likelihood: ", joint_fam(x)$describe),
    paste0(" Integration: ", x$note),
    paste0(" Formula: ", deparse1l(x$formula)),
    if (!is.null(data)) paste0("    Data: ", deparse1l(data)))
}

joint_groups_text <- function(x) {
  g <- vapply(x$re, `[[`, "", "group_name")
  k <- !duplicated(g)
  paste0(g[k], ", ", vapply(x$re[k], function(r) length(r$levels), 1L), collapse = "; ")
}

joint_notes <- function(x, digits) {
  ex <- joint_extra_values(x)
  c(if (length(ex)) paste0(names(ex), ": ", vapply(ex, format, "", digits = digits),
                           collapse = ", "),
    if (isTRUE(x$singular)) "boundary (singular) fit: a random-effect sd at 0",
    if (!isTRUE(x$converged)) paste0("WARNING: the fit did not converge: ", x$message))
}

joint_stats <- function(x) {
  c(AIC = stats::AIC(x), BIC = stats::BIC(x), logLik = x$loglik, deviance = -2 * x$loglik,
    df.resid = x$nobs - length(x$theta))
}

#' @rdname vm_crossed-methods
#' @export
print.vm_crossed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print", ...)
  cat(joint_describe(x), sep = "\n")
  print(joint_stats(x), digits = digits)
  cat("Random effects:\n")
  print(VarCorr(x), digits = digits)
  cat("Number of obs: ", x$nobs, ", groups: ", joint_groups_text(x), "\n", sep = "")
  cat("Fixed effects:\n")
  print(fixef(x), digits = digits)
  notes <- joint_notes(x, digits)
  if (length(notes)) cat(notes, sep = "\n")
  invisible(x)
}

#' @rdname vm_crossed-methods
#' @export
summary.vm_crossed <- function(object, correlation = FALSE, ...) {
  check_dots("summary", ...)
  est <- fixef(object)
  se <- sqrt(diag(vcov(object)))
  z <- est / se
  structure(list(description = joint_describe(object), stats = joint_stats(object),
                 residuals = residuals(object, type = "pearson"), varcorr = VarCorr(object),
                 fixed = cbind(Estimate = est, `Std. Error` = se, `z value` = z,
                               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z))),
                 vcov = vcov(object), correlation = isTRUE(correlation),
                 nobs = object$nobs, groups = joint_groups_text(object),
                 notes = joint_notes(object, 4L)),
            class = "summary.vm_crossed")
}

#' @rdname vm_crossed-methods
#' @export
print.summary.vm_crossed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots("print", ...)
  cat(x$description, sep = "\n")
  cat("\n")
  print(x$stats, digits = digits)
  cat("\nScaled (Pearson) residuals, conditional on the modes:\n")
  q <- stats::quantile(x$residuals[is.finite(x$residuals)], names = FALSE)
  print(stats::setNames(q, c("Min", "1Q", "Median", "3Q", "Max")), digits = digits)
  cat("\nRandom effects:\n")
  print(x$varcorr, digits = digits, comp = c("Variance", "Std.Dev."))
  cat("Number of obs: ", x$nobs, ", groups: ", x$groups, "\n", sep = "")
  cat("\nFixed effects:\n")
  stats::printCoefmat(x$fixed, digits = digits)
  if (x$correlation && nrow(x$fixed) > 1L) {
    cat("\nCorrelation of fixed effects:\n")
    print(stats::cov2cor(x$vcov), digits = digits)
  }
  if (length(x$notes)) cat(x$notes, sep = "\n")
  invisible(x)
}

#' @rdname vm_crossed-methods
#' @export
anova.vm_crossed <- function(object, ..., model.names = NULL) {
  fits <- c(list(object), list(...))
  exprs <- as.list(match.call(expand.dots = FALSE)$...)
  if (length(fits) < 2L)
    stop("velmoran: anova() compares two or more nested velmoran fits; it was given one",
         call. = FALSE)
  ok <- vapply(fits, function(f) inherits(f, c("vm_fit", "vm_crossed")), NA)
  if (!all(ok))
    stop("velmoran: anova() compares velmoran fits; argument ", which(!ok)[1L], " is a ",
         class(fits[[which(!ok)[1L]]])[1L], call. = FALSE)
  nm <- if (is.null(model.names)) c(deparse1l(match.call()$object), vapply(exprs, deparse1l, ""))
        else model.names
  if (length(nm) != length(fits))
    stop("velmoran: model.names must be ", length(fits), " names, one per fit", call. = FALSE)
  nobs <- vapply(fits, function(f) as.numeric(stats::nobs(f)), 0)
  if (length(unique(nobs)) > 1L)
    stop("velmoran: anova() needs fits to the same observations; the fits use ",
         paste(nobs, collapse = ", "), " observations", call. = FALSE)
  ys <- lapply(fits, function(f) as.numeric(f$y))
  if (!all(vapply(ys[-1L], identical, NA, ys[[1L]])))
    stop("velmoran: anova() needs fits to the same responses", call. = FALSE)
  npar <- vapply(fits, function(f) attr(stats::logLik(f), "df"), 0)
  ll <- vapply(fits, function(f) as.numeric(stats::logLik(f)), 0)
  o <- order(npar)
  npar <- npar[o]
  ll <- ll[o]
  nm <- nm[o]
  if (anyDuplicated(npar))
    stop("velmoran: two of the fits have the same number of parameters (",
         npar[anyDuplicated(npar)], "), so neither is nested in the other", call. = FALSE)
  chisq <- c(NA_real_, 2 * diff(ll))
  df <- c(NA_real_, diff(npar))
  n <- nobs[1L]
  tab <- data.frame(npar = npar, AIC = -2 * ll + 2 * npar, BIC = -2 * ll + log(n) * npar,
                    logLik = ll, deviance = -2 * ll, Chisq = chisq, Df = df,
                    `Pr(>Chisq)` = stats::pchisq(pmax(chisq, 0), df, lower.tail = FALSE),
                    row.names = nm, check.names = FALSE)
  heading <- c("Models:", paste0(nm, ": ", vapply(fits[o], function(f) deparse1l(f$formula), "")))
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}
