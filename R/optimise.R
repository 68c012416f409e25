# The optimiser's parameters and the fitting loop.
#
# The optimiser works on an unconstrained vector theta: the fixed effects as
# they are, the lower-triangular factor F of the covariance F F^T of the
# random effects on a log-Cholesky scale (the log of each diagonal entry,
# the entries below it as they are, column by column; see covariance.R),
# the log of the negative binomial size and the log of the two-part
# residual sd. One effect has the factor (sigma), named log_sd; two have
# (log R11, R21, log R22). Uncorrelated effects leave the entries below the
# diagonal out of theta: they are held at 0. The library's vector par
# holds the factor itself and sigma_e, so each par entry is a theta entry,
# its exponential, or a constant.

# The map between theta and par: the fixed effects, the packed factor,
# then the family's extra parameters.
param_layout <- function(fam, dims, re_form, fixed_names, blocks = NULL) {
  p <- length(fixed_names)
  rc <- packed_rc(dims)
  on_diag <- rc[, "row"] == rc[, "col"]
  tn <- factor_theta_names(dims)
  kind <- ifelse(on_diag, "log", if (re_form == "uncorrelated") "zero" else "lin")
  # Terms of one grouping factor: the factor of a block-diagonal covariance
  # is block-diagonal, so the entries between terms are held at 0.
  if (!is.null(blocks)) kind[held_between_terms(blocks)] <- "zero"
  # An extra parameter the library holds on the log scale is linear in
  # theta; one it holds itself is its log.
  tn <- c(tn, vapply(fam$extras, `[[`, "", "theta"))
  kind <- c(kind, vapply(fam$extras, function(e) if (e$par_log) "lin" else "log", ""))
  kind <- c(rep("lin", p), kind)
  keep <- kind != "zero"
  src <- integer(length(kind))
  src[keep] <- seq_len(sum(keep))
  names <- c(fixed_names, tn)[keep]
  list(names = names, npar = length(kind), src = src,
       pos = kind == "log", p = p, fixef_idx = seq_len(p),
       scaled_idx = if (isTRUE(fam$scale_by_scores) && re_form == "intercept") seq_along(names)
                    else seq_len(p))
}

# The entries of theta that opt_scale() scales by their scores: the fixed
# effects, or every entry of a random intercept model of a family that sets
# `scale_by_scores`.
scaled_entries <- function(layout)
  if (is.null(layout$scaled_idx)) layout$fixef_idx else layout$scaled_idx

layout_par <- function(layout, theta) {
  par <- numeric(layout$npar)
  on <- layout$src > 0L
  par[on] <- theta[layout$src[on]]
  par[layout$pos] <- exp(par[layout$pos])
  par
}

# The gradient in theta from the gradient in par (chain rule: a log-scale
# entry's derivative is par times the derivative in par).
layout_grad <- function(layout, gpar, par) {
  g <- numeric(max(layout$src))
  on <- layout$src > 0L
  d <- gpar * ifelse(layout$pos, par, 1)
  g[layout$src[on]] <- d[on]
  g
}

#' Map a fit's optimiser parameters to the library's parameter vector
#'
#' @param fit a fit from \code{vm_glmm} or \code{vm_twopart}.
#' @param theta a vector on the scale of \code{fit$theta}.
#' @return The library's \code{par}.
#' @keywords internal
#' @noRd
theta_to_par <- function(fit, theta = fit$theta) layout_par(fit$engine_setup$layout, theta)

# The objective over the free entries of theta (`free`, the others held at
# `theta_full`). One library call gives the value and the gradient, and the
# optimisers ask for both at the same point, often again later (nlminb's
# last point before it returns its best, the estimate between the
# Hessian's steps): the results at the last `memory` points are kept,
# enough to hold the estimate across the Hessian's 2 x length(free) steps.
#
# scores(th) evaluates at th with the per-cluster pieces and returns the
# per-cluster scores in the free entries of theta (K x length(free)), or
# NULL when the engine gives none; the value and gradient are kept as for
# any other point.
objective <- function(engine, layout, theta_full, free, upper,
                      memory = 2L * length(free) + 2L) {
  seen <- list()
  evaluations <- 0L
  eval_at <- function(th, cluster = FALSE) {
    if (!cluster) for (m in seen) if (identical(m$th, th)) return(m)
    full <- theta_full
    full[free] <- th
    par <- layout_par(layout, full)
    # A step that overflowed (NaN from the optimiser) is no point at all.
    r <- if (anyNA(full) || any(full > upper)) NULL else {
      evaluations <<- evaluations + 1L
      engine$eval(par, cluster = cluster)
    }
    m <- if (is.null(r) || !is.finite(r$loglik)) {
      list(th = th, value = Inf, grad = rep(0, length(th)))
    } else {
      g <- -layout_grad(layout, r$gradient, par)[free]
      g[!is.finite(g)] <- 0
      list(th = th, value = -r$loglik, grad = g)
    }
    seen <<- c(list(m), seen)[seq_len(min(length(seen) + 1L, memory))]
    if (cluster) {
      m$scores <- if (!is.null(r$cluster_score))
        layout_grad_rows(layout, r$cluster_score, par)[, free, drop = FALSE]
    }
    m
  }
  list(fn = function(th) eval_at(th)$value, gr = function(th) eval_at(th)$grad,
       scores = function(th) eval_at(th, cluster = TRUE)$scores,
       evaluations = function() evaluations)
}

# layout_grad() for every row of a matrix of gradients in par.
layout_grad_rows <- function(layout, G, par) {
  on <- layout$src > 0L
  d <- G * rep(ifelse(layout$pos, par, 1), each = nrow(G))
  out <- matrix(0, nrow(G), max(layout$src))
  out[, layout$src[on]] <- d[, on, drop = FALSE]
  out
}

# Scale of the fixed effects for nlminb: the root of the diagonal of the
# outer product of the per-cluster scores, an estimate of the information
# that costs no more than one evaluation. Started with it, the
# quasi-Newton iterations begin from about the right curvature in each
# fixed effect, whose information grows with the number of rows, instead
# of a unit one, which halves the evaluations or better on large data.
# The variance parameters keep the unit scale: their information can
# vanish (a standard deviation heading for 0), and a small scale there
# lets the first steps run far out along a flat direction. A family whose
# dispersion and sd are known to a small fraction of a unit at the start
# (the Gamma shape and the beta precision, informed by every row, and
# their sd started from the clusters) sets `scale_by_scores` and has
# every entry of a random intercept model scaled: at unit scale there the
# quasi-Newton run zigzags in the sd (45 evaluations on 5000 Gamma
# clusters of 20, 8 scaled). Other effects (whose sd the clusters do not
# start) keep the unit scale: scaled, the run took (1 + x | g) of a Gamma
# set to a spurious boundary (log R22 at -8.7, 825 log-likelihood units
# below the maximum) and (0 + x | g) of another 21 units short. No entry
# gets a scale below 1, the default.
opt_scale <- function(S, which) {
  if (is.null(S)) return(1)
  S[!is.finite(S)] <- 0
  sc <- rep(1, ncol(S))
  sc[which] <- sqrt(colSums(S[, which, drop = FALSE]^2))
  sc[!is.finite(sc) | sc < 1] <- 1
  sc
}

# Run the optimiser over the free entries; returns the full theta, the
# optimiser's verdict and its message.
# `scale` (nlminb only) gives the curvature of each free entry; see
# opt_scale().
optimise <- function(obj, theta0, free, optimizer, control, verbose, upper, scale = 1,
                     iterations = NULL) {
  th0 <- theta0[free]
  if (optimizer == "nlminb") {
    # A family may cap the quasi-Newton iterations (`iterations`, its
    # quasi_newton_iterations), leaving the rest to the Newton steps of
    # run_fit() on the observed information. Other fits keep nlminb's long
    # run: a variance parameter heading for its boundary needs it, and the
    # Newton steps do not follow a log sd to minus infinity.
    ctrl <- utils::modifyList(list(iter.max = if (is.null(iterations)) 300L else iterations,
                                   eval.max = 400L, trace = if (verbose) 1L else 0L), control)
    o <- stats::nlminb(th0, obj$fn, obj$gr, scale = scale, control = ctrl,
                       upper = upper[free])
    iterations <- o$iterations
    est <- o$par
    converged <- o$convergence == 0L
    msg <- o$message
  } else {
    ctrl <- utils::modifyList(list(maxit = 500L, reltol = 1e-12,
                                   trace = if (verbose) 1L else 0L, REPORT = 1L), control)
    o <- stats::optim(th0, obj$fn, obj$gr, method = "BFGS", control = ctrl)
    est <- o$par
    converged <- o$convergence == 0L
    msg <- if (is.null(o$message)) "converged" else o$message
    if (o$convergence == 1L) msg <- "iteration limit reached"
    iterations <- o$counts[["gradient"]]
  }
  theta <- theta0
  theta[free] <- est
  list(theta = theta, converged = converged, message = msg, iterations = iterations)
}

check_control <- function(control, optimizer) {
  if (!is.list(control)) bad_input("control must be a list, not ", class(control)[1L])
  known <- if (optimizer == "nlminb") {
    c("eval.max", "iter.max", "trace", "abs.tol", "rel.tol", "x.tol", "xf.tol",
      "step.min", "step.max", "sing.tol", "scale.init", "diff.g")
  } else {
    c("trace", "fnscale", "parscale", "ndeps", "maxit", "abstol", "reltol", "REPORT")
  }
  bad <- setdiff(names(control), known)
  if (length(bad) || (length(control) && is.null(names(control))))
    bad_input("control: ", if (length(bad)) paste0("\"", bad[1L], "\"") else "an unnamed entry",
              " is not a setting of ", optimizer, "; it takes ",
              paste(known, collapse = ", "))
  control
}

# Maximise the log-likelihood, then the observed information at the
# optimum. `boundary(theta)` gives the entries of theta that lie on a
# boundary of the parameter space (a standard deviation of 0, a
# correlation of +-1), judged on the parameters themselves; the likelihood
# is flat in them there, and they are treated as known.
run_fit <- function(engine, layout, theta0, optimizer, control, verbose,
                    upper = rep(Inf, length(theta0)), boundary = function(theta) integer(0),
                    start_given = FALSE, iterations = NULL) {
  nm <- layout$names
  free <- seq_along(theta0)
  obj <- objective(engine, layout, theta0, free, upper)
  unit <- rep(1, length(theta0))
  # The first evaluation also gives the per-cluster scores for the
  # optimiser's scale (the fixed rules give none, and nlminb starts from a
  # unit one).
  S0 <- if (optimizer == "nlminb") obj$scores(theta0)
  scale <- if (optimizer == "nlminb") opt_scale(S0, scaled_entries(layout)) else 1
  if (!is.null(S0)) unit <- hessian_units(S0, layout)
  if (!is.finite(obj$fn(theta0))) {
    if (start_given) bad_input("start: the log-likelihood is not finite at the given values")
    bad_input("data: the log-likelihood is not finite at the starting values, which ",
              "come from a fixed-effects glm fit; give start = values where it is")
  }
  t0 <- proc.time()[["elapsed"]]
  o <- optimise(obj, theta0, free, optimizer, control, verbose, upper, scale, iterations)
  # Library evaluations until the optimiser stopped (the Hessian and the
  # checks after it are not counted).
  evaluations <- obj$evaluations()
  est <- stats::setNames(o$theta, nm)
  converged <- o$converged
  msg <- o$message
  gr <- function(th) obj$gr(th)
  # Newton steps on the observed information from where the optimiser
  # stopped. The quasi-Newton optimisers stop early on badly scaled
  # problems (a covariate whose coefficient is known to 1e-4 next to an
  # intercept known to 0.1, as with a million trials per row), where a
  # Newton step, invariant to the scaling, still gains. Each step halves
  # until the log-likelihood rises; none is taken once the predicted gain
  # is below 1e-6. A step that gains at most 1e-4 moves the estimate by
  # about 0.01 standard errors, which leaves the information as it was to
  # the digits a standard error shows: its Hessian is kept, not computed
  # again.
  H <- NULL
  for (polish in 0:5) {
    if (is.null(H)) {
      H <- numeric_hessian(gr, est, unit)
      dimnames(H) <- list(nm, nm)
    }
    at_limit <- which(est >= upper - 1e-6)
    flat <- setdiff(boundary(est), at_limit)
    free_i <- setdiff(seq_along(est), c(at_limit, flat))
    Vf <- invert_information(H[free_i, free_i, drop = FALSE])
    if (is.null(Vf) || polish == 5L || length(free_i) == 0L) break
    g <- -gr(est)[free_i]
    step <- drop(Vf %*% g)
    gain <- sum(g * step) / 2
    if (!(gain > 1e-6)) break
    f0 <- obj$fn(est)
    moved <- FALSE
    for (halve in 0:10) {
      cand <- est
      cand[free_i] <- est[free_i] + step / 2^halve
      if (obj$fn(cand) < f0) {
        moved <- TRUE
        break
      }
    }
    if (!moved) break
    est <- cand
    if (halve > 0L || gain > 1e-4) H <- NULL
  }
  V <- matrix(NA_real_, length(est), length(est), dimnames = list(nm, nm))
  if (is.null(Vf)) {
    # The information is singular even with the boundary parameters held:
    # keep the fixed effects' own block (standard errors given the
    # variance parameters).
    keep <- layout$fixef_idx
    Vk <- invert_information(H[keep, keep, drop = FALSE])
    if (!is.null(Vk)) V[keep, keep] <- Vk
    warning("velmoran: the observed information is singular at the estimate; standard ",
            "errors treat the variance parameters as known", call. = FALSE)
  } else {
    V[free_i, free_i] <- Vf
    if (length(flat))
      warning("velmoran: the estimate lies on the boundary of the parameter space (",
              "a standard deviation of 0 or a correlation of +-1): the fit is singular; ",
              "standard errors treat ", paste(nm[flat], collapse = ", "), " as known",
              call. = FALSE)
  }
  grad_end <- -gr(est)
  names(grad_end) <- nm
  # The log-likelihood a further Newton step would gain, g' V g / 2, over the
  # parameters with a standard error: unit-free, and at an optimum a tiny
  # fraction of one log-likelihood unit. It overrules the optimiser's
  # verdict in both directions: a reported success with a gain above 1e-3
  # is not one, and nlminb's "false convergence" (common when a variance
  # parameter heads for its boundary, where the likelihood flattens) is a
  # success when no step would gain more than 1e-4 (and so are nlminb's
  # "singular convergence" and its default iteration limit, after which the
  # Newton steps above finish the maximisation; a limit the caller set
  # stands).
  k <- which(is.finite(diag(V)))
  gain <- if (length(k)) sum(grad_end[k] * (V[k, k, drop = FALSE] %*% grad_end[k])) / 2 else Inf
  if (converged && !(gain <= 1e-3)) {
    converged <- FALSE
    msg <- paste0("a Newton step from the estimate would still raise the log-likelihood by ",
                  format(gain, digits = 3))
  } else if (!converged && optimizer == "nlminb" &&
             (grepl("false convergence|singular convergence", msg) ||
              (grepl("iteration limit", msg) && is.null(control$iter.max))) &&
             gain <= 1e-4) {
    # "singular convergence": PORT's model Hessian is singular, as when one
    # fixed effect is known to 1e-6 beside a variance parameter known to
    # 0.1 (counts of 1e8); the Newton check on the observed information
    # above does not depend on that model.
    converged <- TRUE
    msg <- paste0(msg, " reported, but no Newton step would gain more than 1e-4")
  }
  time <- proc.time()[["elapsed"]] - t0
  list(theta = est, vcov_theta = V, hessian = H, loglik_lib = -obj$fn(est),
       converged = converged, message = msg, iterations = o$iterations,
       evaluations = evaluations,
       optimizer = optimizer, time = time, gradient = grad_end,
       lib_par = layout_par(layout, est), boundary = nm[flat])
}

# Forward differences of the gradient, symmetrised: one evaluation per
# parameter (the gradient at theta itself is the optimiser's last, kept by
# objective()), half of what central differences cost. The library's
# gradient is analytic, so its error is that of the inner Newton iterations
# (about 1e-10 relative); the step 1e-6 puts that error over h near 1e-4 of
# an entry's own noise floor while the O(h) truncation error, h/2 times a
# third derivative of the order of the second, stays near 1e-6 relative: the
# standard errors agree with those of central differences at 1e-4 to about
# 1e-6 relative (tests/testthat/test-hessian.R).
#
# `unit` is the size of each entry's effect on the linear predictor per unit
# of the entry (a fixed effect's column root mean square, 1 for the
# others): a step of 1e-6 / unit moves the linear predictor by 1e-6
# whatever the predictor's units; a column in units of 1e5 otherwise takes
# steps of 0.1 on the linear predictor, and the Hessian is not one.
numeric_hessian <- function(gr, theta, unit = rep(1, length(theta))) {
  n <- length(theta)
  H <- matrix(0, n, n)
  g0 <- gr(theta)
  for (j in seq_len(n)) {
    h <- 1e-6 * max(1 / unit[j], abs(theta[[j]]))
    e <- numeric(n)
    e[j] <- h
    H[, j] <- (gr(theta + e) - g0) / h
  }
  (H + t(H)) / 2
}

# Units of numeric_hessian() from the per-cluster scores S at the start
# (K x free entries): for a fixed effect, the root mean square of its
# per-cluster score, never below 1. A column in units of 1e5 has scores
# 1e5 times those of the same column in units of 1, and so a step 1e5
# times smaller; the scores, not the design, set it, so that a fit over a
# cluster of workers (no design on the master) takes the same steps.
hessian_units <- function(S, layout) {
  u <- rep(1, ncol(S))
  k <- layout$fixef_idx
  rms <- sqrt(colMeans(S[, k, drop = FALSE]^2))
  u[k] <- ifelse(is.finite(rms) & rms > 1, rms, 1)
  u
}

# Inverse of the observed information, or NULL when it is not safely
# positive definite: an eigenvalue of the information scaled to a unit
# diagonal (a correlation-like matrix, so that a predictor measured in
# units of 1e5 changes nothing) below 1e-9 of the largest leaves fewer
# than 3 significant digits in the inverse after rounding of the
# central-difference Hessian.
invert_information <- function(H) {
  if (length(H) == 0L) return(H)
  if (any(!is.finite(H))) return(NULL)
  if (!all(diag(H) > 0)) return(NULL)
  d <- sqrt(diag(H))
  S <- H / outer(d, d)
  e <- eigen(S, symmetric = TRUE)
  if (!(min(e$values) > 1e-9 * max(e$values))) return(NULL)
  V <- e$vectors %*% (t(e$vectors) / e$values)
  V <- V / outer(d, d)
  V <- (V + t(V)) / 2
  dimnames(V) <- dimnames(H)
  V
}

#' Refit with some parameters held
#'
#' Maximises the log-likelihood of a fit's model over theta with the entries
#' named in \code{fixed} held at the given values (theta scale), starting
#' from \code{start} (by default the fit's estimate).
#'
#' @param fit a fit from \code{vm_glmm} or \code{vm_twopart}.
#' @param fixed named numeric vector on the scale of \code{fit$theta}.
#' @param start optional full theta to start from.
#' @return list(theta, loglik (full scale, with every constant), converged).
#' @keywords internal
#' @noRd
refit_at <- function(fit, fixed = NULL, start = NULL) {
  es <- fit_engine_setup(fit)
  layout <- es$layout
  th <- if (is.null(start)) fit$theta else stats::setNames(as.double(start), layout$names)
  if (!is.null(fixed)) {
    if (!is.numeric(fixed) || is.null(names(fixed)) || !all(names(fixed) %in% layout$names))
      bad_input("fixed must be a named numeric vector with names among ",
                paste(layout$names, collapse = ", "))
    th[names(fixed)] <- fixed
  }
  free <- setdiff(seq_along(th), match(names(fixed), layout$names))
  eng <- make_engine(es$setup, es$arrays, es$rule, es$points, es$cluster, es$threads)
  on.exit(eng$close())
  if (length(free) == 0L) {
    r <- eng$eval(layout_par(layout, th))
    return(list(theta = th, loglik = r$loglik + fit$const, converged = TRUE))
  }
  obj <- objective(eng, layout, th, free, es$upper)
  # The fit's information gives the fixed effects' scale (see opt_scale()).
  scale <- rep(1, length(th))
  if (is.matrix(fit$hessian)) {
    h <- sqrt(abs(diag(fit$hessian)))[layout$fixef_idx]
    scale[layout$fixef_idx] <- ifelse(is.finite(h) & h > 1, h, 1)
  }
  scale <- scale[free]
  # No Newton steps follow here: the quasi-Newton run keeps nlminb's own
  # iteration limit.
  ctrl <- if (fit$optimizer == "nlminb") utils::modifyList(list(iter.max = 300L), es$control)
          else es$control
  o <- optimise(obj, th, free, fit$optimizer, ctrl, FALSE, es$upper, scale)
  list(theta = stats::setNames(o$theta, layout$names),
       loglik = -obj$fn(o$theta[free]) + fit$const, converged = o$converged)
}
