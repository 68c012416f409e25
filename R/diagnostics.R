# Checks of the data before a fit and of the estimate after it.

# A rank-deficient design: keep the columns of a pivoted QR decomposition
# up to its rank and drop the rest, as lme4 does (same tolerance, same
# message). The dropped columns are recorded in attr(X, "col.dropped"),
# named, with their positions in the full design.
drop_aliased <- function(X, tol = 1e-7) {
  p <- ncol(X)
  if (p == 0L) return(X)
  if (clearly_full_rank(X, tol)) return(X)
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

# The QR decomposition keeps a column unless its norm, orthogonalised on the
# columns before it, falls below `tol` times its own norm; those norms are
# the diagonal of the Cholesky factor of X'X, which costs a fraction of the
# QR decomposition of a tall design. The factor squares the condition
# number, so only a margin of 10 over `tol` counts as full rank; anything
# closer is left to the QR decomposition.
clearly_full_rank <- function(X, tol) {
  A <- crossprod(X)
  if (!all(is.finite(A))) return(FALSE)
  R <- tryCatch(chol(A), error = function(e) NULL)
  !is.null(R) && all(diag(R) > 10 * tol * sqrt(diag(A)))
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
separation <- function(fam, X, y, trials = NULL, offset = NULL,
                       g0 = fixed_glm(fam, X, y, trials, offset)) {
  if (ncol(X) == 0L || !near_bound(fam, g0$fitted.values) ||
      !any(at_bound(fam, g0$fitted.values, y, trials))) return(NULL)
  run <- function(n) fixed_glm(fam, X, y, trials, offset,
                               control = stats::glm.control(epsilon = 1e-300, maxit = n))
  f1 <- run(15L)
  f2 <- run(40L)
  b1 <- stats::coef(f1)
  b2 <- stats::coef(f2)
  ok <- is.finite(b1) & is.finite(b2)
  scale <- sqrt(colMeans(X^2))
  moved <- ok & abs(b2 - b1) * scale > 1
  bound <- at_bound(fam, f2$fitted.values, y, trials)
  if (!any(moved) || !any(bound)) return(NULL)
  list(columns = colnames(X)[moved],
       complete = fam$bounded && all(bound[trials > 0L]))
}

# The fixed-effects GLM of a model, in the family's start_glm (binomial
# with the model's link, Poisson for both count families). By default it is solved by irls_glm(), which
# runs glm.fit()'s iterations at a fraction of its cost; a given `control`
# (the separation runs, which rely on glm.fit()'s exact behaviour far out
# along a diverging direction) and any case irls_glm() declines go to
# glm.fit() itself.
fixed_glm <- function(fam, X, y, trials = NULL, offset = NULL, control = NULL) {
  fam <- as_family(fam)
  if (is.null(control)) {
    g <- irls_glm(fam, X, y, trials, offset)
    if (!is.null(g)) return(g)
    control <- stats::glm.control()
  }
  yy <- if (fam$trials) cbind(y, trials - y) else y
  suppressWarnings(stats::glm.fit(X, yy, family = fam$start_glm, offset = offset,
                                  control = control))
}

# Fisher scoring as glm.fit() does it (same starting means, same
# deviance-based stopping rule, at most 25 iterations, rows without weight
# left out), but each weighted least-squares step solved from the p x p
# cross-product by a Cholesky factor instead of a QR decomposition of the
# N x p design, and without the null deviance and AIC: on a million rows
# that is most of glm.fit()'s time. The cross-product squares the
# condition number, so a step whose factor is not clearly of full rank
# (a near-singular weighted design, as when the weights of the rows that
# separate a column vanish) or a non-finite deviance returns NULL and
# leaves the fit to glm.fit(). Returns the pieces of glm.fit()'s result the
# callers read: coefficients, fitted.values, converged.
irls_glm <- function(family, X, y, trials = NULL, offset = NULL, maxit = 25L,
                     epsilon = 1e-8) {
  family <- as_family(family)
  binom <- family$trials
  fam <- family$start_glm
  n <- length(y)
  if (binom) {
    wt <- as.double(trials)
    yy <- y / pmax(trials, 1L)
    mu <- (wt * yy + 0.5) / (wt + 1)
  } else {
    wt <- rep(1, n)
    yy <- as.double(y)
    mu <- yy + 0.1
  }
  off <- if (is.null(offset)) numeric(n) else as.double(offset)
  eta <- fam$linkfun(mu)
  # On many rows the first iterations run on every 10th row (and so on
  # down, evenly spaced, so that no random numbers are drawn); from there
  # one or two iterations on all rows meet the stopping rule, instead of
  # four or five.
  if (n > 5e4) {
    sub <- seq.int(1L, n, by = 10L)
    g <- irls_glm(family, X[sub, , drop = FALSE], y[sub], if (binom) trials[sub],
                  if (!is.null(offset)) offset[sub], maxit, epsilon)
    if (!is.null(g) && g$converged) {
      eta <- drop(X %*% g$coefficients) + off
      mu <- fam$linkinv(eta)
    }
  }
  dev_old <- sum(fam$dev.resids(yy, mu, wt))
  if (!is.finite(dev_old)) return(NULL)
  # glm.fit() drops rows with mu.eta() of 0 as well, but the links here
  # bound it below by the machine epsilon, and the means away from the
  # edges of their range: only rows without weight (no trials) drop out,
  # the same ones at every iteration, and every mean is valid once the
  # deviance is finite.
  good <- wt > 0
  if (!any(good)) return(NULL)
  all_rows <- all(good)
  Xg <- if (all_rows) X else X[good, , drop = FALSE]
  beta <- NULL
  converged <- FALSE
  for (it in seq_len(maxit)) {
    me <- fam$mu.eta(eta)
    z <- (eta - off) + (yy - mu) / me
    w <- wt * me^2 / fam$variance(mu)
    if (!all_rows) {
      z <- z[good]
      w <- w[good]
    }
    A <- crossprod(Xg, Xg * w)
    R <- tryCatch(chol(A), error = function(e) NULL)
    if (is.null(R) || !all(is.finite(R)) || any(diag(R) <= 1e-6 * sqrt(diag(A))))
      return(NULL)
    beta <- backsolve(R, backsolve(R, crossprod(Xg, w * z), transpose = TRUE))
    eta <- drop(X %*% beta) + off
    mu <- fam$linkinv(eta)
    dev <- sum(fam$dev.resids(yy, mu, wt))
    if (!is.finite(dev)) return(NULL)
    if (abs(dev - dev_old) / (abs(dev) + 0.1) < epsilon) {
      converged <- TRUE
      break
    }
    dev_old <- dev
  }
  list(coefficients = stats::setNames(drop(beta), colnames(X)), fitted.values = mu,
       converged = converged)
}

# Whether any fitted mean is within 1e-8 of a bound of its range: the
# usual answer, no, without the row-by-row test of at_bound().
near_bound <- function(fam, mu) {
  if (anyNA(mu)) return(TRUE)
  r <- range(mu)
  r[1L] < 1e-8 || (fam$bounded && r[2L] > 1 - 1e-8)
}

# Rows whose fitted mean is within 1e-8 of the bound its response sits at.
at_bound <- function(fam, mu, y, trials) {
  if (as_family(fam)$bounded) {
    (trials > 0L) & ((mu < 1e-8 & y == 0L) | (mu > 1 - 1e-8 & y == trials))
  } else mu < 1e-8 & y == 0L
}

# Warn about a constant response and separation; returns the reason the
# maximum lies at infinity (NULL when it does not), for the fit's verdict.
check_response <- function(fam, X, y, trials = NULL, offset = NULL, part = NULL,
                           g0 = fixed_glm(fam, X, y, trials, offset)) {
  where <- if (is.null(part)) "" else paste0(" of the ", part, " part")
  cr <- fam$constant_response(y, trials)
  if (!is.null(cr)) {
    warning("velmoran: the response", where, " is constant (", cr$text, ")",
            if (cr$infinite) ": the fixed effects have no finite estimate" else
              ": the random-effect sd cannot be estimated", call. = FALSE)
    return(if (cr$infinite) paste0("the response", where, " is constant (", cr$text, ")"))
  }
  sep <- separation(fam, X, y, trials, offset, g0)
  if (!is.null(sep)) {
    what <- if (sep$complete) "complete separation" else "quasi-complete separation"
    txt <- paste0(what, where, " by ", paste(sep$columns, collapse = ", "))
    warning("velmoran: ", txt, ": the estimates of these fixed effects run off to ",
            "infinity and have no finite maximum", call. = FALSE)
    return(txt)
  }
  NULL
}

# Accuracy of the integration at the estimate: the log-likelihood again
# with twice the points (at most the rule's limit). Returns
# list(loglik_2x, diff, points_2x) on the library's scale; diff is NA when
# the rule cannot take more points.
accuracy_check <- function(engine, es, par, loglik, K) {
  dims <- es$setup$dims
  M2 <- if (es$rule == "AGQ") agq_check_points(dims, es$points)
        else min(2L * es$points, max_points(es$rule, dims, K))
  if (M2 <= es$points) return(list(loglik_2x = NA_real_, diff = NA_real_, points_2x = NA_integer_))
  v <- if (es$rule == "AGQ") {
    gh <- adaptive_rule(dims, M2)
    engine$eval(par, nodes = gh$nodes, weights = gh$weights)$loglik
  } else {
    e2 <- make_engine(es$setup, es$arrays, es$rule, M2)
    e2$eval(par)$loglik
  }
  list(loglik_2x = v, diff = v - loglik, points_2x = M2)
}
