# Checks of the data before a fit and of the estimate after it.

# A rank-deficient design: keep the columns of a pivoted QR decomposition
# up to its rank and drop the rest, as lme4 does (same tolerance, same
# message). The dropped columns are recorded in attr(X, "col.dropped"),
# named, with their positions in the full design.
drop_aliased <- function(X, tol = 1e-7) {
  p <- ncol(X)
  if (p == 0L) return(X)
  q <- qr(X, tol = tol, LAPACK = FALSE)
  if (q$rank == p) return(X)
  drop <- sort(q$pivot[-seq_len(q$rank)])
  n <- length(drop)
  message("fixed-effect model matrix is rank deficient so dropping ", n, " column",
          if (n > 1L) "s", " / coefficient", if (n > 1L) "s")
  keep_attr <- attributes(X)[c("assign", "contrasts")]
  Xd <- X[, -drop, drop = FALSE]
  if (!is.null(keep_attr$assign)) attr(Xd, "assign") <- keep_attr$assign[-drop]
  if (!is.null(keep_attr$contrasts)) attr(Xd, "contrasts") <- keep_attr$contrasts
  attr(Xd, "col.dropped") <- stats::setNames(drop, colnames(X)[drop])
  Xd
}

# A constant response. Returns NULL, or a list(text, infinite): `infinite`
# when the maximum lies at infinity (every trial a failure or a success,
# every count 0), so that no fit can converge.
constant_response <- function(kind, y, trials = NULL) {
  if (kind %in% c("logit", "probit")) {
    use <- trials > 0L
    if (!any(use)) return(list(text = "every row has 0 trials", infinite = TRUE))
    if (all(y[use] == 0L)) return(list(text = "every trial is a failure", infinite = TRUE))
    if (all(y[use] == trials[use])) return(list(text = "every trial is a success",
                                               infinite = TRUE))
    return(NULL)
  }
  if (all(y == y[1L]))
    return(list(text = paste0("every count is ", y[1L]), infinite = y[1L] == 0L))
  NULL
}

# Complete or quasi-complete separation by the fixed effects: the
# fixed-effects GLM has no finite maximum, and some coefficients run off
# to infinity. Fisher scoring shows it: without a convergence test
# (epsilon 1e-300 stops only at an exact fixed point) its iterates grow by
# about one unit of the linear predictor per iteration in the diverging
# directions while the fitted means of the separated rows go
# to 0 or 1, whereas a finite maximum is reached within a few iterations.
# A column is diverging when its contribution to the linear predictor
# (coefficient change times the column's root mean square) moves by more
# than one unit between iterations 15 and 40 and some fitted mean is within
# 1e-8 of its bound. Those runs are made only when the ordinary fit `g0`
# (which also gives the starting values) has fitted means at a bound: a
# finite maximum has none. Returns NULL or list(columns, complete).
separation <- function(kind, X, y, trials = NULL, offset = NULL,
                       g0 = fixed_glm(kind, X, y, trials, offset)) {
  if (ncol(X) == 0L || !any(at_bound(kind, g0$fitted.values, y, trials))) return(NULL)
  run <- function(n) fixed_glm(kind, X, y, trials, offset,
                               stats::glm.control(epsilon = 1e-300, maxit = n))
  f1 <- run(15L)
  f2 <- run(40L)
  b1 <- stats::coef(f1)
  b2 <- stats::coef(f2)
  ok <- is.finite(b1) & is.finite(b2)
  scale <- sqrt(colMeans(X^2))
  moved <- ok & abs(b2 - b1) * scale > 1
  bound <- at_bound(kind, f2$fitted.values, y, trials)
  if (!any(moved) || !any(bound)) return(NULL)
  list(columns = colnames(X)[moved],
       complete = kind %in% c("logit", "probit") && all(bound[trials > 0L]))
}

# The fixed-effects GLM of a model (binomial with the model's link, Poisson
# for both count families).
fixed_glm <- function(kind, X, y, trials = NULL, offset = NULL,
                      control = stats::glm.control()) {
  if (kind %in% c("logit", "probit")) {
    suppressWarnings(stats::glm.fit(X, cbind(y, trials - y), family = stats::binomial(kind),
                                    control = control))
  } else {
    suppressWarnings(stats::glm.fit(X, y, family = stats::poisson(), offset = offset,
                                    control = control))
  }
}

# Rows whose fitted mean is within 1e-8 of the bound its response sits at.
at_bound <- function(kind, mu, y, trials) {
  if (kind %in% c("logit", "probit")) {
    (trials > 0L) & ((mu < 1e-8 & y == 0L) | (mu > 1 - 1e-8 & y == trials))
  } else mu < 1e-8 & y == 0L
}

# Warn about a constant response and separation; returns the reason the
# maximum lies at infinity (NULL when it does not), for the fit's verdict.
check_response <- function(kind, X, y, trials = NULL, offset = NULL, part = NULL,
                           g0 = fixed_glm(kind, X, y, trials, offset)) {
  where <- if (is.null(part)) "" else paste0(" of the ", part, " part")
  cr <- constant_response(kind, y, trials)
  if (!is.null(cr)) {
    warning("velmoran: the response", where, " is constant (", cr$text, ")",
            if (cr$infinite) ": the fixed effects have no finite estimate" else
              ": the random-effect sd cannot be estimated", call. = FALSE)
    return(if (cr$infinite) paste0("the response", where, " is constant (", cr$text, ")"))
  }
  sep <- separation(kind, X, y, trials, offset, g0)
  if (!is.null(sep)) {
    what <- if (sep$complete) "complete separation" else "quasi-complete separation"
    txt <- paste0(what, where, " by ", paste(sep$columns, collapse = ", "))
    warning("velmoran: ", txt, ": the estimates of these fixed effects run off to ",
            "infinity and have no finite maximum", call. = FALSE)
    return(txt)
  }
  NULL
}

# The random-effect standard deviations, correlation and family parameters
# from the library's par, in lme4's terms.
varcorr_of <- function(model, dims, re_form, re_terms, par, p) {
  r <- par[p + seq_len(if (model == "twopart") 4L else if (dims == 2L) 3L else 1L)]
  if (dims == 1L && model != "twopart") {
    sd <- stats::setNames(r[1L], re_terms)
    corr <- NULL
  } else {
    sd2 <- sqrt(r[2L]^2 + r[3L]^2)
    sd <- stats::setNames(c(r[1L], sd2), re_terms)
    corr <- if (re_form == "uncorrelated") NULL else if (sd2 > 0) r[2L] / sd2 else 0
  }
  list(sd = abs(sd), corr = corr,
       size = if (model == "negbin") exp(par[length(par)]),
       sigma = if (model == "twopart") r[4L])
}

# The parameters on the boundary of the parameter space, judged on the
# parameters themselves: a standard deviation whose contribution to the
# linear predictor (sd times the root mean square of its column of Z) is
# below 1e-4 (for the two-part amount effect, below 1e-4 of the residual
# sd), or a correlation within 1e-6 of +-1. Returns the names of the theta
# entries that are flat there: log sd (log R11, log R22) for a vanishing
# sd, log R22 for a correlation of +-1.
boundary_entries <- function(model, dims, re_form, vc, zscale) {
  out <- character(0)
  if (model == "twopart") {
    if (vc$sd[[1L]] < 1e-4) out <- c(out, "log_R11")
    if (vc$sd[[2L]] < 1e-4 * vc$sigma) out <- c(out, "log_R22")
    if (!is.null(vc$corr) && abs(vc$corr) > 1 - 1e-6) out <- c(out, "log_R22")
    return(unique(out))
  }
  small <- vc$sd * zscale < 1e-4
  if (dims == 1L) return(if (small[1L]) "log_sd" else character(0))
  if (small[1L]) out <- "log_R11"
  if (small[2L]) out <- c(out, "log_R22")
  if (!is.null(vc$corr) && abs(vc$corr) > 1 - 1e-6) out <- c(out, "log_R22")
  unique(out)
}

# Accuracy of the integration at the estimate: the log-likelihood again
# with twice the points (at most the rule's limit). Returns
# list(loglik_2x, diff, points_2x) on the library's scale; diff is NA when
# the rule cannot take more points.
accuracy_check <- function(engine, es, par, loglik, K) {
  M2 <- min(2L * es$points, max_points(es$rule, if (es$spec$model == "twopart") 1L
                                       else es$spec$dims, K))
  if (M2 <= es$points) return(list(loglik_2x = NA_real_, diff = NA_real_, points_2x = NA_integer_))
  v <- if (es$rule == "AGQ") {
    gh <- gauss_hermite(M2)
    engine$eval(par, nodes = gh$nodes, weights = gh$weights)$loglik
  } else {
    e2 <- make_engine(es$spec, es$arrays, es$rule, M2)
    e2$eval(par)$loglik
  }
  list(loglik_2x = v, diff = v - loglik, points_2x = M2)
}
