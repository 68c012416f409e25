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
fixed_glm <- function(fam, X, y, trials = NULL, offset = NULL, control = NULL, full = TRUE,
                      prior = NULL) {
  fam <- as_family(fam)
  if (is.null(control)) {
    g <- irls_glm(fam, X, y, trials, offset, full = full, prior = prior)
    if (!is.null(g)) return(g)
    control <- stats::glm.control()
  }
  yy <- if (fam$trials) cbind(y, trials - y) else y
  suppressWarnings(stats::glm.fit(X, yy, weights = prior, family = fam$start_glm,
                                  offset = offset, control = control))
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
#
# full = FALSE is for a start: on many rows the fit of the subsample (see
# below) is returned with the means of every row at its coefficients. Its
# estimates differ from the full fit's by a fraction of their standard
# errors, which the likelihood's optimiser removes in its first steps, and
# it saves the full-length working vectors of the iterations on all rows (a
# dozen per row and the weighted design), the largest allocation of a fit.
irls_glm <- function(family, X, y, trials = NULL, offset = NULL, maxit = 25L,
                     epsilon = 1e-8, full = TRUE, prior = NULL) {
  family <- as_family(family)
  binom <- family$trials
  fam <- family$start_glm
  n <- length(y)
  sub_fit <- function() {
    sub <- seq.int(1L, n, by = 10L)
    irls_glm(family, X[sub, , drop = FALSE], y[sub], if (binom) trials[sub],
             if (!is.null(offset)) offset[sub], maxit, epsilon,
             prior = if (!is.null(prior)) prior[sub])
  }
  if (!full && n > 5e4) {
    g <- sub_fit()
    if (!is.null(g) && g$converged) {
      eta <- drop(X %*% g$coefficients)
      if (!is.null(offset)) eta <- eta + offset
      g$fitted.values <- fam$linkinv(eta)
      return(g)
    }
  }
  if (binom) {
    wt <- as.double(trials)
    yy <- y / pmax(trials, 1L)
    mu <- (wt * yy + 0.5) / (wt + 1)
  } else {
    wt <- if (is.null(prior)) rep(1, n) else prior
    yy <- as.double(y)
    mu <- if (is.null(family$start_mean)) yy + 0.1 else family$start_mean(yy)
  }
  off <- if (is.null(offset)) numeric(n) else as.double(offset)
  eta <- fam$linkfun(mu)
  # On many rows the first iterations run on every 10th row (and so on
  # down, evenly spaced, so that no random numbers are drawn); from there
  # one or two iterations on all rows meet the stopping rule, instead of
  # four or five.
  if (n > 5e4) {
    g <- sub_fit()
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
  # min() and max(), not range(): range() copies its argument with the
  # names, a million strings on a million fitted values.
  min(mu) < 1e-8 || (fam$bounded && max(mu) > 1 - 1e-8)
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

# VELMORAN_NUM_THREADS as the library reads it: a whole number of threads,
# at least 1 (more than the cores available give one per core). Any other
# value ("0", "-1", "abc", "2x") leaves the library on every core; say so
# rather than let a typo pass for a setting.
check_thread_variable <- function() {
  v <- Sys.getenv("VELMORAN_NUM_THREADS", unset = "")
  if (!nzchar(v)) return(invisible(NULL))
  if (!grepl("^[ \t]*[0-9]+[ \t]*$", v) || !grepl("[1-9]", v))
    warning("velmoran: VELMORAN_NUM_THREADS is \"", v, "\" but must be a whole number of ",
            "threads, at least 1; the library uses every core available", call. = FALSE)
  invisible(NULL)
}

# Start for the negative binomial size: a moment estimate from the
# variance beyond the mean of the counts about their cluster-adjusted
# fixed-effects means mu_t r_i, r_i = (sum y + 1/2) / (sum mu + 1/2) over
# cluster i. Without the adjustment the spread of the clusters counts as
# overdispersion and the start lies far below the size (a factor of ten
# at a size of 10 and a random-effect sd of 0.5), on the flat side of the
# likelihood, where the optimiser spends its iterations. The squares about
# K fitted cluster levels are scaled by N / (N - K) for the levels they
# absorbed. No excess: the Poisson end (a large size). Without `group`
# (random slopes, whose clusters differ by more than a level) the plain
# moment estimate.
nb_size_start <- function(y, mu, group = NULL) {
  if (!is.null(group) && nlevels(group) > 1L) {
    gi <- as.integer(group)
    r <- (group_sums(as.double(y), group) + 0.5) / (group_sums(mu, group) + 0.5)
    mu <- mu * r[gi]
    k <- nlevels(group)
  } else k <- 0L
  n <- length(y)
  if (n <= k + 1L) return(10)
  excess <- sum((y - mu)^2) * n / (n - k) - sum(mu)
  size <- if (excess > 0) sum(mu^2) / excess else if (k > 0L) 1e4 else 10
  min(max(size, 0.01), 1e4)
}

# Infinite values in a design column or the offset, named by column: the
# fixed-effects fit and the library would otherwise fail with a message that
# names neither. `keep` maps rows to the caller's row numbers.
check_infinite <- function(X, Z, offset, keep = NULL) {
  cols <- list(list(v = X, what = "the fixed-effect column"),
               list(v = Z, what = "the random-effect column"))
  for (part in cols) {
    if (is.null(part$v) || all_finite(part$v)) next
    bad <- which(colSums(!is.finite(part$v)) > 0)[1L]
    rows <- which(!is.finite(part$v[, bad]))
    bad_input("data: ", part$what, " ", colnames(part$v)[bad], " is ",
              format(part$v[rows[1L], bad]), " in ", first_row_text(rows, keep),
              "; the fit needs finite predictors")
  }
  if (!is.null(offset) && !all_finite(offset)) {
    rows <- which(!is.finite(offset))
    bad_input("data: the offset is ", format(offset[rows[1L]]), " in ",
              first_row_text(rows, keep), "; the fit needs a finite offset")
  }
  invisible(NULL)
}

# all(is.finite(v)) without its logical vector per value: NaN and NA are
# found by anyNA(), infinities by the extremes.
all_finite <- function(v) {
  !anyNA(v) && (length(v) == 0L || (is.finite(min(v)) && is.finite(max(v))))
}

# A random-effect sd whose maximum lies at infinity: in a binomial model
# where every cluster's responses are all failures or all successes (every
# cluster of a single 0/1 row among them), a larger sd always explains the
# clusters better, the likelihood rises towards sd = infinity and any finite
# "maximum" is the integration rule's error. Returns NULL or the reason.
unbounded_sd <- function(fam, y, trials, group) {
  if (!isTRUE(fam$trials) || is.null(trials) || is.null(group)) return(NULL)
  K <- nlevels(group)
  # A group is all 0 or all 1 unless it holds both a success and a failure;
  # counting the groups with each takes two tabulations, not two sums (one
  # for single trials, whose failures are the rows without a success).
  rows <- tabulate(group, K)
  successes <- tabulate(group[y > 0L], K)
  failures <- if (min(trials) == 1L && max(trials) == 1L) rows - successes
              else tabulate(group[y < trials], K)
  use <- successes > 0L | failures > 0L
  if (!any(use) || any(successes > 0L & failures > 0L)) return(NULL)
  what <- if (all(rows[use] == 1L)) "every group has a single row"
          else "every group's responses are all 0 or all 1"
  paste0("the random-effect sd is not identified (", what,
         "): the likelihood rises without bound as the sd grows")
}

# The negative binomial size at its upper limit, or beyond the point where
# it differs from the Poisson model: the fit of the same data as Poisson
# counts (which the negative binomial contains as size -> infinity) is the
# maximum; its log-likelihood and estimates are reported, with the size at
# the limit. Returns `core` updated (or as it was).
nb_poisson_end <- function(core, nested, es, engine_args) {
  layout <- es$layout
  k <- match("log_size", layout$names)
  mu_bar <- sqrt(mean(as.double(es$arrays$y)^2)) + 1
  at_limit <- core$theta[[k]] >= es$upper[[k]] - 1e-6
  # A variance inflation mu / size below 1e-2 at the estimate, or a fit
  # that did not converge: the optimiser may have stopped anywhere on the
  # flat approach to the limit. A Poisson fit above the negative binomial
  # one shows it did (the model contains the Poisson one).
  poisson_like <- mu_bar / exp(core$theta[[k]]) < 1e-2
  if (!at_limit && !poisson_like && isTRUE(core$converged)) return(core)
  es_p <- es
  es_p$setup$model <- nested$name
  es_p$layout <- param_layout(nested, es$setup$dims, es$re_form,
                              names(core$theta)[layout$fixef_idx])
  es_p$upper <- rep(Inf, length(core$theta) - 1L)
  th_p <- core$theta[-k]
  engine_args$start_given <- FALSE
  pois <- do.call(fit_engine, c(list(es_p, th_p), engine_args))
  if (pois$loglik_lib < core$loglik_lib && !at_limit) return(core)
  nm <- names(core$theta)
  theta <- core$theta
  theta[-k] <- pois$theta
  theta[[k]] <- es$upper[[k]]
  V <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
  V[-k, -k] <- pois$vcov_theta
  H <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
  H[-k, -k] <- pois$hessian
  core[c("loglik_lib", "converged", "iterations", "ranef", "newton", "accuracy", "singular",
         "boundary")] <- pois[c("loglik_lib", "converged", "iterations", "ranef", "newton",
                                "accuracy", "singular", "boundary")]
  if (!is.null(pois$integration)) core$integration <- pois$integration
  core$evaluations <- core$evaluations + pois$evaluations
  core$theta <- theta
  core$vcov_theta <- V
  core$hessian <- H
  core$gradient <- c(pois$gradient, 0)[order(c(seq_along(nm)[-k], k))]
  names(core$gradient) <- nm
  core$lib_par <- layout_par(layout, theta)
  core$varcorr <- pois$varcorr
  core$varcorr$size <- exp(es$upper[[k]])
  core$size_at_limit <- TRUE
  core$message <- paste0("size at its limit: the Poisson model",
                         if (!pois$converged) paste0("; ", pois$message))
  warning("velmoran: the negative binomial size is at its limit (",
          format(exp(es$upper[[k]]), digits = 3), "): size at its limit: the Poisson model; ",
          "the counts show no overdispersion, and the log-likelihood and estimates are ",
          "those of the Poisson fit", call. = FALSE)
  core
}

# Upper limit of the negative binomial log size. The model is the Poisson
# one when the variance inflation mu / size is negligible: the
# log-likelihoods differ by about sum((y - mu)^2 - y) / (2 size) and
# N mu^2 / (2 size^2) on Poisson data, both below 1e-3 once size exceeds
# 1e3 sqrt(N) times the counts' root mean square. A fixed limit (1e5) left
# the mean-1e7 fits at a variance 100 times the mean, thousands of units
# below the Poisson fit.
nb_log_size_limit <- function(y) {
  log(1e3 * sqrt(length(y)) * (sqrt(mean(as.double(y)^2)) + 1))
}

# The negative binomial fit, ended at the Poisson model when the size runs
# to its limit (nb_poisson_end()); the warnings of a fit that is replaced
# (a flat likelihood towards the limit) are dropped, the others kept.
fit_to_poisson_end <- function(fam, es, theta0, engine_args) {
  nested <- family_object("poisson")
  if (!identical(nested$nested_in, fam$name) || !"log_size" %in% es$layout$names)
    return(do.call(fit_engine, c(list(es, theta0), engine_args)))
  held <- list()
  core <- withCallingHandlers(
    do.call(fit_engine, c(list(es, theta0), engine_args)),
    warning = function(w) {
      held[[length(held) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  out <- nb_poisson_end(core, nested, es, engine_args)
  if (!isTRUE(out$size_at_limit)) for (w in held) warning(w)
  out
}

# Start for the sd of a log-link random intercept: the variance of the
# clusters' log ratios of observed to fixed-effects fitted counts, less
# their Poisson sampling variance (about 1 / count total), between 0.05
# and 2. With large counts the clusters' levels are known almost exactly
# and the sd with them; a start of 0.5 there (counts of 1e8, sd 0.09) is
# hundreds of standard errors away, along a direction coupled to the
# intercept, where the quasi-Newton optimiser stalls.
count_sd_start <- function(y, mu, group) {
  sy <- group_sums(as.double(y), group)
  smu <- group_sums(mu, group)
  lr <- log((sy + 0.5) / (smu + 0.5))
  if (length(lr) < 2L) return(0.5)
  v <- stats::var(lr) - mean(1 / (sy + 0.5))
  if (!is.finite(v)) return(0.5)
  min(max(sqrt(max(v, 0)), 0.05), 2)
}

# Sums of x over the levels of a factor, in level order. Rows grouped in
# level order (the usual layout of clustered data) take the differences of
# the running sum at the groups' ends (cumsum() accumulates in extended
# precision); rowsum() hashes the codes of every row, at seven times the
# cost on a million rows.
group_sums <- function(x, group) {
  gi <- as.integer(group)
  if (is.unsorted(gi) || anyNA(gi)) return(rowsum(x, gi, reorder = TRUE)[, 1L])
  ends <- cumsum(tabulate(gi, nlevels(group)))
  ends <- ends[ends > 0L & !duplicated(ends)]
  diff(c(0, cumsum(x)[ends]))
}

# The log-likelihood with every constant: the library's value plus
# `const`. Both are sums of per-row terms that grow like y log y: with
# counts of 1e8 each total is near 1e12, whose last bit is worth 2e-4, and
# their sum (a few thousand) loses the digits that matter. Past 1e9 the
# constant is added cluster by cluster instead, where the terms are 1e3
# times smaller, from one more evaluation with the per-cluster values.
total_loglik <- function(core, es, const, y, trials, group, prior = NULL) {
  if (!(abs(const) > 1e9) || !is.null(es$cluster) || es$rule != "AGQ" || is.null(es$arrays))
    return(core$loglik_lib + const)
  per_row <- if (is.null(trials)) -lgamma(y + 1) else lchoose(trials, y)
  if (!is.null(prior)) per_row <- prior * per_row
  ci <- rowsum(per_row, as.integer(group), reorder = TRUE)[, 1L]
  setup <- es$setup
  par <- core$lib_par
  if (isTRUE(core$size_at_limit)) {
    # The reported fit is the Poisson one (nb_poisson_end()): the library's
    # par without the log size, its last entry.
    setup$model <- "poisson"
    par <- par[-length(par)]
  }
  eng <- make_engine(setup, es$arrays, es$rule, es$points)
  on.exit(eng$close())
  cl <- eng$eval(par, cluster = TRUE)$cluster_loglik
  if (length(cl) != length(ci)) return(core$loglik_lib + const)
  sum(cl + ci)
}

# Data-dependent upper limits of a family's extra parameters (the
# negative binomial log size, see nb_log_size_limit()), given by an extra's
# `upper_of_data(y)`; the others stay as `upper` has them.
data_upper <- function(fam, layout, upper, y) {
  for (e in fam$extras)
    if (is.function(e$upper_of_data)) upper[match(e$theta, layout$names)] <- e$upper_of_data(y)
  upper
}

# Starts of one-effect random intercept models from the clusters, for the
# families that carry a `group_start(theta0, y, mu, group)` (the Poisson sd
# by count_sd_start(), the negative binomial size by nb_size_start()), and,
# with a log link, the intercept moved from the glm's log E y = b0 + sd^2 / 2
# to b0 at the starting sd. Other models keep `theta0`.
count_start <- function(fam, re_form, theta0, y, mu, group) {
  if (!is.function(fam$group_start) || re_form != "intercept" ||
      !"(Intercept)" %in% names(theta0) || !"log_sd" %in% names(theta0)) return(theta0)
  theta0 <- fam$group_start(theta0, y, mu, group)
  if (identical(fam$link, "log"))
    theta0[["(Intercept)"]] <- theta0[["(Intercept)"]] - 0.5 * exp(theta0[["log_sd"]])^2
  theta0
}
