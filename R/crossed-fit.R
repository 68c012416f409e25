# Fits whose random-effect terms group by several factors: the joint
# Laplace approximation (R/crossed.R) maximised over the fixed effects,
# each term's covariance factor and the family's own parameters.

# The refusals of arguments the joint Laplace fit cannot honour; NULL or
# the number of points (1).
joint_points <- function(points, tol_given, rule_given, cluster, terms_text) {
  why <- "the effects of several grouping factors are integrated jointly by the Laplace approximation, whose curvature is sparse; a quadrature rule over all of them at once would need a number of nodes exponential in the number of levels"
  if (!is.null(points) && !identical(as.numeric(points), 1))
    bad_input("points is ", value_text(points), " but the terms ", terms_text,
              " are fitted at points = 1 only: ", why)
  if (tol_given)
    bad_input("tol is given but the terms ", terms_text, " are fitted by the Laplace ",
              "approximation (points = 1), which has no integration error to control: ", why)
  if (!is.null(rule_given) && rule_given != "AGQ")
    bad_input("rule is \"", rule_given, "\" but the terms ", terms_text, " are fitted by the ",
              "Laplace approximation (points = 1) only")
  if (!is.null(cluster))
    bad_input("cluster: the terms ", terms_text, " are fitted in one process (the joint ",
              "factorisation of their curvature does not split over workers)")
  1L
}

# Names of each term's factor entries on the optimiser's scale.
joint_theta_names <- function(a, prob) {
  unlist(lapply(seq_along(prob$terms), function(j) {
    tm <- prob$terms[[j]]
    rc <- tm$free
    cols <- a$re[[j]]$columns
    g <- a$re[[j]]$group_name
    ifelse(rc[, "row"] == rc[, "col"], paste0("log_sd:", g, ":", cols[rc[, "row"]]),
           paste0("R", rc[, "row"], rc[, "col"], ":", g))
  }))
}

fit_joint <- function(cl, formula, data, fam, weights, offset, subset, na.action, points,
                      tol_given, rule_given, cluster, start, control, verbose) {
  bars <- expanded_bars(formula[[3L]])
  terms_text <- paste0("(", vapply(bars, deparse1l, ""), ")", collapse = " + ")
  joint_points(points, tol_given, rule_given, cluster, terms_text)
  a <- joint_arrays(formula, data, na.action, weights = weights, offset = offset,
                    subset = subset)
  if (!fam$offset && any(a$offset != 0))
    bad_input("formula: offsets are not available for the ", fam$family, " family")
  if (!is.null(fam$parts))
    bad_input("formula: the ", fam$name, " model takes one grouping factor")
  r <- fam$response(a$y, a$keep, a$weights, response_name(a))
  off <- if (fam$offset) a$offset else numeric(length(r$y))
  X <- strip_rownames(drop_aliased(a$X))
  storage.mode(X) <- "double"
  # the fit keeps the model frame; the rows it was cut from and the design
  # before its aliased columns were dropped would be copies held to the end
  a$data <- NULL
  a$X <- NULL
  g0 <- fixed_glm(fam, X, r$y, r$trials, if (fam$offset) off)
  inf_reason <- check_response(fam, X, r$y, r$trials, if (fam$offset) off, g0 = g0)
  terms <- lapply(a$re, function(t) list(group = as.integer(t$group), Z = t$Z,
                                         diagonal = t$diagonal))
  prob <- crossed_problem(fam, X, r$y, r$trials, off, terms)
  p <- ncol(X)
  k <- crossed_npar(prob)
  mu <- g0$fitted.values
  m <- list(mu2 = sum(mu^2), excess = sum((r$y - mu)^2 - mu), y = r$y, mu = mu)
  beta0 <- stats::coef(g0)
  beta0[!is.finite(beta0)] <- 0
  par0 <- unlist(lapply(seq_along(prob$terms), function(j) {
    tm <- prob$terms[[j]]
    zs <- sqrt(colMeans(tm$Z^2))
    zs[!is.finite(zs) | zs == 0] <- 1
    ifelse(tm$free[, "row"] == tm$free[, "col"], log(0.5 / zs[tm$free[, "row"]]), 0)
  }))
  extra0 <- vapply(fam$extras, function(e) e$start(m), 0)
  rm(g0, m, mu)
  nm <- c(colnames(X), joint_theta_names(a, prob), vapply(fam$extras, `[[`, "", "theta"))
  theta0 <- use_start(start, stats::setNames(c(beta0, par0, extra0), nm))
  upper <- c(rep(Inf, p + k), vapply(fam$extras, function(e)
    if (is.function(e$upper_of_data)) e$upper_of_data(r$y) else e$upper, 0))
  # A vanishing sd drives its log to -infinity; the bound stops it where its
  # effects are 1e-8 of the linear predictor's scale.
  lower <- c(rep(-Inf, p), ifelse(grepl("^log_sd:", nm[p + seq_len(k)]), log(1e-8), -Inf),
             rep(-Inf, length(extra0)))
  split <- function(th) list(beta = th[seq_len(p)], par = th[p + seq_len(k)],
                             extras = th[p + k + seq_along(extra0)])
  cache <- new.env(parent = emptyenv())
  evaluate <- function(th) {
    if (identical(th, cache$th)) return(cache$r)
    s <- split(th)
    r <- tryCatch(crossed_loglik(prob, s$beta, s$par, s$extras, gradient = TRUE),
                  error = function(e) NULL)
    cache$th <- th
    cache$r <- r
    r
  }
  obj <- function(th) {
    r <- evaluate(th)
    if (is.null(r) || !is.finite(r$loglik)) Inf else -r$loglik
  }
  grad <- function(th) {
    r <- evaluate(th)
    if (is.null(r)) rep(NA_real_, length(th)) else -r$gradient
  }
  ctl <- utils::modifyList(list(eval.max = 2000L, iter.max = 1000L, rel.tol = 1e-12,
                                trace = if (verbose) 1L else 0L), control)
  # The quasi-Newton update starts from the identity; the parameters'
  # curvatures differ by orders of magnitude (the fixed effects' grow with
  # the rows, the sds' with the levels), so the optimiser works on the
  # scale of the start's curvature, from differences of the exact gradient.
  o <- stats::nlminb(theta0, obj, grad, lower = lower, upper = upper, control = ctl,
                     scale = curvature_scale(grad, theta0, lower, upper))
  theta <- stats::setNames(o$par, nm)
  # the observed information from central differences of the exact gradient
  hess <- vapply(seq_along(theta), function(i) {
    h <- 1e-4 * max(1, abs(theta[i]))
    e <- replace(numeric(length(theta)), i, h)
    (grad(theta + e) - grad(theta - e)) / (2 * h)
  }, numeric(length(theta)))
  hess <- (hess + t(hess)) / 2
  at_bound <- theta <= lower + 1e-8 | theta >= upper - 1e-8
  V <- matrix(NA_real_, length(theta), length(theta), dimnames = list(nm, nm))
  free <- !at_bound
  Vf <- tryCatch(solve(hess[free, free, drop = FALSE]), error = function(e) NULL)
  if (!is.null(Vf)) V[free, free] <- Vf
  s <- split(theta)
  Ts <- term_factors(prob, s$par)
  md <- crossed_mode(prob, s$beta, Ts, s$extras)
  ll <- md$cur$l - factor_logdet(md$L) / 2 + prob$const
  gr <- crossed_gradient(prob, md, Ts, s$extras)
  fx <- drop(X %*% s$beta) + off
  eff <- crossed_effects(prob, md, Ts)
  singular <- any(at_bound[p + seq_len(k)])
  # nlminb stops with "singular" or "false" convergence near a maximum its
  # quadratic model can no longer improve at this tolerance; the verdict is
  # the rise a Newton step on the observed information would still give.
  rise <- if (is.null(Vf)) NA_real_ else sum(gr[free] * (Vf %*% gr[free])) / 2
  converged <- isTRUE(rise < 1e-6) && o$iterations < ctl$iter.max
  if (!converged)
    warning("velmoran: the joint Laplace fit did not converge (", o$message, ")", call. = FALSE)
  if (singular)
    warning("velmoran: boundary (singular) fit: a random-effect sd vanishes", call. = FALSE)
  new_joint_fit(list(
    call = cl, formula = a$formula, kind = fam$name, fam = fam, theta = theta, vcov_theta = V,
    beta = s$beta, p = p, npar_re = k, extras = s$extras, loglik = ll, gradient = gr,
    convergence = o$convergence, message = o$message, newton_rise = rise, iterations = o$iterations,
    converged = converged, singular = singular, inf_reason = inf_reason,
    covariances = lapply(Ts, tcrossprod), factors = Ts,
    re = lapply(seq_along(a$re), function(j) c(a$re[[j]][c("form", "group_name", "group_expr",
                                                            "formula", "columns", "xlevels",
                                                            "contrasts", "diagonal", "Z")],
                                                list(levels = levels(a$re[[j]]$group),
                                                     group = a$re[[j]]$group),
                                                eff[[j]])),
    eta = fx + Matrix::crossprod(md$A, md$u)[, 1L], eta_fixed = fx,
    X = X, y = r$y, trials = r$trials, offset = if (fam$offset && any(off != 0)) off,
    weights = a$weights, nobs = nrow(X), frame = a$frame, keep = a$keep,
    na_action = a$na_action, n_orig = a$n_orig, terms = a$terms, xlevels = a$xlevels,
    contrasts = a$contrasts, points = 1L, problem = prob,
    note = "Laplace approximation (points = 1): the fit for several grouping factors"))
}

curvature_scale <- function(grad, theta, lower, upper) {
  h <- 1e-4 * pmax(1, abs(theta))
  d <- vapply(seq_along(theta), function(i) {
    e <- replace(numeric(length(theta)), i, h[i])
    up <- pmin(theta + e, upper)
    dn <- pmax(theta - e, lower)
    (grad(up)[i] - grad(dn)[i]) / (up[i] - dn[i])
  }, 0)
  s <- sqrt(abs(d))
  s[!is.finite(s) | s == 0] <- 1
  s
}

new_joint_fit <- function(x) structure(x, class = "vm_crossed")
