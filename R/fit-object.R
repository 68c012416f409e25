# The fit object: its start values, the fitting loop with the checks of the
# estimate, and the one constructor every fitter (one process, a cluster,
# shards, the two-part model) builds its result with. The object keeps the
# data once (the model frame, and the designs in the caller's row order
# without row names where they are not the frame's own columns) and nothing
# per observation that it can recompute: the engine's arrays in cluster
# order, a design of numeric columns and the fixed part of the linear
# predictor are rebuilt when asked for.

# Start values on the optimiser's scale: the fixed effects beta0 of the
# fixed-effects glm, random-effect sds of 0.5 on the scale of the linear
# predictor (divided by each column's root mean square zs), and the
# family's extra parameters from the moments of the glm's means
# (m = list(mu2 = sum of mu^2, excess = sum of (y - mu)^2 - mu)).
start_values <- function(fam, dims, re_form, beta0, zs, m, names) {
  beta0[!is.finite(beta0)] <- 0
  # The entries the layout holds at 0 are left out of theta (by name).
  ranef0 <- factor_start(zs, TRUE)
  ranef0 <- ranef0[factor_theta_names(dims) %in% names]
  extra0 <- vapply(fam$extras, function(e) e$start(m), 0)
  stats::setNames(c(beta0, ranef0, extra0), names)
}

# Upper bounds of theta: those of the family's extra parameters (the
# others are unbounded).
theta_upper <- function(fam, layout) {
  upper <- rep(Inf, length(layout$names))
  for (e in fam$extras) upper[match(e$theta, layout$names)] <- e$upper
  upper
}

# The fit object from the fitting loop's result `core` and the set-up `es`
# it ran on; `re` is list(terms, dims, form) of the random effects and
# `...` the fitter's own fields (model description, data). The counts come
# after `...`, so that a field such as `group` cannot match one of them
# partially.
new_vm_fit <- function(core, fam, call, es, re, ..., group_name, ngroups, nobs, p, const) {
  es$arrays <- NULL
  if (!is.null(core$integration)) es$points$levels <- core$integration$levels
  structure(c(core, list(
    call = call, kind = fam$name, family = fam$family, link = fam$link,
    rule = es$rule, points = es$points, seed = es$setup$seed,
    p = p, fixef_idx = es$layout$fixef_idx, re_names = re$terms,
    dims = re$dims, re_form = re$form, re_terms = re$terms,
    group_name = group_name, ngroups = ngroups, nobs = nobs,
    loglik = if (is.null(core$loglik_total)) core$loglik_lib + const else core$loglik_total,
    const = const, npar = length(core$theta),
    engine_setup = es), list(...)), class = "vm_fit")
}

# A design without row names (they cost a string per row and say nothing
# the row order does not), its other attributes kept.
strip_rownames <- function(X) {
  if (!is.null(rownames(X))) dimnames(X) <- list(NULL, colnames(X))
  X
}

# The set-up of a fit's engine, with the arrays in cluster order rebuilt
# from the fit's data (a fit whose data stay on the workers has none).
fit_engine_setup <- function(fit) {
  es <- fit$engine_setup
  if (is.null(es$arrays) && (!is.null(fit$X) || !is.null(fit$x_names) && !is.null(fit$frame)))
    es$arrays <- fit_arrays(fit, es$rule)
  es
}

fit_arrays <- function(fit, rule) {
  fam <- fit_fam(fit)
  o <- cluster_order(fit$group)
  X <- cluster_rows(fit_X(fit), o)
  if (!is.double(X)) storage.mode(X) <- "double"
  if (!is.null(fam$parts)) {
    X2 <- cluster_rows(fit$X2, o)
    storage.mode(X2) <- "double"
    return(list(csize = o$csize, X1 = X, X2 = X2, ybin = cluster_rows(fit$ybin, o),
                ycont = cluster_rows(fit$ycont, o)))
  }
  Z <- fit_Z(fit)
  off <- if (fam$offset) (if (is.null(fit$offset)) numeric(nrow(X)) else cluster_rows(fit$offset, o))
  arrays <- list(csize = o$csize, X = X, y = cluster_rows(fit$y, o),
                 trials = if (fam$trials) cluster_rows(fit$trials, o), offset = off,
                 prior_weights = if (!is.null(fit$prior_weights))
                   cluster_rows(fit$prior_weights, o),
                 Z = if (fit$re_form == "intercept") NULL
                     else if (fit$dims == 1L) cluster_rows(unname(Z[, 1L]), o)
                     else cluster_rows(unname(Z), o))
  if (rule != "AGQ" && is.null(arrays$Z)) arrays$Z <- cluster_rows(Z, o)
  if (is_inflated(fit)) {
    arrays$X2 <- cluster_rows(fit$X_zi, o)
    storage.mode(arrays$X2) <- "double"
    if (!is.null(fit$zi_offset)) arrays$offset2 <- cluster_rows(fit$zi_offset, o)
  }
  if (is_ordinal(fit)) arrays$categories <- length(fit$y_levels)
  arrays
}

# The fixed-effects design in the caller's row order: kept in the fit, or,
# when its columns are those of the model frame (numeric_design()), bound
# from the frame again.
fit_X <- function(fit) {
  if (!is.null(fit$X) || is.null(fit$x_names) || is.null(fit$frame)) return(fit$X)
  numeric_design(fit$terms, fit$frame)
}

# The random-effect design in the caller's row order. A random intercept's
# column of ones is not kept in the fit (a double per row); it is made
# when asked for.
fit_Z <- function(fit) {
  if (!is.null(fit$Z) || !identical(fit$re_form, "intercept")) return(fit$Z)
  matrix(1, fit$nobs, 1L, dimnames = list(NULL, "(Intercept)"))
}

# The fixed part of each row's linear predictor (with the offset), in the
# caller's row order; for the two-part model that of the part asked for.
fixed_predictor <- function(fit, part = "occurrence") {
  beta <- fit$theta[fit$fixef_idx]
  if (part == "amount")
    return(unname(drop(fit$X2 %*% beta[fit$p1 + seq_len(fit$p2)])))
  p1 <- if (is.null(fit$p1)) fit$p else fit$p1
  eta <- drop(fit_X(fit) %*% beta[seq_len(p1)])
  unname(if (is.null(fit$offset)) eta else eta + fit$offset)
}

# The fitting loop over an engine, then the checks of the estimate: the
# observed information, the random effects at the estimate, the
# singular-fit flag, the accuracy at twice the points and the verdict. Every
# fitter runs it: over an engine it makes from `es` (and closes), or over
# the caller's `eng` (the sharded fit, whose workers keep their shards).
fit_engine <- function(es, theta0, optimizer, control, verbose, start_given, zscale,
                       re_terms, levels, inf_reason = NULL, eng = NULL) {
  if (is.null(eng)) {
    # Registered before the engine starts, so that its shards are released
    # however the fit ends.
    on.exit(if (!is.null(eng)) eng$close())
    eng <- make_engine(es$setup, es$arrays, es$rule, es$points, es$cluster, es$threads)
  }
  fam <- family_object(es$setup$model)
  layout <- es$layout
  re_form <- es$re_form
  p <- layout$p
  boundary <- function(theta) {
    vc <- varcorr_of(fam, re_form, re_terms, layout_par(layout, theta), p)
    match(boundary_entries(fam, length(re_terms), re_form, vc, zscale), layout$names)
  }
  fit <- if (inherits(es$points, "vm_rungs"))
    fit_to_tolerance(eng, layout, theta0, optimizer, control, verbose, es$upper, boundary,
                     start_given, es$points$tol, fam$quasi_newton_iterations)
  else run_fit(eng, layout, theta0, optimizer, control, verbose, es$upper, boundary,
               start_given, fam$quasi_newton_iterations)
  par <- fit$lib_par
  vc <- varcorr_of(fam, re_form, re_terms, par, p)
  fit$varcorr <- vc
  fit$singular <- length(fit$boundary) > 0L
  # The conditional modes and variances do not depend on the rule's points:
  # a fixed-rule fit takes them from the adaptive routines at one node.
  re_eng <- if (es$rule == "AGQ") eng else make_engine(es$setup, fixed_rule_arrays_to_agq(es),
                                                       "AGQ", 1L)
  rr <- re_eng$eval(par, re = TRUE)
  d <- ncol(rr$modes)
  modes <- rr$modes
  dimnames(modes) <- list(levels, re_terms[seq_len(d)])
  condvar <- rr$condvar
  dimnames(condvar) <- list(levels, packed_names(d))
  fit$ranef <- list(modes = modes, condvar = condvar)
  fit$newton <- rr$newton
  acc <- if (inherits(es$points, "vm_rungs"))
    list(loglik_2x = NA_real_, diff = NA_real_, points_2x = NA_integer_)
  else accuracy_check(eng, es, par, fit$loglik_lib, eng$K)
  fit$accuracy <- acc
  if (is.finite(acc$diff) && abs(acc$diff) > 1e-3) {
    warning("velmoran: the log-likelihood at the estimate changes by ",
            format(acc$diff, digits = 3), " with ", acc$points_2x, " instead of ",
            es$points, " points: the integration is not accurate at this number of ",
            "points; fit again with more", call. = FALSE)
    # The estimate maximises the rule's error as much as the likelihood. A
    # Laplace fit (one point) asked for that approximation: the warning
    # says how far it is from the integral, the maximum is still its own.
    laplace <- is.numeric(es$points) && length(es$points) == 1L && es$points == 1
    if (fit$converged && !laplace) {
      fit$converged <- FALSE
      fit$message <- paste0("the integration is not accurate at the estimate (the ",
                            "log-likelihood changes by ", format(acc$diff, digits = 3),
                            " with ", acc$points_2x, " points)")
    }
  }
  if (!is.null(inf_reason)) {
    fit$converged <- FALSE
    fit$message <- paste0("the maximum lies at infinity: ", inf_reason)
  }
  if (!fit$converged)
    warning("velmoran: the fit did not converge: ", fit$message, call. = FALSE)
  fit
}

# The arrays of a fixed-rule fit in the form the adaptive routines take
# (a random intercept as Z = NULL, no offset for the binomial models).
fixed_rule_arrays_to_agq <- function(es) {
  a <- es$arrays
  if (!is.null(a$X) && es$setup$dims == 1L) a$Z <- NULL
  a
}

