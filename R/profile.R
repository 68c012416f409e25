# Profiles of the log-likelihood, one parameter at a time.
#
# A parameter is held at a sequence of values on its profiling scale phi
# (see confint.R) and the log-likelihood maximised over all the others,
# each maximisation starting from the previous one's optimum. The result is
# the signed root deviance zeta = sign(phi - phi_hat) sqrt(2 (l_hat - l)),
# which is linear in phi where the Wald interval is exact; the interval ends
# are where zeta crosses +-z.

# The log-likelihood (full scale) and its gradient in phi, over the fit's
# own engine: the same model, rule and points as the fit. Outside the
# parameter space (correlations that do not form a positive definite
# matrix) the log-likelihood is -Inf, which the optimiser treats as a
# failed step.
phi_objective <- function(fit, ns, eng) {
  last_phi <- NULL
  last <- NULL
  function(phi) {
    if (!identical(phi, last_phi)) {
      par <- ns$phi_to_par(phi)
      r <- if (is.null(par)) NULL else eng$eval(par)
      last <<- if (is.null(r) || !is.finite(r$loglik)) list(ll = -Inf, grad = rep(0, length(phi)))
               else {
                 g <- drop(crossprod(ns$jacobian(phi), r$gradient))
                 g[!is.finite(g)] <- 0
                 list(ll = r$loglik + fit$const, grad = g)
               }
      last_phi <<- phi
    }
    last
  }
}

# A start inside the parameter space with phi[k] held at its new value:
# the other correlations (Fisher z) shrunk towards 0 until the correlation
# matrix is positive definite again (with the held one alone it always
# is).
feasible_start <- function(ns, phi, k) {
  cor_i <- setdiff(which(ns$kinds == "cor"), k)
  if (!is.null(ns$phi_to_par(phi)) || length(cor_i) == 0L) return(phi)
  for (s in 0.5^(1:40)) {
    cand <- phi
    cand[cor_i] <- s * phi[cor_i]
    if (!is.null(ns$phi_to_par(cand))) return(cand)
  }
  phi[cor_i] <- 0
  phi
}

# Maximise over phi[-k] with phi[k] held at `value`, from each of `starts`
# (full phi vectors), keeping the best. The optimiser gets the scale of the
# fixed effects from the fit's information (as the fit itself, see
# opt_scale()): without it the quasi-Newton steps zigzag along the badly
# scaled fixed effects (a covariate in years next to an intercept) and
# reach the iteration limit short of the maximum (0.03 to 0.08 below it in
# the log-likelihood on mlmRev's Contraception data). A run that stops at
# the iteration limit is continued from where it stopped.
profile_point <- function(obj, ns, k, value, starts, scale = rep(1, ns$n)) {
  free <- setdiff(seq_len(ns$n), k)
  best <- NULL
  for (start in starts[!duplicated(starts)]) {
    full <- start
    full[k] <- value
    full <- feasible_start(ns, full, k)
    fn <- function(x) {
      full[free] <- x
      -obj(full)$ll
    }
    gr <- function(x) {
      full[free] <- x
      -obj(full)$grad[free]
    }
    x <- pmin(pmax(full[free], ns$lower[free]), ns$upper[free])
    for (run in 1:3) {
      o <- stats::nlminb(x, fn, gr, scale = scale[free], lower = ns$lower[free],
                         upper = ns$upper[free], control = list(iter.max = 300L, eval.max = 400L))
      x <- o$par
      if (!grepl("limit", o$message)) break
    }
    full[free] <- o$par
    if (is.null(best) || -o$objective > best$ll) best <- list(phi = full, ll = -o$objective)
  }
  best
}

# The optimiser's scale on phi: the root of the fit's information in each
# fixed effect (the fixed effects are the same on phi as on theta), 1 for
# the others and wherever the information is below 1 or unknown.
profile_scale <- function(fit, ns) {
  sc <- rep(1, ns$n)
  if (is.matrix(fit$hessian)) {
    h <- sqrt(abs(diag(fit$hessian)))[fit$fixef_idx]
    sc[seq_len(ns$p)] <- ifelse(is.finite(h) & h > 1, h, 1)
  }
  sc
}

# One parameter's profile in both directions from the estimate. Steps
# start at `step0` and are then chosen so that |zeta| grows by about
# `dz` per step, until |zeta| passes `zmax`, a bound of phi is reached or
# `maxpts` steps are taken in that direction.
profile_one <- function(obj, ns, k, phi_hat, ll_hat, step0, zmax, dz, maxpts, verbose,
                        scale = rep(1, ns$n), point = NULL) {
  if (is.null(point))
    point <- function(k, value, start) profile_point(obj, ns, k, value, list(start), scale)
  pts <- data.frame(phi = phi_hat[k], zeta = 0)
  hit <- c(lower = FALSE, upper = FALSE)
  better <- 0
  for (dir in c(-1, 1)) {
    bound <- if (dir < 0) ns$lower[k] else ns$upper[k]
    cur <- phi_hat[k]
    start <- phi_hat
    zprev <- 0
    step <- step0
    for (i in seq_len(maxpts)) {
      nxt <- cur + dir * step
      at_bound <- (dir < 0 && nxt <= bound) || (dir > 0 && nxt >= bound)
      if (at_bound) nxt <- bound
      res <- point(k, nxt, start)
      dev <- 2 * (ll_hat - res$ll)
      # A higher maximum than the fit's: the fit was not at its optimum.
      if (dev < -1e-4) better <- max(better, -dev / 2)
      zeta <- dir * sqrt(max(dev, 0))
      if (verbose) cat(ns$names[k], ": ", format(ns$natural(res$phi)[k]), " zeta ",
                       format(zeta, digits = 4), "\n", sep = "")
      pts <- rbind(pts, data.frame(phi = nxt, zeta = zeta))
      start <- res$phi
      if (abs(zeta) >= zmax) break
      if (at_bound) {
        hit[if (dir < 0) "lower" else "upper"] <- TRUE
        break
      }
      grow <- abs(zeta) - abs(zprev)
      step <- if (grow > 1e-8) min(max(step * dz / grow, step / 2), 4 * step) else 4 * step
      cur <- nxt
      zprev <- zeta
    }
  }
  pts <- pts[order(pts$phi), ]
  rownames(pts) <- NULL
  list(points = pts, hit = hit, better = better)
}

#' Profile the log-likelihood of a fit
#'
#' For each chosen parameter, the log-likelihood maximised over all other
#' parameters with that one held, on a grid of its values, expressed as the
#' signed root deviance \eqn{\zeta = \mathrm{sign}(\psi - \hat\psi)
#' \sqrt{2(\hat l - l(\psi))}}. The parameters are those of
#' \code{\link{confint.vm_fit}}; each is profiled on the scale where it is
#' unbounded (the log of a standard deviation, size or sigma, Fisher's z of
#' each correlation, the fixed effects as they are) and reported on its
#' natural scale. Every maximisation uses the fit's model, integration rule
#' and points.
#'
#' @param fitted a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}.
#' @param which parameters to profile: names, numbers or \code{"beta_"},
#'   \code{"theta_"} as for \code{parm} of \code{\link{confint.vm_fit}}; by
#'   default all.
#' @param alphamax the profile runs until \eqn{|\zeta|} exceeds the
#'   two-sided normal quantile of \code{alphamax}, so that intervals up to
#'   level \code{1 - alphamax} can be read from it.
#' @param maxpts most steps in each direction from the estimate.
#' @param delta.cutoff step size, as a fraction of that cutoff in \eqn{\zeta}.
#' @param verbose print each profile point.
#' @param ... not used: any argument given here stops with an error naming it.
#' @return An object of class \code{"vm_profile"}: for each parameter a
#'   data frame of \code{value} (natural scale), \code{zeta} and \code{phi}
#'   (profiling scale); with \code{confint} and \code{plot} methods.
#' @examples
#' \donttest{
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   data(cbpp, package = "lme4")
#'   fit <- vm_glmm(cbind(incidence, size - incidence) ~ period + (1 | herd),
#'                  data = cbpp)
#'   pr <- profile(fit, which = "theta_")
#'   confint(pr)
#'   plot(pr)
#' }
#' }
#' @export
profile.vm_fit <- function(fitted, which = NULL, alphamax = 0.01, maxpts = 20L,
                           delta.cutoff = 1 / 8, verbose = FALSE, ...) {
  check_dots("profile", ...)
  check_profile_arguments(alphamax, maxpts, delta.cutoff)
  if (!is.null(fitted$remote))
    stop("velmoran: profile() needs the fit's data in this session; this fit keeps ",
         "them on the cluster's workers", call. = FALSE)
  ns <- natural_scale(fitted)
  idx <- parm_index(which, ns)
  es <- fit_engine_setup(fitted)
  eng <- make_engine(es$setup, es$arrays, es$rule, es$points, es$cluster, es$threads)
  on.exit(eng$close())
  obj <- phi_objective(fitted, ns, eng)
  w <- wald_phi(fitted, ns)
  profile_parameters(ns, idx, obj, w$phi, w$se, alphamax, maxpts, delta.cutoff, verbose,
                     profile_scale(fitted, ns))
}

check_profile_arguments <- function(alphamax, maxpts, delta.cutoff) {
  if (!is.numeric(alphamax) || length(alphamax) != 1L || !(alphamax > 0 && alphamax < 1))
    stop("velmoran: alphamax is ", value_text(alphamax), " but must be one number in (0, 1)",
         call. = FALSE)
  if (!is.numeric(maxpts) || length(maxpts) != 1L || !(maxpts >= 1))
    stop("velmoran: maxpts is ", value_text(maxpts), " but must be a whole number >= 1",
         call. = FALSE)
  if (!is.numeric(delta.cutoff) || length(delta.cutoff) != 1L ||
      !(delta.cutoff > 0 && delta.cutoff <= 1))
    stop("velmoran: delta.cutoff is ", value_text(delta.cutoff), " but must be in (0, 1]",
         call. = FALSE)
}

# The profiles of the parameters `idx` of the profiling scale `ns`, from
# the estimate phi (with standard errors se, which set the first steps)
# over the objective `obj` (phi -> list(ll, grad)). `point(k, value,
# start)` maximises with phi[k] held; by default one profile_point() over
# `obj`, but an engine whose objective depends on more than phi (held
# quadrature anchors) brings its own.
profile_parameters <- function(ns, idx, obj, phi, se, alphamax, maxpts, delta.cutoff,
                               verbose, scale = rep(1, ns$n), point = NULL) {
  phi_hat <- pmin(pmax(unname(phi), ns$lower), ns$upper)
  ll_hat <- obj(phi_hat)$ll
  zmax <- stats::qnorm(1 - alphamax / 2)
  prof <- list()
  better <- 0
  for (k in idx) {
    # Without a standard error (a parameter on its boundary), start with a
    # step of a quarter unit: a factor of 1.3 in a sd, or the size.
    step0 <- if (is.finite(se[k]) && se[k] > 0) se[k] * zmax * delta.cutoff else 0.25
    one <- profile_one(obj, ns, k, phi_hat, ll_hat, step0, zmax, zmax * delta.cutoff,
                       as.integer(maxpts), verbose, scale, point)
    better <- max(better, one$better)
    pts <- one$points
    v <- rep(phi_hat, each = nrow(pts))
    dim(v) <- c(nrow(pts), ns$n)
    v[, k] <- pts$phi
    value <- apply(v, 1L, ns$natural)[k, ]
    prof[[ns$names[k]]] <- structure(data.frame(value = value, zeta = pts$zeta, phi = pts$phi),
                                     hit = one$hit, kind = ns$kinds[k])
  }
  if (better > 0)
    warning("velmoran: the profile found a log-likelihood ", format(better, digits = 3),
            " above the fit's: the fit did not reach its maximum; refit from other ",
            "starting values", call. = FALSE)
  structure(list(profiles = prof, estimate = stats::setNames(ns$natural(phi_hat), ns$names),
                 limit_lo = stats::setNames(ns$limit_lo, ns$names),
                 limit_hi = stats::setNames(ns$limit_hi, ns$names),
                 zmax = zmax, loglik = ll_hat),
            class = "vm_profile")
}

# The interval ends of one profile: phi as a monotone spline in zeta, read
# at +-z. An end the profile did not reach is the parameter's bound when
# the profile ran into it, NA otherwise.
profile_limits <- function(pr, name, z) {
  d <- pr$profiles[[name]]
  hit <- attr(d, "hit")
  d <- d[is.finite(d$zeta), ]
  # keep the points where zeta increases with phi (rounding can make the
  # flat part of a profile near a boundary wiggle)
  keep <- d$zeta == cummax(d$zeta) & !duplicated(d$zeta)
  d <- d[keep, ]
  ends <- c(NA_real_, NA_real_)
  if (nrow(d) >= 2L) {
    f <- stats::splinefun(d$zeta, d$phi, method = "monoH.FC")
    if (min(d$zeta) <= -z) ends[1L] <- f(-z)
    if (max(d$zeta) >= z) ends[2L] <- f(z)
  }
  nat <- switch(attr(pr$profiles[[name]], "kind"), cor = tanh, fixed = identity, exp)
  out <- nat(ends)
  if (is.na(out[1L]) && hit[["lower"]]) out[1L] <- pr$limit_lo[[name]]
  if (is.na(out[2L]) && hit[["upper"]]) out[2L] <- pr$limit_hi[[name]]
  out
}

#' @rdname profile.vm_fit
#' @param object a \code{"vm_profile"} object.
#' @param parm parameters (names or numbers among those profiled).
#' @param level confidence level.
#' @export
confint.vm_profile <- function(object, parm, level = 0.95, ...) {
  check_dots("confint", ...)
  level <- check_level(level)
  nm <- names(object$profiles)
  if (!missing(parm)) {
    nm <- if (is.numeric(parm)) nm[parm] else intersect(parm, nm)
    if (anyNA(nm) || length(nm) == 0L)
      stop("velmoran: parm is ", value_text(parm), " but the profile holds ",
           paste0("\"", names(object$profiles), "\"", collapse = ", "), call. = FALSE)
  }
  z <- stats::qnorm((1 + level) / 2)
  if (z > object$zmax)
    stop("velmoran: level ", level, " needs the profile to |zeta| = ", format(z, digits = 3),
         " but it reaches only ", format(object$zmax, digits = 3),
         "; profile again with a smaller alphamax", call. = FALSE)
  ci <- t(vapply(nm, function(n) profile_limits(object, n, z), numeric(2L)))
  dimnames(ci) <- list(nm, ci_colnames(level))
  ci
}

#' @rdname profile.vm_fit
#' @param x a \code{"vm_profile"} object.
#' @param levels confidence levels marked on the plot.
#' @param absVal plot \eqn{|\zeta|} instead of \eqn{\zeta}.
#' @export
plot.vm_profile <- function(x, which = NULL, levels = 0.95,
                            absVal = FALSE, ...) {
  nm <- names(x$profiles)
  if (!is.null(which)) {
    nm <- if (is.numeric(which)) nm[which] else intersect(which, nm)
    if (anyNA(nm) || length(nm) == 0L)
      stop("velmoran: which is ", value_text(which), " but the profile holds ",
           paste0("\"", names(x$profiles), "\"", collapse = ", "), call. = FALSE)
  }
  levels <- levels[stats::qnorm((1 + levels) / 2) <= x$zmax]
  n <- length(nm)
  nc <- ceiling(sqrt(n))
  op <- graphics::par(mfrow = c(ceiling(n / nc), nc), mar = c(4, 4, 1.5, 1))
  on.exit(graphics::par(op))
  zq <- stats::qnorm((1 + levels) / 2)
  for (name in nm) {
    d <- x$profiles[[name]]
    yv <- if (absVal) abs(d$zeta) else d$zeta
    graphics::plot(d$value, yv, type = "n", xlab = name,
                   ylab = if (absVal) expression("|" * zeta * "|") else expression(zeta), ...)
    # the curve through the points, drawn on the profiling scale, where it is smooth
    if (nrow(d) >= 3L) {
      s <- stats::spline(d$phi, d$zeta, n = 101L, method = "natural")
      v <- stats::approx(d$phi, d$value, s$x)$y
      graphics::lines(v, if (absVal) abs(s$y) else s$y)
    } else graphics::lines(d$value, yv)
    graphics::points(d$value, yv, pch = 20, cex = 0.7)
    graphics::abline(h = if (absVal) zq else c(-zq, zq), lty = 3, col = "grey40")
    graphics::abline(v = x$estimate[[name]], lty = 2, col = "grey40")
    # the interval ends at each level, where the curve crosses its line
    for (l in levels) {
      ci <- confint.vm_profile(x, parm = name, level = l)
      zl <- stats::qnorm((1 + l) / 2)
      top <- if (absVal) c(zl, zl) else c(-zl, zl)
      ok <- is.finite(ci)
      graphics::segments(ci[ok], graphics::par("usr")[3L], ci[ok], top[ok],
                         lty = 3, col = "steelblue")
    }
  }
  invisible(x)
}

#' @rdname profile.vm_fit
#' @export
print.vm_profile <- function(x, ...) {
  check_dots("print", ...)
  cat("Profile of the log-likelihood (", length(x$profiles), " parameter",
      if (length(x$profiles) != 1L) "s", ", up to |zeta| = ", format(x$zmax, digits = 3),
      ")\n", sep = "")
  print(confint.vm_profile(x, level = min(0.95, 2 * stats::pnorm(x$zmax) - 1)))
  invisible(x)
}
