# Fitting functions: formula in, maximum-likelihood fit out.

resolve_family <- function(family, link) {
  if (is.function(family)) family <- family()
  if (inherits(family, "family")) {
    if (is.null(link)) link <- family$link
    family <- family$family
  }
  if (!is.character(family) || length(family) != 1L)
    bad_input("family must be \"binomial\", \"poisson\" or \"negbin\"")
  fam <- switch(tolower(family), binomial = "binomial", poisson = "poisson",
                negbin = , nbinom2 = , negative.binomial = , "negative binomial" = "negbin",
                bad_input("family is \"", family,
                          "\" but must be \"binomial\", \"poisson\" or \"negbin\""))
  if (fam == "binomial") {
    if (is.null(link)) link <- "logit"
    if (!link %in% c("logit", "probit"))
      bad_input("link is \"", link, "\" but the binomial family takes \"logit\" or \"probit\"")
    return(link)
  }
  if (!is.null(link) && link != "log")
    bad_input("link is \"", link, "\" but the ", fam, " family takes only \"log\"")
  fam
}

default_points <- function(rule, dims) {
  if (rule == "QMC") return(1000L)
  if (dims == 2L) 20L else 50L
}

make_points <- function(rule, M, K, dims, seed) {
  if (rule == "GH") {
    gl <- gauss_legendre(M)
    return(list(nodes = gl$nodes, weights = gl$weights, M = M))
  }
  list(U = qmc_points(K, M, dim = dims, seed = seed), M = M)
}

check_rule <- function(rule) {
  if (!is.character(rule) || length(rule) != 1L || !toupper(rule) %in% c("GH", "QMC"))
    bad_input("rule is ", format_value(rule), " but must be \"GH\" or \"QMC\"")
  toupper(rule)
}

#' Fit a random-effects model for clustered binomial or count responses
#'
#' Maximises the marginal likelihood of a generalized linear model with
#' normal random effects shared by the rows of each cluster, the effects
#' integrated out cluster by cluster by the library's routines.
#'
#' Models:
#' \itemize{
#'   \item binomial responses, \code{cbind(successes, failures) ~ x + (1 | g)}
#'     or a 0/1, logical or factor response, with the \code{"logit"} or
#'     \code{"probit"} link and one random intercept;
#'   \item Poisson and negative binomial (variance \eqn{\mu + \mu^2/\theta})
#'     counts with one random intercept and optional offset,
#'     \code{y ~ x + offset(log(t)) + (1 | g)};
#'   \item the logistic binomial model with two correlated random effects,
#'     \code{cbind(s, f) ~ x + (1 + z | g)}.
#' }
#' Rows need not be grouped by cluster: they are ordered by the grouping
#' factor for the library and results are given in the caller's row order.
#'
#' The optimiser works on an unconstrained scale: the fixed effects, the log
#' of the random-intercept standard deviation, the log of the negative
#' binomial size, and for two effects the entries (log R11, R21, log R22) of
#' the lower-triangular factor R with covariance R R^T. Derivatives come from
#' the library where it gives them (the full score of the binomial
#' one-effect models, the fixed-effect derivatives of the others) and from
#' central differences of the log-likelihood for the rest. Standard errors
#' come from the observed information, a central-difference Hessian of the
#' gradient at the optimum. At a boundary of the variance parameters (a
#' correlation of +-1, a standard deviation of 0) the information is
#' singular; the flat parameter is then treated as known, with a warning.
#' The negative binomial size is limited to 1e5, where the model is the
#' Poisson one for practical purposes; a size at that limit is reported
#' with a warning and treated as known.
#'
#' A fit is reported as converged when the optimiser says so and a further
#' Newton step would raise the log-likelihood by at most 1e-3.
#'
#' @param formula a two-sided formula with exactly one grouping term,
#'   \code{(1 | g)} or, for the logistic model, \code{(1 + z | g)}.
#' @param data a data frame; by default the variables are taken from the
#'   formula's environment.
#' @param family \code{"binomial"}, \code{"poisson"} or \code{"negbin"}, or a
#'   family object such as \code{binomial(link = "probit")}.
#' @param link for the binomial family \code{"logit"} (default) or
#'   \code{"probit"}.
#' @param rule \code{"GH"}, the Gauss-Legendre rule mapped to the normal
#'   scale, or \code{"QMC"}, randomized quasi-Monte Carlo points. The probit
#'   model offers only \code{"GH"}.
#' @param points number of integration points per cluster (per coordinate
#'   for the two-effect GH rule, which uses \code{points^2} pairs); by default
#'   50 for GH, 20 for the two-effect GH rule and 1000 for QMC.
#' @param seed seed for the QMC points (see \code{\link{qmc_points}}); the
#'   points are drawn once and held fixed during the optimisation.
#' @param start optional starting values on the unconstrained scale, in the
#'   order of the fit's \code{theta}; by default from a fixed-effects
#'   \code{glm}.
#' @param optimizer \code{"nlminb"} or \code{"BFGS"} (\code{optim}).
#' @param control list of control settings passed to the optimiser.
#' @param na.action how rows with missing values are handled: a function or
#'   its name, e.g. \code{"na.omit"} or \code{"na.exclude"}.
#' @param verbose print the optimiser's progress.
#' @return An object of class \code{"vm_fit"}; see \code{\link{vm_fit-methods}}.
#' @examples
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   data(cbpp, package = "lme4")
#'   fit <- vm_glmm(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                  data = cbpp, family = "binomial", points = 50)
#'   summary(fit)
#' }
#' @export
vm_glmm <- function(formula, data = NULL, family = "binomial", link = NULL,
                    rule = c("GH", "QMC"), points = NULL, seed = NULL, start = NULL,
                    optimizer = c("nlminb", "BFGS"), control = list(),
                    na.action = getOption("na.action"), verbose = FALSE) {
  cl <- match.call()
  kind <- resolve_family(family, link)
  rule <- check_rule(if (missing(rule)) "GH" else rule)
  optimizer <- match.arg(optimizer)
  a <- model_arrays(formula, data, na.action)
  dims <- ncol(a$Z)
  if (dims > 2L)
    bad_input("formula: the grouping term gives ", dims,
              " random effects but at most 2 are available")
  if (dims == 2L && kind != "logit")
    bad_input("formula: two random effects are available only for the logistic ",
              "binomial model, not for the ", kind, " model")
  if (dims == 1L && !identical(unname(a$Z[, 1L]), rep(1, nrow(a$Z))))
    bad_input("formula: one random effect must be an intercept, (1 | ",
              a$group_name, ")")
  if (dims == 0L) bad_input("formula: the grouping term holds no random effect")
  if (kind == "probit" && rule == "QMC")
    bad_input("rule: the probit model is available only with rule = \"GH\"")
  M <- if (is.null(points)) default_points(rule, dims) else check_point_count(points, "points")
  binom <- kind %in% c("logit", "probit")
  if (binom) {
    r <- binomial_response(a$y)
    if (any(a$offset != 0))
      bad_input("formula: offsets are available only for the count families")
  } else {
    r <- list(y = count_response(a$y), trials = NULL)
  }
  co <- cluster_order(a$group)
  o <- co$ord
  X <- a$X[o, , drop = FALSE]
  storage.mode(X) <- "double"
  Z <- a$Z[o, , drop = FALSE]
  storage.mode(Z) <- "double"
  y <- r$y[o]
  trials <- if (binom) r$trials[o]
  off <- a$offset[o]
  K <- length(co$csize)
  pts <- make_points(rule, M, K, dims, seed)

  p <- ncol(X)
  fam <- switch(kind, logit = stats::binomial("logit"), probit = stats::binomial("probit"),
                stats::poisson())
  g0 <- if (binom) {
    suppressWarnings(stats::glm.fit(X, cbind(y, trials - y), family = fam))
  } else {
    suppressWarnings(stats::glm.fit(X, y, family = fam, offset = off))
  }
  beta0 <- stats::coef(g0)
  beta0[is.na(beta0)] <- 0
  upper <- rep(Inf, p + if (kind == "negbin") 2L else if (dims == 2L) 3L else 1L)
  if (dims == 1L) {
    model <- one_effect_model(kind, rule, X, y, trials, off, co$csize, pts)
    theta0 <- c(beta0, log(0.5))
    tnames <- c(colnames(X), "log_sd")
    if (kind == "negbin") {
      mu <- g0$fitted.values
      excess <- sum((y - mu)^2 - mu)
      size0 <- if (excess > 0) sum(mu^2) / excess else 10
      theta0 <- c(theta0, log(min(max(size0, 0.01), 1e4)))
      tnames <- c(tnames, "log_size")
      # Beyond a size of 1e5 the negative binomial is the Poisson model for
      # any count a fit meets, while lgamma(y + size) - lgamma(size) loses
      # digits to cancellation (lgamma(size) grows like size log size), so
      # differences in log size turn into rounding noise.
      upper[p + 2L] <- log(1e5)
    }
  } else {
    model <- two_effect_model(rule, X, Z, y, trials, co$csize, pts)
    zsd <- stats::sd(Z[, 2L])
    if (!is.finite(zsd) || zsd == 0) zsd <- 1
    theta0 <- c(beta0, log(0.5), 0, log(0.5 / zsd))
    tnames <- c(colnames(X), "log_R11", "R21", "log_R22")
  }
  names(theta0) <- tnames
  theta0 <- use_start(start, theta0)

  const <- if (binom) sum(lchoose(trials, y)) else -sum(lgamma(y + 1))
  fit <- run_fit(model, theta0, optimizer, control, verbose, seq_len(p), upper)
  re_names <- colnames(a$Z)
  structure(c(fit, list(
    call = cl, kind = kind, family = if (binom) "binomial" else kind,
    link = if (binom) kind else "log", rule = rule, points = M, seed = seed,
    p = p, fixef_idx = seq_len(p), re_names = re_names,
    group_name = a$group_name, ngroups = K, nobs = nrow(X),
    loglik = fit$loglik_lib + const, const = const,
    terms = a$terms, xlevels = a$xlevels, contrasts = a$contrasts,
    na_action = a$na_action, keep = a$keep, n_orig = a$n_orig,
    eta_fixed = drop(a$X %*% fit$theta[seq_len(p)]) + a$offset
  )), class = "vm_fit")
}

use_start <- function(start, theta0) {
  if (is.null(start)) return(theta0)
  if (!is.numeric(start) || length(start) != length(theta0) || any(!is.finite(start)))
    bad_input("start must be ", length(theta0), " finite numbers (",
              paste(names(theta0), collapse = ", "), ")")
  stats::setNames(as.double(start), names(theta0))
}

# Maximise lik, then the observed information at the optimum.
run_fit <- function(model, theta0, optimizer, control, verbose, fixed_idx,
                    upper = rep(Inf, length(theta0))) {
  nm <- names(theta0)
  fn <- function(th) {
    if (any(th > upper)) return(Inf)
    v <- model$lik(th)
    if (is.finite(v)) -v else Inf
  }
  gr <- function(th) {
    g <- -model$grad(th)
    g[!is.finite(g)] <- 0
    g
  }
  if (!is.finite(fn(theta0)))
    bad_input("start: the log-likelihood is not finite at the starting values")
  t0 <- proc.time()[["elapsed"]]
  if (optimizer == "nlminb") {
    ctrl <- utils::modifyList(list(iter.max = 300L, eval.max = 400L,
                                   trace = if (verbose) 1L else 0L), control)
    o <- stats::nlminb(theta0, fn, gr, control = ctrl, upper = upper)
    est <- o$par
    converged <- o$convergence == 0L
    msg <- o$message
    iterations <- o$iterations
  } else {
    ctrl <- utils::modifyList(list(maxit = 500L, reltol = 1e-12,
                                   trace = if (verbose) 1L else 0L, REPORT = 1L), control)
    o <- stats::optim(theta0, fn, gr, method = "BFGS", control = ctrl)
    est <- o$par
    converged <- o$convergence == 0L
    msg <- if (is.null(o$message)) "converged" else o$message
    if (o$convergence == 1L) msg <- "iteration limit reached"
    iterations <- o$counts[["gradient"]]
  }
  names(est) <- nm
  H <- numeric_hessian(gr, est)
  dimnames(H) <- list(nm, nm)
  # Parameters held at an upper limit are treated as known.
  at_limit <- which(est >= upper - 1e-6)
  free <- setdiff(seq_along(est), at_limit)
  V <- matrix(NA_real_, length(est), length(est), dimnames = list(nm, nm))
  Vf <- invert_information(H[free, free, drop = FALSE])
  if (!is.null(Vf)) {
    V[free, free] <- Vf
  } else {
    # Typically a variance parameter on its boundary (a correlation of +-1,
    # a standard deviation of 0): log R22 or log sigma runs off towards
    # -Inf, where the likelihood is flat in it and the information singular.
    # Treat such flat parameters as known and invert the rest; failing that,
    # keep the fixed effects' own block (standard errors given the variance
    # parameters).
    d <- diag(H)
    flat <- setdiff(which(!(d > 1e-6 * max(abs(d)))), fixed_idx)
    keep <- setdiff(free, flat)
    Vk <- invert_information(H[keep, keep, drop = FALSE])
    if (is.null(Vk)) {
      keep <- fixed_idx
      Vk <- invert_information(H[keep, keep, drop = FALSE])
    }
    if (!is.null(Vk)) V[keep, keep] <- Vk
    warning("velmoran: the observed information is singular at the estimate (a ",
            "variance parameter on its boundary?); standard errors treat ",
            if (length(keep) == length(fixed_idx)) "the variance parameters"
            else paste(nm[setdiff(free, keep)], collapse = ", "),
            " as known", call. = FALSE)
  }
  # The only limit is that of the negative binomial size.
  if (length(at_limit))
    warning("velmoran: the negative binomial size reached its upper limit ",
            format(exp(upper[at_limit]), digits = 3), ": the counts show no ",
            "overdispersion, and the Poisson model fits as well; standard errors ",
            "treat the size as known", call. = FALSE)
  time <- proc.time()[["elapsed"]] - t0
  grad_end <- -gr(est)
  # The log-likelihood a further Newton step would gain, g' V g / 2, over the
  # parameters with a standard error: unit-free, and at an optimum a tiny
  # fraction of one log-likelihood unit. It overrules the optimiser's
  # verdict in both directions: a reported success with a gain above 1e-3
  # is not one, and nlminb's "false convergence" (common when a variance
  # parameter heads for its boundary, where the likelihood flattens) is a
  # success when no step would gain more than 1e-4.
  k <- which(is.finite(diag(V)))
  gain <- if (length(k)) sum(grad_end[k] * (V[k, k, drop = FALSE] %*% grad_end[k])) / 2 else Inf
  if (converged && !(gain <= 1e-3)) {
    converged <- FALSE
    msg <- paste0("a Newton step from the estimate would still raise the log-likelihood by ",
                  format(gain, digits = 3))
  } else if (!converged && optimizer == "nlminb" && grepl("false convergence", msg) &&
             gain <= 1e-4) {
    converged <- TRUE
    msg <- paste0(msg, " reported, but no Newton step would gain more than 1e-4")
  }
  if (!converged)
    warning("velmoran: the optimiser did not converge: ", msg, call. = FALSE)
  list(theta = est, vcov_theta = V, hessian = H, loglik_lib = -fn(est),
       converged = converged, message = msg, iterations = iterations,
       optimizer = optimizer, time = time, gradient = grad_end,
       lib_par = model$lib_par(est))
}

# Central differences of the gradient, symmetrised; the step 1e-4 keeps the
# error of a gradient that is itself partly a central difference (about
# 1e-8 for log-likelihoods of a few hundred) well below the entries.
numeric_hessian <- function(gr, theta) {
  n <- length(theta)
  H <- matrix(0, n, n)
  for (j in seq_len(n)) {
    h <- 1e-4 * max(1, abs(theta[j]))
    e <- numeric(n)
    e[j] <- h
    H[, j] <- (gr(theta + e) - gr(theta - e)) / (2 * h)
  }
  (H + t(H)) / 2
}

# Inverse of the observed information, or NULL when it is not safely
# positive definite: an eigenvalue below 1e-9 of the largest leaves fewer
# than 3 significant digits in the inverse after rounding of the
# central-difference Hessian.
invert_information <- function(H) {
  if (any(!is.finite(H))) return(NULL)
  e <- eigen(H, symmetric = TRUE)
  if (!(min(e$values) > 1e-9 * max(e$values))) return(NULL)
  V <- e$vectors %*% (t(e$vectors) / e$values)
  V <- (V + t(V)) / 2
  dimnames(V) <- dimnames(H)
  V
}

#' Fit a two-part model for semicontinuous clustered responses
#'
#' A response that is either 0 or a positive amount is split into an
#' occurrence indicator (is the response positive?) with a logistic link and,
#' where it is positive, an amount that is normal on the chosen scale (by
#' default the log scale). Both parts have their own fixed effects and one
#' random intercept each, shared by the rows of a cluster; the two
#' intercepts are correlated. The library integrates the amount intercept in
#' closed form and the occurrence intercept by the GH rule.
#'
#' The unconstrained parameters are the fixed effects of both parts, the
#' factor entries (log R11, R21, log R22) of the covariance R R^T of the
#' (occurrence, amount) intercepts and the log of the residual standard
#' deviation of the amounts. The occurrence and amount fixed-effect
#' derivatives come from the library, the others from central differences.
#'
#' The log-likelihood is that of the response on its original scale: to the
#' library's value the normal constants \eqn{-\frac12\log 2\pi} per amount
#' and the log-Jacobian of the scale are added (\eqn{-\log y} per positive
#' response for the log scale, \eqn{-\log(2\sqrt y)} for the square-root
#' scale, nothing for the identity), so that fits on different scales can be
#' compared by their likelihood.
#'
#' @param formula two-sided formula for the occurrence part with one grouping
#'   term \code{(1 | g)}; its left-hand side is the response.
#' @param amount one-sided formula for the fixed effects of the amount part;
#'   by default those of the occurrence part.
#' @param data a data frame.
#' @param scale scale on which the amounts are normal: \code{"log"},
#'   \code{"sqrt"} or \code{"identity"}.
#' @param points number of GH nodes (default 50).
#' @inheritParams vm_glmm
#' @return An object of class \code{"vm_fit"}.
#' @examples
#' set.seed(1)
#' g <- rep(1:40, each = 8)
#' x <- rnorm(320)
#' b <- rnorm(40, sd = 0.8)[g]
#' pos <- rbinom(320, 1, plogis(0.3 + 0.8 * x + b))
#' y <- ifelse(pos == 1, exp(1 + 0.5 * x + 0.5 * b + rnorm(320, sd = 0.6)), 0)
#' fit <- vm_twopart(y ~ x + (1 | g), data = data.frame(y, x, g))
#' fixef(fit)
#' @export
vm_twopart <- function(formula, amount = NULL, data = NULL, scale = c("log", "sqrt", "identity"),
                       points = 50L, start = NULL, optimizer = c("nlminb", "BFGS"),
                       control = list(), na.action = getOption("na.action"),
                       verbose = FALSE) {
  cl <- match.call()
  scale <- match.arg(scale)
  optimizer <- match.arg(optimizer)
  M <- check_point_count(points, "points")
  if (!is.null(amount) && (!inherits(amount, "formula") || length(amount) != 2L))
    bad_input("amount must be a one-sided formula such as ~ x")
  a <- model_arrays(formula, data, na.action,
                    extra_rhs = if (!is.null(amount)) amount[[2L]])
  if (ncol(a$Z) != 1L || !identical(unname(a$Z[, 1L]), rep(1, nrow(a$Z))))
    bad_input("formula: the two-part model takes one random intercept per part, (1 | ",
              a$group_name, ")")
  if (any(a$offset != 0))
    bad_input("formula: the two-part model takes no offset")
  yv <- a$y
  if (is.matrix(yv) || !is.numeric(yv))
    bad_input("formula: the two-part response must be a numeric vector")
  bad <- which(!is.finite(yv) | yv < 0)
  if (length(bad))
    bad_input("formula: the two-part response must be finite and not below 0; row ",
              bad[1L], " has ", format(yv[bad[1L]]))
  pos <- yv > 0
  if (sum(pos) < 2L || all(pos))
    bad_input("formula: the two-part response needs zeros and at least two positive values")
  tr <- switch(scale, log = log, sqrt = sqrt, identity = identity)
  jac <- switch(scale, log = function(v) -log(v), sqrt = function(v) -log(2 * sqrt(v)),
                identity = function(v) 0 * v)
  amt <- numeric(length(yv))
  amt[pos] <- tr(yv[pos])

  X1 <- a$X
  if (is.null(amount)) {
    X2 <- X1
    terms2 <- a$terms
    xlev2 <- a$xlevels
    contr2 <- a$contrasts
  } else {
    f2 <- stats::as.formula(amount, env = a$env)
    mf2 <- stats::model.frame(f2, a$data, na.action = stats::na.pass,
                              drop.unused.levels = TRUE)
    terms2 <- stats::terms(mf2)
    X2 <- stats::model.matrix(terms2, mf2)
    xlev2 <- stats::.getXlevels(terms2, mf2)
    contr2 <- attr(X2, "contrasts")
  }
  co <- cluster_order(a$group)
  o <- co$ord
  X1o <- X1[o, , drop = FALSE]
  X2o <- X2[o, , drop = FALSE]
  storage.mode(X1o) <- "double"
  storage.mode(X2o) <- "double"
  ybin <- as.integer(pos)[o]
  ycont <- amt[o]
  K <- length(co$csize)
  gl <- gauss_legendre(M)
  pts <- list(nodes = gl$nodes, weights = gl$weights, M = M)
  model <- two_part_model(X1o, X2o, ybin, ycont, co$csize, pts)

  g1 <- suppressWarnings(stats::glm.fit(X1o, ybin, family = stats::binomial()))
  b1 <- stats::coef(g1)
  b1[is.na(b1)] <- 0
  l2 <- stats::lm.fit(X2o[ybin == 1L, , drop = FALSE], ycont[ybin == 1L])
  b2 <- l2$coefficients
  b2[is.na(b2)] <- 0
  s2 <- sqrt(sum(l2$residuals^2) / max(1, length(l2$residuals)))
  if (!is.finite(s2) || s2 <= 0) s2 <- 1
  theta0 <- c(b1, b2, log(0.5), 0, log(0.5 * s2), log(s2))
  p1 <- ncol(X1)
  p2 <- ncol(X2)
  names(theta0) <- c(paste0("occurrence:", colnames(X1)), paste0("amount:", colnames(X2)),
                     "log_R11", "R21", "log_R22", "log_sigma")
  theta0 <- use_start(start, theta0)
  m <- sum(pos)
  const <- -0.5 * m * log(2 * pi) + sum(jac(yv[pos]))
  fit <- run_fit(model, theta0, optimizer, control, verbose, seq_len(p1 + p2))
  th <- fit$theta
  structure(c(fit, list(
    call = cl, kind = "twopart", family = "two-part", link = "logit", scale = scale,
    rule = "GH", points = M, p = p1 + p2, p1 = p1, p2 = p2, fixef_idx = seq_len(p1 + p2),
    re_names = c("occurrence", "amount"), group_name = a$group_name, ngroups = K,
    nobs = nrow(X1), loglik = fit$loglik_lib + const, const = const,
    terms = a$terms, xlevels = a$xlevels, contrasts = a$contrasts,
    terms2 = terms2, xlevels2 = xlev2, contrasts2 = contr2,
    na_action = a$na_action, keep = a$keep, n_orig = a$n_orig,
    eta_fixed = drop(X1 %*% th[seq_len(p1)]),
    eta_amount = drop(X2 %*% th[p1 + seq_len(p2)])
  )), class = "vm_fit")
}
