# The fit of an ordered response (family = "ordinal"): the thresholds are
# the family's side parameters, after the fixed effects, and the linear
# predictor has no intercept.

fit_ordinal <- function(cl, formula, data, fam, weights, offset, subset, na.action, rule,
                        points, tol, tol_given, start, optimizer, control, verbose, liveness,
                        cluster = NULL, threads = NULL) {
  if (rule != "AGQ")
    bad_input("rule: the ordinal family is available only with rule = \"AGQ\"")
  a <- model_arrays(formula, data, na.action, weights = weights, offset = offset,
                    subset = subset)
  re <- re_structure(a)
  dims <- re$dims
  r <- fam$response(a$y, a$keep, a$weights, response_name(a))
  lev <- r$levels
  J <- length(lev)
  X <- ordinal_design(a$X)
  co <- cluster_order(a$group)
  K <- length(co$csize)
  M <- choose_rule_points(points, tol, tol_given, rule, dims, K)
  offset <- a$offset

  Xo <- cluster_rows(X, co)
  storage.mode(Xo) <- "double"
  yo <- cluster_rows(r$y, co)
  Zc <- strip_rownames(a$Z)
  storage.mode(Zc) <- "double"
  arrays <- list(csize = co$csize, X = Xo, y = yo, offset = cluster_rows(offset, co),
                 prior_weights = if (!is.null(r$weights)) cluster_rows(r$weights, co),
                 Z = if (re$form == "intercept") NULL
                     else if (dims == 1L) cluster_rows(unname(Zc[, 1L]), co)
                     else cluster_rows(unname(Zc), co),
                 categories = J)
  zscale <- stats::setNames(vapply(seq_len(ncol(Zc)), function(j)
    sqrt(colMeans(Zc[, j, drop = FALSE]^2)), 0), colnames(Zc))
  if (re$form == "intercept") Zc <- NULL

  tn <- threshold_names(lev)
  n <- if (is.null(r$weights)) tabulate(r$y, J)
       else as.double(rowsum(r$weights, factor(r$y, seq_len(J)))[, 1L])
  beta0 <- ordinal_start(fam, lev, n, colnames(X))
  layout <- param_layout(fam, dims, re$form, names(beta0), re$blocks)
  theta0 <- start_values(fam, dims, re$form, beta0, zscale, list(), layout$names)
  theta0 <- use_start(start, theta0)
  es <- list(setup = list(model = fam$name, dims = dims, seed = NULL, liveness = liveness),
             arrays = arrays, rule = rule, points = M, cluster = cluster, threads = threads,
             layout = layout, upper = rep(Inf, length(theta0)), control = control,
             re_form = re$form)
  core <- fit_engine(es, theta0, optimizer, control, verbose, start_given = !is.null(start),
                     zscale = zscale, re_terms = re$terms, levels = levels(a$group))
  p <- ncol(X)
  fit <- new_vm_fit(core, fam, cl, es, re, group_name = a$group_name, ngroups = K,
                    nobs = nrow(X), p = p + J - 1L, const = 0, terms = a$terms,
                    terms_full = a$terms_full, formula = a$formula,
                    re_formula = a$re_formula, re_xlevels = a$re_xlevels,
                    re_contrasts = a$re_contrasts, group_expr = a$group_expr,
                    re_blocks = a$re_blocks, re_parts = a$re_parts,
                    xlevels = a$xlevels, contrasts = a$contrasts,
                    na_action = a$na_action, keep = if (length(a$keep) < a$n_orig) a$keep,
                    n_orig = a$n_orig, frame = a$frame, X = X,
                    Z = if (re$form != "intercept") Zc, y = r$y,
                    offset = if (any(offset != 0)) offset, group = a$group,
                    weights = a$weights, prior_weights = r$weights,
                    p1 = p, y_levels = lev,
                    thresholds = stats::setNames(p + seq_len(J - 1L), tn))
  # fixef() and vcov() are those of the fixed effects; the thresholds have
  # their own table (threshold_table()).
  fit$fixef_idx <- seq_len(p)
  fit
}

# The fixed-effects design without its intercept, which the thresholds
# absorb. A design without one is checked for aliasing with it added, so
# that full dummy coding of a factor loses a column as it would beside an
# intercept.
ordinal_design <- function(X) {
  cols <- colnames(X) != "(Intercept)"
  Xi <- cbind(`(Intercept)` = 1, X[, cols, drop = FALSE])
  attr(Xi, "assign") <- c(0L, attr(X, "assign")[cols])
  attr(Xi, "contrasts") <- attr(X, "contrasts")
  Xd <- drop_aliased(Xi)
  keep_attr <- attributes(Xd)[c("assign", "contrasts", "col.dropped")]
  Xd <- Xd[, -1L, drop = FALSE]
  for (nm in names(keep_attr)) if (!is.null(keep_attr[[nm]]))
    attr(Xd, nm) <- if (nm == "assign") keep_attr[[nm]][-1L] else keep_attr[[nm]]
  strip_rownames(Xd)
}

# The thresholds on their own scale with standard errors by the delta
# method from the covariance of (a_1, log increments).
threshold_table <- function(fit) {
  i <- fit$thresholds
  a <- fit$theta[i]
  th <- threshold_values(a)
  # d theta / d a: theta_k = a_1 + sum_{j <= k} e^(a_j).
  D <- matrix(0, length(a), length(a))
  D[, 1L] <- 1
  for (k in seq_along(a)[-1L]) D[k:length(a), k] <- exp(a[k])
  V <- fit$vcov_theta[i, i, drop = FALSE]
  se <- sqrt(pmax(diag(D %*% V %*% t(D)), 0))
  z <- th / se
  cbind(Estimate = stats::setNames(th, names(i)), `Std. Error` = se, `z value` = z,
        `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
}

# The profiling scale of an ordinal fit: the thresholds themselves at the
# positions `at` (the library holds a_1 and the log increments there), the
# maps of the other parameters as they are. A phi whose thresholds are not
# increasing is no parameter at all (NULL).
ordinal_scale <- function(at, phi_to_par, par_to_phi, jacobian) {
  force(phi_to_par)
  force(par_to_phi)
  force(jacobian)
  list(
    phi_to_par = function(phi) {
      if (any(diff(phi[at]) <= 0)) return(NULL)
      par <- phi_to_par(phi)
      if (!is.null(par)) par[at] <- threshold_params(phi[at])
      par
    },
    par_to_phi = function(par) {
      phi <- par_to_phi(par)
      phi[at] <- threshold_values(par[at])
      phi
    },
    jacobian = function(phi) {
      J <- jacobian(phi)
      J[at, at] <- threshold_jacobian(phi[at])
      J
    })
}

