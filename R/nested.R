# Two levels of nested random intercepts, (1 | a/b) or (1 | a) + (1 | a:b):
# the likelihood factorises over the levels of a, and the library integrates
# each level's intercept adaptively and, at each of its nodes, the
# intercepts of the b within it (src/agq/nested.h).
#
# The outer rule of each top-level group is centred and scaled at an anchor
# that the library chooses on request and otherwise holds. For held anchors
# the objective is a fixed rule in the outer effect with an exact gradient,
# so the optimiser sees a smooth function; the anchors are chosen at the
# start, again whenever a stretch of the optimisation ends, and the fit is
# accepted once re-chosen anchors no longer move the log-likelihood (as the
# per-cluster node counts of R/tolerance.R are held and confirmed).
#
# A fit runs first at three nodes per effect (cheap, and near the estimate),
# then at the final counts (points, or those a tolerance chooses,
# R/nested-tol.R) by Newton steps on the three-node fit's curvature
# (R/nested-newton.R).

# The nesting among the grouping terms `bars`, or NULL where the terms are
# not 2 to 4 correlated terms (|, not ||) of factors each nested in the one
# before: a/b, a/b/c, (1 | a) + (1 | a:b), each with effects of its own,
# or plain names whose levels the data nest, (1 | a) + (1 | b). Returns
# `levels`, top first, each list(expr, lhs, name) (lme4's name of the
# factor, "b:a" for a/b), the top and bottom names and expressions, and
# with data each level's group ids (`ids`, factors that nest by
# construction).
nested_structure <- function(bars, data = NULL) {
  if (!length(bars) || !all(vapply(bars, function(b) identical(b[[1L]], as.name("|")), NA)))
    return(NULL)
  slash <- function(g) {
    if (is.call(g) && identical(g[[1L]], as.name("/"))) {
      outer <- slash(g[[2L]])
      c(outer, list(call(":", g[[3L]], outer[[length(outer)]])))
    } else list(g)
  }
  ex <- list()
  for (b in bars) for (g in slash(b[[3L]])) ex[[length(ex) + 1L]] <- list(lhs = b[[2L]], expr = g)
  if (length(ex) < 2L || length(ex) > 4L) return(NULL)
  plain_colon <- function(g) is.name(g) || (is.call(g) && identical(g[[1L]], as.name(":")) &&
                                              plain_colon(g[[2L]]) && plain_colon(g[[3L]]))
  if (!all(vapply(ex, function(e) plain_colon(e$expr), NA))) return(NULL)
  vars <- lapply(ex, function(e) grouping_variables(e$expr))
  if (any(vapply(vars, anyDuplicated, 1L) > 0L)) return(NULL)
  keys <- vapply(vars, function(v) paste(sort(v), collapse = ":"), "")
  if (anyDuplicated(keys)) return(NULL)
  o <- order(lengths(vars))
  vars <- vars[o]
  ex <- ex[o]
  chain <- length(vars[[1L]]) == 1L && all(vapply(seq_along(vars)[-1L], function(k)
    length(vars[[k]]) == length(vars[[k - 1L]]) + 1L && all(vars[[k - 1L]] %in% vars[[k]]), NA))
  new_var <- if (chain) vapply(seq_along(vars), function(k)
    setdiff(vars[[k]], if (k > 1L) vars[[k - 1L]])[1L], "")
  if (!chain) {
    # Plain names nested by the data, ordered by their number of levels.
    if (!all(lengths(vars) == 1L) || !is.data.frame(data)) return(NULL)
    f <- lapply(ex, function(e) as.factor(eval(e$expr, data, parent.frame())))
    k <- order(vapply(f, nlevels, 1L))
    f <- f[k]
    ex <- ex[k]
    within <- function(inner, outer) all(tapply(as.integer(outer), inner,
                                                function(v) length(unique(v))) == 1L)
    for (l in seq_along(f)[-1L])
      if (!(nlevels(f[[l]]) > nlevels(f[[l - 1L]]) && within(f[[l]], f[[l - 1L]]))) return(NULL)
    new_var <- vapply(ex, function(e) deparse1l(e$expr), "")
  }
  levels <- lapply(seq_along(ex), function(l)
    list(expr = ex[[l]]$expr, lhs = ex[[l]]$lhs, name = deparse1l(ex[[l]]$expr),
         var = new_var[l], vars = grouping_variables(ex[[l]]$expr)))
  L <- length(levels)
  out <- list(levels = levels, top_expr = levels[[1L]]$expr, inner_expr = levels[[L]]$expr,
              top_name = levels[[1L]]$name, inner_name = levels[[L]]$name)
  if (is.data.frame(data)) out$ids <- nested_level_ids(levels, data, parent.frame())
  out
}

# The group ids of every level, top first, unused levels dropped: the
# interaction of the variables of the level's expression in their written
# order, labelled as lme4 labels them ("2:1" for class 2 of school 1 under
# class:school). Each level's variables include those of the level above,
# so the ids nest; for plain names the data nest them.
nested_level_ids <- function(levels, data, env) {
  lapply(levels, function(v) {
    f <- lapply(v$vars, function(x) as.factor(eval(as.name(x), data, env)))
    present_interaction(f)
  })
}

# Top-level ids and inner ids "b:a" of two levels.
nested_ids <- function(top, inner) {
  top <- droplevels(as.factor(top))
  list(top = top, inner = present_interaction(list(inner, top)))
}

# The rows in nested order and the sizes the library reads: rows of each
# bottom cluster consecutive, the groups of each level within their parent
# consecutive. `order` gives, per level, the factor level of each of the
# library's groups in its order.
nested_tree_layout <- function(ids) {
  L <- length(ids)
  ord <- do.call(order, lapply(ids, as.integer))
  runs <- rle(as.integer(ids[[L]])[ord])
  first_row <- cumsum(c(1L, runs$lengths))[seq_along(runs$lengths)]
  at_run <- lapply(ids, function(f) as.integer(f)[ord][first_row])
  group_runs <- lapply(at_run, rle)
  counts <- lapply(seq_len(L - 1L), function(l) {
    # The parent (level l) of each level-(l + 1) group, in order.
    first_of <- cumsum(c(1L, group_runs[[l + 1L]]$lengths))[seq_along(group_runs[[l + 1L]]$values)]
    as.integer(rle(at_run[[l]][first_of])$lengths)
  })
  list(ord = ord, bottom_size = as.integer(runs$lengths), counts = counts,
       order = lapply(group_runs, function(r) r$values))
}

# The two-level form the tests and older callers use.
nested_layout <- function(top, inner) {
  lay <- nested_tree_layout(list(top, inner))
  lay$inner_size <- lay$bottom_size
  lay$inner_count <- lay$counts[[1L]]
  lay$inner_levels <- levels(inner)[lay$order[[2L]]]
  lay
}

# One evaluation: par = (beta, the bottom factor, the factors above from the
# bottom up, extras); `anchor` NULL or the list the library returned (held
# unless `adapt`).
nested_eval <- function(prob, par, anchor = NULL, adapt = FALSE, re = FALSE) {
  if (inherits(prob, "vm_nested_remote")) return(nested_eval_remote(prob, par, anchor, adapt, re))
  .Call("velmoran_nested_eval", prob$model, as.double(par), prob$X, prob$y, prob$trials,
        prob$offset, prob$Z, prob$counts, prob$bottom_size, prob$rules, anchor, adapt, re,
        NULL, PACKAGE = "velmoran")
}

# `Z`: per level NULL (an intercept) or its effect columns, in nested order;
# `points` the nodes per effect, one count for every level or one per level
# (top first).
nested_problem <- function(model, X, y, trials, offset, layout, points, Z = NULL) {
  storage.mode(X) <- "double"
  L <- length(layout$counts) + 1L
  if (is.null(Z)) Z <- rep(list(NULL), L)
  list(model = model, X = X, y = y, trials = trials, offset = offset,
       Z = lapply(Z, function(z) if (!is.null(z)) { storage.mode(z) <- "double"; z }),
       counts = layout$counts, bottom_size = layout$bottom_size,
       rules = nested_rules(rep_len(points, L)))
}

# The product rules of the levels, `points` nodes per effect at each.
nested_rules <- function(points) {
  lapply(points, function(n) {
    rule <- gauss_hermite(n)
    list(as.double(rule$nodes), as.double(rule$weights))
  })
}

# The problem at other node counts per level.
nested_at_points <- function(prob, points) {
  # Workers hold their shards' problems; the counts travel with each call.
  if (inherits(prob, "vm_nested_remote")) {
    prob$points <- points
    return(prob)
  }
  prob$rules <- nested_rules(rep_len(points, length(prob$rules)))
  prob
}

# Maximises the held-anchor objective, re-choosing the anchors after each
# stretch, until fresh anchors change the log-likelihood by less than `tol`.
# With `info` (a negative Hessian near the estimate) each stretch is Newton
# steps on it (nested_newton()), nlminb only where they fail.
nested_optimise <- function(prob, theta, control, verbose = FALSE, rounds = 8L,
                            anchor = NULL, info = NULL) {
  if (is.null(anchor)) anchor <- nested_eval(prob, theta, adapt = TRUE)$anchor
  last <- -Inf
  for (round in seq_len(rounds)) {
    nt <- if (!is.null(info)) nested_newton(prob, theta, anchor, info)
    if (isTRUE(nt$ok)) {
      theta <- nt$theta
      opt <- list(par = theta, objective = -nt$r$loglik, convergence = 0L,
                  message = "Newton steps: the predicted increase is below 1e-9")
    } else {
      if (!is.null(nt)) theta <- nt$theta
      opt <- nested_nlminb(prob, theta, anchor, control)
      theta <- opt$par
    }
    fresh <- nested_eval(prob, theta, anchor, adapt = TRUE)
    if (verbose)
      message("velmoran: nested stretch ", round, ": log-likelihood ", format(fresh$loglik,
              digits = 12), " (held anchors ", format(-opt$objective, digits = 12), ")")
    moved <- abs(fresh$loglik + opt$objective)
    anchor <- fresh$anchor
    if (moved < 1e-8 * max(1, abs(fresh$loglik)) || abs(fresh$loglik - last) < 1e-10) break
    last <- fresh$loglik
  }
  list(theta = theta, anchor = anchor, opt = opt, rounds = round)
}

# nlminb at held anchors.
nested_nlminb <- function(prob, theta, anchor, control) {
  # nlminb asks for the value and then the gradient at the same point; one
  # evaluation gives both.
  held <- new.env(parent = emptyenv())
  at <- function(p) {
    if (!identical(p, held$p)) {
      held$r <- nested_eval(prob, p, anchor)
      held$p <- p
    }
    held$r
  }
  f <- function(p) {
    v <- at(p)$loglik
    if (is.finite(v)) -v else .Machine$double.xmax
  }
  g <- function(p) -at(p)$gradient
  stats::nlminb(theta, f, g, control = control)
}

# The effect columns of one level in the rows `d`: NULL for an intercept.
nested_level_design <- function(v, d, env) {
  if (identical(v$lhs, 1)) return(NULL)
  f <- stats::as.formula(call("~", v$lhs), env = env)
  mf <- stats::model.frame(f, d, na.action = stats::na.pass, drop.unused.levels = TRUE)
  Z <- strip_rownames(stats::model.matrix(stats::terms(mf), mf))
  if (identical(colnames(Z), "(Intercept)")) return(NULL)
  Z
}

# The names of a level's packed factor entries: sd_<name> for one effect,
# F_<name>[i,j] for several.
factor_names <- function(name, q) {
  if (q == 1L) return(paste0("sd_", name))
  rc <- packed_rc(q)
  paste0("F_", name, "[", rc[, "row"], ",", rc[, "col"], "]")
}

# The fit of a nested formula (vm_glmm's hook).
fit_nested <- function(cl, formula, data, fam, ns, points, na.action, weights, offset, subset,
                       start, control, verbose, cluster = NULL, threads = NULL, liveness = NULL,
                       tol = 1e-4, tol_given = FALSE) {
  if (!is.null(fam$parts))
    bad_input("formula: nested grouping is not available for the ", fam$family, " model")
  if (!is.null(points) && tol_given)
    bad_input("tol and points are both given; give one: tol sets the accuracy, points fixes ",
              "the number of nodes")
  M <- if (is.null(points)) NULL else check_point_count(points, "points")
  if (is.null(M)) tol <- check_tol(tol)
  lv <- ns$levels
  L <- length(lv)
  fixed <- drop_bars(formula[[3L]])
  if (is.null(fixed)) fixed <- 1
  rhs <- call("+", fixed, call("(", call("|", 1, lv[[1L]]$expr)))
  f1 <- stats::as.formula(call("~", formula[[2L]], rhs), env = environment(formula))
  extra <- NULL
  for (v in lv) {
    for (e in c(lapply(v$vars, as.name), if (!identical(v$lhs, 1)) list(v$lhs)))
      if (!is.null(e)) extra <- if (is.null(extra)) e else call("+", extra, e)
  }
  a <- model_arrays(f1, data, na.action, extra_rhs = extra, weights = weights,
                    offset = offset, subset = subset)
  ids <- nested_level_ids(lv, a$data, a$env)
  lay <- nested_tree_layout(ids)
  Zs <- lapply(lv, nested_level_design, d = a$data, env = a$env)
  q <- vapply(Zs, function(z) if (is.null(z)) 1L else ncol(z), 1L)
  terms <- lapply(Zs, function(z) if (is.null(z)) "(Intercept)" else colnames(z))
  reg <- native_families()[[match(fam$name, family_names())]]
  if (any(q > 3L) || sum(q) > 8L || q[L] > reg$max_dims)
    bad_input("formula: nested quadrature takes up to 3 effects per level and 8 in all (",
              min(3L, reg$max_dims), " at the bottom for the ", fam$family, " family); ",
              "this formula has ", paste(q, collapse = ", "), "; points = 1 fits it by the ",
              "joint Laplace approximation")
  r <- fam$response(a$y, a$keep, a$weights, response_name(a))
  if (!fam$offset && any(a$offset != 0))
    bad_input("formula: offsets are not available for the ", fam$family, " family")
  off <- if (fam$offset) a$offset
  Xc <- strip_rownames(drop_aliased(a$X))
  o <- lay$ord
  prob <- nested_problem(fam$name, Xc[o, , drop = FALSE],
                         if (is.integer(r$y)) r$y[o] else as.double(r$y[o]),
                         if (fam$trials) as.integer(r$trials[o]),
                         if (fam$offset && any(off != 0)) as.double(off[o]), lay, 1L,
                         Z = lapply(Zs, function(z) if (!is.null(z)) z[o, , drop = FALSE]))
  if (!is.null(cluster)) {
    prob <- nested_over_cluster(cluster, prob, threads, liveness,
                                levels(ids[[1L]])[lay$order[[1L]]])
    on.exit(nested_release(prob), add = TRUE)
  }
  # The start's glm on a subsample of many rows: its full-data iterations
  # would be the largest allocation of the fit.
  g0 <- fixed_glm(fam, Xc, r$y, r$trials, off, full = FALSE)
  mu <- g0$fitted.values
  moments <- list(mu2 = sum(mu^2), excess = sum((r$y - mu)^2 - mu), y = r$y, mu = mu)
  extras <- vapply(fam$extras, function(e) {
    v <- tryCatch(e$start(moments), error = function(err) 0)
    if (is.finite(v)) v else 0
  }, 0)
  names_of <- vapply(lv, `[[`, "", "name")
  by_par <- rev(seq_len(L)) # the factors in par: the bottom level's first
  names_theta <- c(colnames(Xc), unlist(lapply(by_par, function(l) factor_names(names_of[l], q[l]))),
                   vapply(fam$extras, function(e) e$theta, ""))
  theta0 <- nested_start(stats::coef(g0), q, extras, names_theta, start)
  ctl <- utils::modifyList(list(eval.max = 400L, iter.max = 300L), control)
  fit <- nested_estimate(prob, theta0, q, M, tol, ctl, verbose)
  p <- ncol(Xc)
  const <- fam$constant(r$y, r$trials)
  out <- nested_fit_fields(fam, fit, names_theta, p, q, terms, names_of, lapply(ids, levels),
                           lapply(seq_len(L), function(l)
                             match(seq_len(nlevels(ids[[l]])), lay$order[[l]])),
                           lapply(seq_len(L), function(l)
                             if (!is.null(Zs[[l]])) list(lhs = lv[[l]]$lhs)), ns, const)
  for (l in seq_len(L)) out$fields$nested$levels[[l]]$index <- as.integer(ids[[l]])
  structure(c(list(call = cl), out$fields, list(
    nobs = nrow(Xc), formula = formula,
    # the rows in the caller's order, for fitted values and residuals
    X = Xc, y = r$y, trials = r$trials, offset = if (fam$offset && any(off != 0)) off,
    top_index = as.integer(ids[[1L]]), inner_index = as.integer(ids[[L]]),
    Z = Zs)),
    class = c(if (!out$intercepts) "vm_nested_levels", "vm_nested_fit", "vm_fit"))
}

# The start: the fixed effects given, each level's factor 0.5 I (par holds
# the factors from the bottom level up), the extras; `start` replaces any.
nested_start <- function(beta, q, extras, names_theta, start) {
  start_factor <- function(k) { F <- diag(0.5, k); F[lower.tri(F, diag = TRUE)] }
  theta0 <- c(beta, unlist(lapply(rev(seq_along(q)), function(l) start_factor(q[l]))), extras)
  use_start(start, stats::setNames(theta0, names_theta))
}

# The fields a nested fit shares however its rows are held: every level's
# factor, covariance and effects (top first; the effects of level l in the
# order of labels[[l]], back[[l]] their rows among the library's groups),
# the fit's `nested` field and its core fields from the final evaluation.
nested_fit_fields <- function(fam, fit, names_theta, p, q, terms, names_of, labels, back,
                              designs, ns, const) {
  est <- fit$est
  final <- fit$final
  vc <- fit$vc
  dimnames(vc) <- list(names_theta, names_theta)
  theta <- stats::setNames(est$theta, names_theta)
  L <- length(q)
  at <- p
  factors <- vector("list", L)
  for (l in rev(seq_len(L))) {
    k <- n_packed(q[l])
    factors[[l]] <- factor_unpack(theta[at + seq_len(k)], q[l])
    at <- at + k
  }
  levels_out <- lapply(seq_len(L), function(l) {
    F <- factors[[l]]
    S <- F %*% t(F)
    dimnames(S) <- list(terms[[l]], terms[[l]])
    re <- final$re[[l]]
    mean <- re[back[[l]], seq_len(q[l]), drop = FALSE]
    dimnames(mean) <- list(labels[[l]], terms[[l]])
    cv <- array(0, c(q[l], q[l], nrow(mean)))
    rc <- packed_rc(q[l])
    for (k in seq_len(nrow(rc))) {
      cv[rc[k, "row"], rc[k, "col"], ] <- re[back[[l]], q[l] + k]
      cv[rc[k, "col"], rc[k, "row"], ] <- re[back[[l]], q[l] + k]
    }
    list(name = names_of[l], terms = terms[[l]], q = q[l], factor = F, cov = S,
         ngroups = length(labels[[l]]),
         re = list(levels = labels[[l]], mean = mean, cov = cv), design = designs[[l]])
  })
  intercepts <- L == 2L && all(q == 1L) && all(vapply(designs, is.null, NA))
  one_re <- function(l) list(levels = levels_out[[l]]$re$levels,
                             mean = unname(levels_out[[l]]$re$mean[, 1L]),
                             var = levels_out[[l]]$re$cov[1L, 1L, ])
  sds <- vapply(levels_out, function(v) sqrt(v$cov[1L, 1L]), 0)
  list(intercepts = intercepts, fields = list(
    kind = fam$name, family = fam$family, link = fam$link, rule = "AGQ",
    points = stats::setNames(fit$M, names_of), integration = fit$integration, theta = theta,
    fixef_idx = seq_len(p), vcov_theta = vc,
    loglik = final$loglik + const, loglik_lib = final$loglik, const = const,
    npar = length(theta), p = p,
    nested = list(top_name = ns$top_name, inner_name = ns$inner_name,
                  sd = stats::setNames(rev(sds)[if (intercepts) 1:2 else seq_len(L)],
                                       rev(names_of)),
                  anchor = final$anchor, rounds = est$rounds,
                  ngroups = stats::setNames(rev(vapply(levels_out, `[[`, 1L, "ngroups")),
                                            rev(names_of)),
                  top_re = one_re(1L), inner_re = one_re(L), levels = levels_out),
    gradient = stats::setNames(final$gradient, names_theta),
    # nlminb's relative-function test often ends in "singular convergence"
    # at the maximum of a smooth objective; the gradient at the final
    # anchors is the test that counts.
    converged = is.finite(final$loglik) && all(is.finite(final$gradient)) &&
      (est$opt$convergence == 0L || max(abs(final$gradient)) < 1e-3),
    convergence = est$opt$convergence, message = est$opt$message))
}

# The estimate from theta0: a first fit at three nodes per effect, the
# final counts (M nodes per effect at every level, or chosen to tol when M
# is NULL), the fit at them and its Hessian. The same steps run on a
# problem in memory and on one over workers.
nested_estimate <- function(prob, theta0, q, M, tol, ctl, verbose) {
  # A first fit at three nodes per effect costs a tenth of one at the final
  # rule or less and ends near its estimate, where the final fit then takes
  # few steps and where a tolerance's counts are chosen. (One node is no
  # start: at held anchors it is the integrand at fixed points, which the
  # optimiser can raise without bound by moving the parameters.)
  three <- nested_at_points(prob, 3L)
  rough <- nested_optimise(three, theta0, ctl, verbose, rounds = 3L)
  info <- -nested_hessian(three, rough$theta, rough$anchor)
  integration <- NULL
  to_tol <- is.null(M)
  if (to_tol) {
    pick <- nested_choose_points(prob, rough$theta, rough$anchor, q, tol / 2,
                                 vapply(q, function(k) nested_ladder(k)[3L], 1L))
    if (is.null(pick$points))
      bad_input("tol is ", format(tol), " but the nested rules reach at most an estimated ",
                "error of ", format(sum(pick$error), digits = 2), " on these data; give a ",
                "larger tol or points")
    M <- pick$points
  } else M <- rep(M, length(q))
  prob <- nested_at_points(prob, M)
  est <- nested_optimise(prob, rough$theta, ctl, verbose, anchor = rough$anchor, info = info)
  if (to_tol) {
    err <- nested_bounds(prob, est$theta, est$anchor, M, q)
    if (!(sum(err) <= tol)) {
      pick <- nested_choose_points(prob, est$theta, est$anchor, q, tol / 2, M)
      if (!is.null(pick$points)) {
        M <- pick$points
        prob <- nested_at_points(prob, M)
        est <- nested_optimise(prob, est$theta, ctl, verbose, anchor = est$anchor, info = info)
        err <- nested_bounds(prob, est$theta, est$anchor, M, q)
      }
    }
    integration <- list(tol = tol, error = err, confirmed = sum(err) <= tol)
    if (!integration$confirmed)
      warning("velmoran: the estimated integration error at the estimate, ",
              format(sum(err), digits = 2), ", exceeds tol = ", format(tol), call. = FALSE)
  }
  final <- nested_eval(prob, est$theta, est$anchor, re = TRUE)
  hess <- nested_hessian(prob, est$theta, est$anchor)
  vc <- tryCatch(solve(-hess), error = function(e) matrix(NA_real_, nrow(hess), ncol(hess)))
  list(M = M, est = est, integration = integration, final = final, vc = vc)
}

# The Hessian by central differences of the exact gradient at held anchors.
nested_hessian <- function(prob, theta, anchor) {
  n <- length(theta)
  H <- matrix(0, n, n)
  for (j in seq_len(n)) {
    h <- 1e-5 * max(1, abs(theta[j]))
    e <- replace(numeric(n), j, h)
    H[, j] <- (nested_eval(prob, theta + e, anchor)$gradient -
               nested_eval(prob, theta - e, anchor)$gradient) / (2 * h)
  }
  (H + t(H)) / 2
}

#' @export
VarCorr.vm_nested_fit <- function(x, sigma = 1, ...) {
  lv <- rev(x$nested$levels)
  blocks <- lapply(lv, function(v) {
    S <- v$cov
    sd <- sqrt(diag(S))
    attr(S, "stddev") <- stats::setNames(sd, v$terms)
    C <- S / outer(sd, sd)
    C[!is.finite(C)] <- 0
    diag(C) <- 1
    attr(S, "correlation") <- C
    S
  })
  names(blocks) <- vapply(lv, `[[`, "", "name")
  structure(blocks, class = "VarCorr.vm_nested")
}

#' @export
print.VarCorr.vm_nested <- function(x, digits = max(3L, getOption("digits") - 2L), ...) {
  rows <- lapply(names(x), function(g) {
    S <- x[[g]]
    sd <- attr(S, "stddev")
    C <- attr(S, "correlation")
    corr <- vapply(seq_along(sd), function(i)
      if (i == 1L) "" else paste(format(C[i, seq_len(i - 1L)], digits = 2L), collapse = " "), "")
    data.frame(Groups = c(g, rep("", length(sd) - 1L)), Name = names(sd),
               Std.Dev. = format(sd, digits = digits), Corr = corr)
  })
  tab <- do.call(rbind, rows)
  if (all(tab$Corr == "")) tab$Corr <- NULL
  print(tab, row.names = FALSE, right = FALSE)
  invisible(x)
}

#' @export
ranef.vm_nested_fit <- function(object, condVar = TRUE, ...) {
  lv <- rev(object$nested$levels)
  one <- function(v) {
    df <- as.data.frame(v$re$mean, check.names = FALSE)
    rownames(df) <- v$re$levels
    if (isTRUE(condVar)) attr(df, "postVar") <- v$re$cov
    df
  }
  structure(stats::setNames(lapply(lv, one), vapply(lv, `[[`, "", "name")),
            class = "ranef.vm")
}

#' @export
print.vm_nested_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("velmoran fit: ", x$family, " (", x$link, "), nested effects ",
      paste(rev(vapply(x$nested$levels, `[[`, "", "name")), collapse = " in "), ", ",
      nested_rule_text(x), "\n", sep = "")
  cat("log-likelihood ", format(x$loglik, digits = digits + 4L), " on ", x$nobs,
      " observations; groups: ", paste0(names(x$nested$ngroups), " ", x$nested$ngroups,
                                        collapse = ", "), "\n", sep = "")
  print(VarCorr(x), digits = digits)
  cat("Fixed effects:\n")
  print(x$theta[x$fixef_idx], digits = digits)
  invisible(x)
}

# vm_glmm's hook: the nesting of a formula the nested engine fits (the
# adaptive rule at more than one node, or its default), else NULL.
nested_claim <- function(formula, data, rule, points) {
  if (!inherits(formula, "formula") || length(formula) != 3L || rule != "AGQ") return(NULL)
  if (!is.null(points) && !(is.numeric(points) && length(points) == 1L && !is.na(points) &&
                            points > 1)) return(NULL)
  nested_structure(find_bars(formula[[3L]]), data)
}

# The rule of a nested fit, as print and summary state it.
nested_rule_text <- function(fit) {
  if (!is.null(fit$integration)) return(nested_tolerance_text(fit))
  M <- unique(fit$points)
  paste0(M, "-point adaptive rule at every level")
}

nested_refuses <- function(...) {
  given <- list(...)
  given <- names(given)[!vapply(given, is.null, TRUE)]
  if (length(given))
    bad_input(given[1L], " is given but a nested fit takes points (nodes per effect at ",
              "every level) or tol, and runs on the threads of VELMORAN_NUM_THREADS (threads ",
              "is for the workers of cluster =)")
}
