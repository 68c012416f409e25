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

# Two-level nesting among the grouping terms `bars`: list(top, inner) of the
# grouping expressions, their lme4 names (inner "b:a", or "b" where the
# formula names b alone and the data nest it in a) and, with data, the top
# and inner group ids as factors; NULL when the terms are not two random
# intercepts of which one is nested in the other.
nested_structure <- function(bars, data = NULL) {
  intercept <- function(b) identical(b[[1L]], as.name("|")) && identical(b[[2L]], 1)
  if (!length(bars) || !all(vapply(bars, intercept, NA))) return(NULL)
  groups <- lapply(bars, function(b) b[[3L]])
  op <- function(g, o) is.call(g) && identical(g[[1L]], as.name(o))
  plain <- function(g) is.name(g)
  top <- inner <- NULL
  inner_name <- NULL
  if (length(bars) == 1L && op(groups[[1L]], "/")) {
    g <- groups[[1L]]
    if (!plain(g[[2L]]) || !plain(g[[3L]])) return(NULL)
    top <- g[[2L]]
    inner <- g[[3L]]
  } else if (length(bars) == 2L) {
    colon <- vapply(groups, op, NA, o = ":")
    if (sum(colon) == 1L) {
      top <- groups[[which(!colon)]]
      ab <- groups[[which(colon)]]
      if (!plain(top) || !plain(ab[[2L]]) || !plain(ab[[3L]])) return(NULL)
      inner <- if (identical(ab[[2L]], top)) ab[[3L]]
               else if (identical(ab[[3L]], top)) ab[[2L]]
      if (is.null(inner)) return(NULL)
    } else if (!any(colon) && all(vapply(groups, plain, NA)) && is.data.frame(data)) {
      # (1 | a) + (1 | b) with every level of b inside one level of a: the
      # same model, b named as the formula names it.
      g1 <- as.factor(eval(groups[[1L]], data, parent.frame()))
      g2 <- as.factor(eval(groups[[2L]], data, parent.frame()))
      within <- function(f, g) all(tapply(as.integer(g), f, function(v) length(unique(v))) == 1L)
      if (nlevels(g2) > nlevels(g1) && within(g2, g1)) {
        top <- groups[[1L]]
        inner <- groups[[2L]]
      } else if (nlevels(g1) > nlevels(g2) && within(g1, g2)) {
        top <- groups[[2L]]
        inner <- groups[[1L]]
      } else {
        return(NULL)
      }
      inner_name <- deparse1l(inner)
    } else {
      return(NULL)
    }
  } else {
    return(NULL)
  }
  out <- list(top_expr = top, inner_expr = inner, top_name = deparse1l(top),
              inner_name = if (is.null(inner_name)) paste0(deparse1l(inner), ":", deparse1l(top))
                           else inner_name)
  if (is.data.frame(data)) {
    ids <- nested_ids(eval(top, data, parent.frame()), eval(inner, data, parent.frame()))
    out$top <- ids$top
    out$inner <- ids$inner
  }
  out
}

# Top-level ids and inner ids "b:a" (lme4's level names), unused levels dropped.
nested_ids <- function(top, inner) {
  top <- droplevels(as.factor(top))
  inner <- droplevels(interaction(as.factor(inner), top, sep = ":", lex.order = FALSE))
  list(top = top, inner = inner)
}

# The rows in nested order and the sizes the library reads: rows of each
# inner group consecutive, inner groups of each top group consecutive.
nested_layout <- function(top, inner) {
  ord <- order(as.integer(top), as.integer(inner))
  runs <- rle(as.integer(inner[ord]))
  first_row <- cumsum(c(1L, runs$lengths))[seq_along(runs$lengths)]
  top_of_run <- as.integer(top[ord][first_row])
  list(ord = ord, inner_size = as.integer(runs$lengths),
       inner_count = as.integer(tabulate(top_of_run, nlevels(top))),
       inner_levels = levels(inner)[runs$values])
}

# One evaluation: par = (beta, inner factor, outer factor, extras); `anchor`
# NULL or K1 x 2 (held unless `adapt`).
nested_eval <- function(prob, par, anchor = NULL, adapt = FALSE, re = FALSE) {
  .Call("velmoran_nested_eval", prob$model, as.double(par), prob$X, prob$y, prob$trials,
        prob$offset, prob$inner_size, prob$inner_count, prob$outer, prob$inner,
        if (!is.null(anchor)) as.double(anchor), adapt, re, NULL, PACKAGE = "velmoran")
}

nested_problem <- function(model, X, y, trials, offset, layout, points) {
  storage.mode(X) <- "double"
  rule <- gauss_hermite(points)
  list(model = model, X = X, y = y, trials = trials, offset = offset,
       inner_size = layout$inner_size, inner_count = layout$inner_count,
       outer = list(as.double(rule$nodes), as.double(rule$weights)),
       inner = list(as.double(rule$nodes), as.double(rule$weights)))
}

# Maximises the held-anchor objective, re-choosing the anchors after each
# stretch, until fresh anchors change the log-likelihood by less than `tol`.
nested_optimise <- function(prob, theta, control, verbose = FALSE, rounds = 8L) {
  anchor <- nested_eval(prob, theta, adapt = TRUE)$anchor
  last <- -Inf
  for (round in seq_len(rounds)) {
    f <- function(p) {
      v <- nested_eval(prob, p, anchor)$loglik
      if (is.finite(v)) -v else .Machine$double.xmax
    }
    g <- function(p) -nested_eval(prob, p, anchor)$gradient
    opt <- stats::nlminb(theta, f, g, control = control)
    theta <- opt$par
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

# The fit of a two-level nested formula (vm_glmm's hook).
fit_nested <- function(cl, formula, data, fam, ns, points, na.action, weights, offset, subset,
                       start, control, verbose) {
  if (!is.null(fam$parts))
    bad_input("formula: nested grouping is not available for the ", fam$family, " model")
  M <- if (is.null(points)) 9L else check_point_count(points, "points")
  fixed <- drop_bars(formula[[3L]])
  if (is.null(fixed)) fixed <- 1
  rhs <- call("+", fixed, call("(", call("|", 1, ns$top_expr)))
  f1 <- stats::as.formula(call("~", formula[[2L]], rhs), env = environment(formula))
  a <- model_arrays(f1, data, na.action, extra_rhs = ns$inner_expr, weights = weights,
                    offset = offset, subset = subset)
  ids <- nested_ids(a$group, eval(ns$inner_expr, a$data, a$env))
  lay <- nested_layout(ids$top, ids$inner)
  r <- fam$response(a$y, a$keep, a$weights, response_name(a))
  if (!fam$offset && any(a$offset != 0))
    bad_input("formula: offsets are not available for the ", fam$family, " family")
  off <- if (fam$offset) a$offset
  Xc <- strip_rownames(drop_aliased(a$X))
  o <- lay$ord
  prob <- nested_problem(fam$name, Xc[o, , drop = FALSE],
                         if (is.integer(r$y)) r$y[o] else as.double(r$y[o]),
                         if (fam$trials) as.integer(r$trials[o]),
                         if (fam$offset && any(off != 0)) as.double(off[o]), lay, M)
  g0 <- fixed_glm(fam, Xc, r$y, r$trials, off)
  mu <- g0$fitted.values
  moments <- list(mu2 = sum(mu^2), excess = sum((r$y - mu)^2 - mu), y = r$y, mu = mu)
  extras <- vapply(fam$extras, function(e) {
    v <- tryCatch(e$start(moments), error = function(err) 0)
    if (is.finite(v)) v else 0
  }, 0)
  names_theta <- c(colnames(Xc), paste0("sd_", ns$inner_name), paste0("sd_", ns$top_name),
                   vapply(fam$extras, function(e) e$theta, ""))
  theta0 <- stats::setNames(c(stats::coef(g0), 0.5, 0.5, extras), names_theta)
  theta0 <- use_start(start, theta0)
  ctl <- utils::modifyList(list(eval.max = 400L, iter.max = 300L), control)
  est <- nested_optimise(prob, theta0, ctl, verbose)
  final <- nested_eval(prob, est$theta, est$anchor, re = TRUE)
  hess <- nested_hessian(prob, est$theta, est$anchor)
  vc <- tryCatch(solve(-hess), error = function(e) matrix(NA_real_, nrow(hess), ncol(hess)))
  dimnames(vc) <- list(names_theta, names_theta)
  theta <- stats::setNames(est$theta, names_theta)
  p <- ncol(Xc)
  sds <- abs(theta[p + c(1L, 2L)])
  const <- fam$constant(r$y, r$trials)
  top_re <- final$top_re
  inner_re <- final$inner_re
  inner_o <- match(levels(ids$inner), lay$inner_levels)
  structure(list(
    call = cl, kind = fam$name, family = fam$family, link = fam$link, rule = "AGQ",
    points = M, theta = theta, fixef_idx = seq_len(p), vcov_theta = vc,
    loglik = final$loglik + const, loglik_lib = final$loglik, const = const,
    npar = length(theta), nobs = nrow(Xc), p = p, formula = formula,
    nested = list(top_name = ns$top_name, inner_name = ns$inner_name,
                  sd = stats::setNames(unname(sds), c(ns$inner_name, ns$top_name)),
                  anchor = est$anchor, rounds = est$rounds,
                  ngroups = stats::setNames(c(nlevels(ids$inner), nlevels(ids$top)),
                                            c(ns$inner_name, ns$top_name)),
                  top_re = list(levels = levels(ids$top), mean = top_re[, 1L],
                                var = top_re[, 2L]),
                  inner_re = list(levels = levels(ids$inner), mean = inner_re[inner_o, 1L],
                                  var = inner_re[inner_o, 2L])),
    gradient = stats::setNames(final$gradient, names_theta),
    # nlminb's relative-function test often ends in "singular convergence"
    # at the maximum of a smooth objective; the gradient at the final
    # anchors is the test that counts.
    converged = is.finite(final$loglik) && all(is.finite(final$gradient)) &&
      (est$opt$convergence == 0L || max(abs(final$gradient)) < 1e-3),
    convergence = est$opt$convergence, message = est$opt$message,
    # the rows in the caller's order, for fitted values and residuals
    X = Xc, y = r$y, trials = r$trials, offset = if (fam$offset && any(off != 0)) off,
    top_index = as.integer(ids$top), inner_index = as.integer(ids$inner)),
    class = c("vm_nested_fit", "vm_fit"))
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
  sd <- x$nested$sd
  blocks <- lapply(names(sd), function(g) {
    S <- matrix(sd[[g]]^2, 1L, 1L, dimnames = list("(Intercept)", "(Intercept)"))
    attr(S, "stddev") <- c("(Intercept)" = sd[[g]])
    attr(S, "correlation") <- matrix(1, 1L, 1L, dimnames = dimnames(S))
    S
  })
  names(blocks) <- names(sd)
  structure(blocks, class = "VarCorr.vm_nested")
}

#' @export
print.VarCorr.vm_nested <- function(x, digits = max(3L, getOption("digits") - 2L), ...) {
  tab <- data.frame(Groups = names(x), Name = "(Intercept)",
                    Std.Dev. = vapply(x, function(S) attr(S, "stddev")[[1L]], 0))
  tab$Std.Dev. <- format(tab$Std.Dev., digits = digits)
  print(tab, row.names = FALSE, right = FALSE)
  invisible(x)
}

#' @export
ranef.vm_nested_fit <- function(object, condVar = TRUE, ...) {
  one <- function(r) {
    df <- data.frame("(Intercept)" = r$mean, row.names = r$levels, check.names = FALSE)
    if (isTRUE(condVar)) attr(df, "postVar") <- array(r$var, c(1L, 1L, length(r$var)))
    df
  }
  structure(stats::setNames(list(one(object$nested$inner_re), one(object$nested$top_re)),
                            c(object$nested$inner_name, object$nested$top_name)),
            class = "ranef.vm")
}

#' @export
print.vm_nested_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("velmoran fit: ", x$family, " (", x$link, "), nested intercepts ",
      x$nested$inner_name, " in ", x$nested$top_name, ", ", x$points,
      "-point adaptive rule at both levels\n", sep = "")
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

nested_refuses <- function(...) {
  given <- list(...)
  given <- names(given)[!vapply(given, is.null, TRUE)]
  if (length(given))
    bad_input(given[1L], " is given but a nested fit takes ",
              "points (nodes at both levels) and runs in this process on the threads of ",
              "VELMORAN_NUM_THREADS")
}
