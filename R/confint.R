# Confidence intervals: Wald, and from the profile of the log-likelihood.
#
# Both work on a "profiling scale" phi, one entry per parameter the user
# reads: the fixed effects as they are, the log of each random-effect sd,
# Fisher's z (atanh) of each correlation, the log of the negative binomial
# size and of the two-part residual sd. Unlike the optimiser's theta (the
# entries of a Cholesky factor), each entry of phi is one natural
# parameter, so that holding it and maximising over the others profiles
# exactly that parameter, every later sd and correlation included; and an
# interval on this scale, mapped back, stays inside the parameter space
# (for three or more effects the correlations must also form a positive
# definite matrix, which phi_to_par() checks).

# Everything the intervals need about a fit's parameters: names (lme4's
# `sd_x|g` and `cor_x.y|g`), the maps between phi and the library's par,
# the natural values and their derivatives in phi, and bounds on phi.
natural_scale <- function(fit) {
  p <- fit$p
  g <- fit$group_name
  rt <- fit$re_terms
  q <- length(rt)
  corr <- q > 1L && fit$re_form != "uncorrelated"
  # The family's extra parameter (at most one here), by its natural name;
  # the library holds it or its log.
  ex <- fit_fam(fit)$extras
  extra <- if (length(ex)) ex[[1L]]$natural
  extra_log <- length(ex) > 0L && ex[[1L]]$par_log
  lib_extra <- function(s) if (extra_log) s else exp(s)
  rc <- packed_rc(q)
  on_diag <- unname(rc[, "row"] == rc[, "col"])
  shown <- if (corr) rep(TRUE, nrow(rc)) else on_diag
  # Terms of one grouping factor: no correlation between them to profile.
  if (!is.null(fit$re_blocks)) shown <- shown & !held_between_terms(fit$re_blocks)
  rnames <- ifelse(on_diag, paste0("sd_", rt[rc[, "row"]], "|", g),
                   paste0("cor_", rt[rc[, "row"]], ".", rt[rc[, "col"]], "|", g))[shown]
  rkinds <- ifelse(on_diag, "sd", "cor")[shown]
  kinds <- c(rep("fixed", p), rkinds, if (!is.null(extra)) extra)
  nm <- c(names(fit$theta)[seq_len(p)], rnames, extra)
  n <- length(nm)
  r <- p + seq_along(rnames)
  i_sd <- p + which(rkinds == "sd")
  i_cor <- p + which(rkinds == "cor")
  nf <- n_packed(q)

  sd_z <- function(phi) {
    z <- numeric(q * (q - 1L) / 2L)
    if (corr) z[shown[!on_diag]] <- phi[i_cor]
    list(sd = exp(phi[i_sd]), z = z)
  }
  # NULL where the correlations do not form a positive definite matrix
  # (for three or more effects not every set of values in (-1, 1) does).
  phi_to_par <- function(phi) {
    s <- sd_z(phi)
    F <- factor_of_sd_z(s$sd, s$z)
    if (is.null(F)) return(NULL)
    c(phi[seq_len(p)], factor_pack(F), if (!is.null(extra)) lib_extra(phi[n]))
  }
  # d par / d phi (npar x n).
  jacobian <- function(phi) {
    s <- sd_z(phi)
    J <- matrix(0, p + nf + length(extra), n)
    J[cbind(seq_len(p), seq_len(p))] <- 1
    J[p + seq_len(nf), r] <- if (corr) factor_jacobian(s$sd, s$z, TRUE)[, shown, drop = FALSE]
                             else factor_jacobian(s$sd, s$z, FALSE)
    if (!is.null(extra)) J[p + nf + 1L, n] <- if (extra_log) 1 else exp(phi[n])
    J
  }
  par_to_phi <- function(par) {
    F <- factor_unpack(par[p + seq_len(nf)], q)
    sc <- sd_corr_of_factor(F)
    # |cor| within 1e-15 of 1 is 1 for every purpose; atanh stays finite.
    rho <- pmax(-1 + 1e-15, pmin(1 - 1e-15, sc$corr[lower.tri(sc$corr)]))
    v <- numeric(nf)
    v[on_diag] <- log(sc$sd)
    v[!on_diag] <- atanh(rho)
    ex_phi <- if (is.null(extra)) NULL else if (extra_log) par[p + nf + 1L]
              else log(par[p + nf + 1L])
    c(par[seq_len(p)], v[shown], ex_phi)
  }
  natural <- function(phi) {
    v <- phi
    v[kinds %in% c("sd", extra)] <- exp(phi[kinds %in% c("sd", extra)])
    v[kinds == "cor"] <- tanh(phi[kinds == "cor"])
    v
  }
  dnatural <- function(phi) {
    d <- rep(1, n)
    e <- kinds %in% c("sd", extra)
    d[e] <- exp(phi[e])
    d[kinds == "cor"] <- 1 / cosh(phi[kinds == "cor"])^2
    d
  }
  to_phi <- function(v) {
    out <- v
    e <- kinds %in% c("sd", extra)
    out[e] <- log(v[e])
    out[kinds == "cor"] <- atanh(v[kinds == "cor"])
    out
  }
  # Bounds that keep the optimiser inside the range where the library's
  # integrals are meaningful: sds from 1e-8 (the fit is then the one
  # without that effect) up, |cor| up to tanh(10) = 1 - 4e-9, the size up
  # to the fit's limit 1e5 (beyond it the model is the Poisson one).
  lower <- rep(-Inf, n)
  upper <- rep(Inf, n)
  lower[kinds == "sd"] <- log(1e-8)
  lower[kinds == "cor"] <- -10
  upper[kinds == "cor"] <- 10
  if (!is.null(extra)) upper[n] <- ex[[1L]]$upper
  # Interval ends when the profile does not reach its cutoff before a bound.
  limit_lo <- ifelse(kinds == "sd", 0, ifelse(kinds == "cor", -1, NA_real_))
  limit_hi <- ifelse(kinds == "cor", 1, NA_real_)
  if (!is.null(extra)) {
    limit_lo[n] <- ex[[1L]]$limits[1L]
    limit_hi[n] <- ex[[1L]]$limits[2L]
  }
  # lme4's order: the random part, then the family parameter, then the fixed effects.
  order <- c(r, seq_len(p))
  if (is_ordinal(fit)) {
    ord <- ordinal_scale(fit$thresholds, phi_to_par, par_to_phi, jacobian)
    nm[fit$thresholds] <- names(fit$thresholds)
    phi_to_par <- ord$phi_to_par
    par_to_phi <- ord$par_to_phi
    jacobian <- ord$jacobian
  }
  list(names = nm, kinds = kinds, n = n, p = p, random = r, order = order,
       phi_to_par = phi_to_par, par_to_phi = par_to_phi, jacobian = jacobian,
       natural = natural, dnatural = dnatural, to_phi = to_phi,
       lower = lower, upper = upper, limit_lo = limit_lo, limit_hi = limit_hi)
}

# The estimate on the profiling scale and its covariance, by the delta
# method from the optimiser's covariance vcov_theta. A parameter the fit
# treats as known (on a boundary) has no standard error, and neither has a
# phi entry that depends on it.
wald_phi <- function(fit, ns = natural_scale(fit)) {
  th <- fit$theta
  f <- function(t) ns$par_to_phi(theta_to_par(fit, t))
  phi <- stats::setNames(f(th), ns$names)
  J <- matrix(0, ns$n, length(th))
  for (j in seq_along(th)) {
    h <- 1e-6 * max(1, abs(th[j]))
    e <- numeric(length(th))
    e[j] <- h
    J[, j] <- (f(th + e) - f(th - e)) / (2 * h)
  }
  V <- fit$vcov_theta
  unknown <- is.na(diag(V))
  V[is.na(V)] <- 0
  Vphi <- J %*% V %*% t(J)
  uses_unknown <- drop((abs(J) > 0) %*% unknown) > 0
  se <- sqrt(pmax(diag(Vphi), 0))
  se[uses_unknown] <- NA_real_
  dimnames(Vphi) <- list(ns$names, ns$names)
  list(phi = phi, se = stats::setNames(se, ns$names), vcov = Vphi)
}

# `parm` as indices into the natural-scale parameters: names, numbers, or lme4's
# groups "beta_" (the fixed effects) and "theta_" (the rest).
parm_index <- function(parm, ns) {
  if (missing(parm) || is.null(parm)) return(ns$order)
  if (is.character(parm)) {
    out <- integer(0)
    for (nm in parm) {
      out <- c(out, switch(nm, beta_ = seq_len(ns$p), theta_ = ns$random, {
        i <- match(nm, ns$names)
        if (is.na(i))
          stop("velmoran: parm \"", nm, "\" is not a parameter of the fit; they are ",
               paste0("\"", ns$names[ns$order], "\"", collapse = ", "), call. = FALSE)
        i
      }))
    }
    return(unique(out))
  }
  if (is.numeric(parm) && all(parm == round(parm)) && all(parm >= 1 & parm <= ns$n))
    return(ns$order[unique(as.integer(parm))])
  stop("velmoran: parm is ", value_text(parm), " but must be parameter names or ",
       "numbers from 1 to ", ns$n, " (in the order of confint()'s rows)", call. = FALSE)
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1)
    stop("velmoran: level is ", value_text(level), " but must be one number in (0, 1)",
         call. = FALSE)
  level
}

ci_colnames <- function(level) {
  a <- (1 - level) / 2
  paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
}

#' Confidence intervals for the parameters of a fit
#'
#' Intervals for the fixed effects, the random-effect standard deviations,
#' their correlations, the negative binomial size and the two-part residual
#' standard deviation, named as lme4 names them (\code{sd_(Intercept)|g},
#' \code{cor_x.(Intercept)|g}, then \code{size} or \code{sigma}, then the
#' fixed effects).
#'
#' \code{method = "Wald"} uses the standard errors of the observed
#' information. The fixed effects get \eqn{\hat\beta \pm z\,SE}; the other
#' parameters get that interval on a scale where they are unbounded, mapped
#' back: the standard deviations, the size and sigma on the log scale, the
#' correlations on Fisher's z scale (\code{atanh}), each standard error by the
#' delta method. A parameter on the boundary (a singular fit) has no standard
#' error and gets \code{NA}.
#'
#' \code{method = "profile"} profiles the log-likelihood (see
#' \code{\link{profile.vm_fit}}): each parameter is held on a grid of values
#' while all the others are maximised over, and the interval ends are where
#' the signed root deviance \eqn{\zeta} crosses \eqn{\pm z}, found by
#' monotone spline interpolation. An end beyond the parameter's range is the
#' bound itself (0 for a standard deviation, \eqn{\pm 1} for a correlation,
#' \code{Inf} for a size that reaches the Poisson limit). The profile is kept
#' in the attribute \code{"profile"}; \code{plot(attr(ci, "profile"))} draws
#' it.
#'
#' @param object a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}.
#' @param parm parameters: names, numbers (in the order of the rows), or
#'   \code{"beta_"} (all fixed effects) and \code{"theta_"} (all other
#'   parameters); by default all.
#' @param level confidence level.
#' @param method \code{"Wald"}, \code{"profile"} or \code{"boot"}: percentile
#'   intervals of a parametric bootstrap (\code{\link{vm_bootstrap}}), which
#'   takes \code{nsim} (default 500), \code{seed} and \code{cluster} in
#'   \code{...}.
#' @param ... not used: any argument given here stops with an error naming it.
#' @return A matrix with one row per parameter and the lower and upper ends
#'   as columns; for \code{method = "profile"} of class \code{"vm_confint"},
#'   with the profile as the attribute \code{"profile"}.
#' @seealso \code{\link{profile.vm_fit}}
#' @export
confint.vm_fit <- function(object, parm, level = 0.95, method = c("Wald", "profile"), ...) {
  if (identical(method, "boot")) return(confint_boot(object, parm, level = level, ...))
  check_dots("confint", ...)
  level <- check_level(level)
  method <- check_ci_method(method, "\"Wald\", \"profile\" or \"boot\"")
  ns <- natural_scale(object)
  scale_confint(ns, if (missing(parm)) NULL else parm, level, method,
                wald = function() wald_phi(object, ns),
                profiler = function(which, alphamax)
                  profile.vm_fit(object, which = which, alphamax = alphamax))
}

# Intervals of the parameters `parm` on a fit's profiling scale `ns`: Wald
# from the estimates and standard errors on that scale that wald() gives,
# or the profile's, from profiler(which, alphamax) run far enough out for
# the level's ends.
scale_confint <- function(ns, parm, level, method, wald, profiler) {
  idx <- parm_index(parm, ns)
  if (method == "Wald") {
    w <- wald()
    return(wald_confint(ns, w$phi, w$se, idx, level))
  }
  profile_confint(profiler(ns$names[idx], min(0.01, (1 - level) / 2)), level)
}

check_ci_method <- function(method, allowed = "\"Wald\" or \"profile\"") {
  if (!is.character(method) || !(method[1L] %in% c("Wald", "profile")))
    stop("velmoran: method is ", value_text(method), " but must be ", allowed, call. = FALSE)
  method[1L]
}

# The profile intervals at `level`, the profile kept with them.
profile_confint <- function(pr, level) {
  ci <- confint.vm_profile(pr, level = level)
  attr(ci, "profile") <- pr
  class(ci) <- c("vm_confint", "matrix", "array")
  ci
}

# Wald intervals on the profiling scale, mapped back to the natural one.
wald_confint <- function(ns, phi, se, idx, level) {
  z <- stats::qnorm((1 + level) / 2)
  ci <- cbind(ns$natural(phi - z * se), ns$natural(phi + z * se))[idx, , drop = FALSE]
  dimnames(ci) <- list(ns$names[idx], ci_colnames(level))
  ci
}

#' @rdname confint.vm_fit
#' @param x a \code{"vm_confint"} object: profile intervals, printed
#'   without their profile.
#' @export
print.vm_confint <- function(x, ...) {
  attr(x, "profile") <- NULL
  print(unclass(x), ...)
  invisible(x)
}
