# Inference for nested fits: simulation, Wald and profile intervals.
#
# The profiles maximise the same nested rule the fit maximised: each
# maximisation holds the outer anchors, which are then re-chosen at its
# optimum and the maximisation repeated until fresh anchors no longer move
# the log-likelihood, as the fit itself does (nested_optimise()).

# The problem the library evaluates, rebuilt from the fit's rows (kept in
# the caller's order) in the nested order the fit used.
nested_refit_problem <- function(fit) {
  if (inherits(fit, "vm_nested_levels")) return(nested_levels_problem(fit))
  nf <- fit$nested
  top <- factor(nf$top_re$levels[fit$top_index], levels = nf$top_re$levels)
  inner <- factor(nf$inner_re$levels[fit$inner_index], levels = nf$inner_re$levels)
  lay <- nested_layout(top, inner)
  o <- lay$ord
  nested_problem(fit$kind, fit$X[o, , drop = FALSE],
                 if (is.integer(fit$y)) fit$y[o] else as.double(fit$y[o]),
                 if (!is.null(fit$trials)) as.integer(fit$trials[o]),
                 if (!is.null(fit$offset)) as.double(fit$offset[o]), lay, fit$points)
}

# The profiling scale of a nested fit: the fixed effects as they are, the
# log of both sds, the log of the family's parameter (see natural_scale()).
nested_scale <- function(fit) {
  if (inherits(fit, "vm_nested_levels")) return(nested_levels_scale(fit))
  p <- fit$p
  ex <- nested_family(fit)$extras
  ne <- length(ex)
  ex_log <- vapply(ex, `[[`, NA, "par_log")
  nf <- fit$nested
  nm <- c(names(fit$theta)[fit$fixef_idx],
          paste0("sd_(Intercept)|", c(nf$inner_name, nf$top_name)),
          vapply(ex, `[[`, "", "natural"))
  n <- length(nm)
  i_sd <- p + 1:2
  i_ex <- p + 2L + seq_len(ne)
  kinds <- c(rep("fixed", p), "sd", "sd", vapply(ex, `[[`, "", "natural"))
  positive <- c(i_sd, i_ex)
  upper <- rep(Inf, n)
  upper[i_ex] <- vapply(seq_len(ne), function(e)
    if (ex_log[e]) ex[[e]]$upper else log(ex[[e]]$upper), 0)
  lower <- rep(-Inf, n)
  lower[i_sd] <- log(1e-8)
  limit_lo <- c(rep(NA_real_, p), 0, 0, vapply(ex, function(e) e$limits[1L], 0))
  limit_hi <- c(rep(NA_real_, p + 2L), vapply(ex, function(e) e$limits[2L], 0))
  # the library holds the sds themselves and each extra as it or its log
  lib_of <- function(phi) {
    par <- phi
    par[i_sd] <- exp(phi[i_sd])
    par[i_ex] <- ifelse(ex_log, phi[i_ex], exp(phi[i_ex]))
    par
  }
  dlib <- function(phi) {
    d <- rep(1, n)
    d[i_sd] <- exp(phi[i_sd])
    d[i_ex] <- ifelse(ex_log, 1, exp(phi[i_ex]))
    d
  }
  phi_of <- function(par) {
    phi <- par
    phi[i_sd] <- log(abs(par[i_sd]))
    phi[i_ex] <- ifelse(ex_log, par[i_ex], log(par[i_ex]))
    phi
  }
  natural <- function(phi) replace(phi, positive, exp(phi[positive]))
  list(names = nm, kinds = kinds, n = n, p = p, random = c(i_sd, i_ex),
       order = c(i_sd, i_ex, seq_len(p)), phi_to_par = lib_of, par_to_phi = phi_of,
       jacobian = function(phi) diag(dlib(phi), n), dlib = dlib, natural = natural,
       lower = lower, upper = upper, limit_lo = limit_lo, limit_hi = limit_hi)
}

# The estimate on the profiling scale and its standard errors (the delta
# method from the covariance of the library's parameters).
nested_wald <- function(fit, ns = nested_scale(fit)) {
  if (inherits(fit, "vm_nested_levels")) return(nested_levels_wald(fit, ns))
  phi <- ns$par_to_phi(unname(fit$theta))
  se <- sqrt(pmax(diag(fit$vcov_theta), 0)) / ns$dlib(phi)
  list(phi = stats::setNames(phi, ns$names), se = stats::setNames(se, ns$names))
}

#' Inference for nested fits
#'
#' \code{confint} gives Wald intervals (the fixed effects as
#' \eqn{\hat\beta \pm z\,SE}, the sds and the family's parameter on the log
#' scale, mapped back) or profile intervals (\code{method = "profile"}, see
#' \code{\link{profile.vm_fit}}), named as lme4 names them:
#' \code{sd_(Intercept)|class:school}, \code{sd_(Intercept)|school}, then
#' the fixed effects. Every maximisation of a profile uses the fit's nested
#' rule and points, its outer anchors re-chosen at each optimum.
#' \code{simulate} draws new intercepts at both levels (\code{re.form = NA},
#' lme4's default), keeps the conditional means of all (\code{NULL}) or of
#' the terms a formula names (\code{~ (1 | school)}), drawing the others.
#'
#' A fit with effects on columns at some level, or with more than two
#' levels, gets Wald intervals of each level's sds (log scale) and
#' correlations (Fisher's z), named \code{sd_(Intercept)|school},
#' \code{cor_x.(Intercept)|school}, \code{sd_x|school}, and profile
#' intervals on the same scale. Its \code{simulate} draws every level's effects anew
#' (\code{re.form = NA}) or keeps the conditional means of all
#' (\code{NULL}).
#'
#' @param object,fitted a nested fit from \code{\link{vm_glmm}}.
#' @param parm,which parameters: names, numbers or \code{"beta_"} and
#'   \code{"theta_"}; by default all.
#' @param level confidence level.
#' @param method \code{"Wald"} or \code{"profile"}.
#' @param alphamax,maxpts,delta.cutoff,verbose as for
#'   \code{\link{profile.vm_fit}}.
#' @param nsim,seed number of simulations and \code{NULL} or a seed (the
#'   random number state is restored afterwards and kept in the attribute
#'   \code{"seed"}).
#' @param re.form the terms whose effects are conditioned on.
#' @param ... further fits for \code{anova}; otherwise not used: any argument given
#'   here stops with an error naming it.
#' @name vm_nested-inference
NULL

#' @rdname vm_nested-inference
#' @export
confint.vm_nested_fit <- function(object, parm, level = 0.95, method = c("Wald", "profile"),
                                  ...) {
  check_dots("confint", ...)
  level <- check_level(level)
  method <- check_ci_method(method)
  ns <- nested_scale(object)
  scale_confint(ns, if (missing(parm)) NULL else parm, level, method,
                wald = function() nested_wald(object, ns),
                profiler = function(which, alphamax)
                  profile.vm_nested_fit(object, which = which, alphamax = alphamax))
}

#' @rdname vm_nested-inference
#' @export
profile.vm_nested_fit <- function(fitted, which = NULL, alphamax = 0.01, maxpts = 20L,
                                  delta.cutoff = 1 / 8, verbose = FALSE, ...) {
  check_dots("profile", ...)
  check_profile_arguments(alphamax, maxpts, delta.cutoff)
  ns <- nested_scale(fitted)
  idx <- parm_index(which, ns)
  prob <- nested_refit_problem(fitted)
  w <- nested_wald(fitted, ns)
  phi_hat <- unname(w$phi)
  held <- new.env(parent = emptyenv())
  held$anchor <- fitted$nested$anchor
  obj <- function(phi) {
    if (!identical(phi, held$phi) || !identical(held$anchor, held$at)) {
      par <- ns$phi_to_par(phi)
      r <- if (!is.null(par)) nested_eval(prob, par, held$anchor)
      held$value <- if (is.null(r) || !is.finite(r$loglik)) list(ll = -Inf, grad = rep(0, ns$n))
                    else list(ll = r$loglik + fitted$const,
                              grad = drop(crossprod(ns$jacobian(phi), r$gradient)))
      held$phi <- phi
      held$at <- held$anchor
    }
    held$value
  }
  # the root of the information of each fixed effect as the optimiser's scale
  info <- 1 / sqrt(diag(fitted$vcov_theta))
  scale <- rep(1, ns$n)
  scale[seq_len(ns$p)] <- ifelse(is.finite(info[seq_len(ns$p)]) & info[seq_len(ns$p)] > 1,
                                 info[seq_len(ns$p)], 1)
  point <- function(k, value, start) {
    # each direction of a profile starts again at the estimate and its anchors
    if (identical(start, phi_hat)) held$anchor <- fitted$nested$anchor
    for (round in 1:6) {
      res <- profile_point(obj, ns, k, value, list(start), scale)
      fresh <- nested_eval(prob, ns$phi_to_par(res$phi), held$anchor, adapt = TRUE)
      held$anchor <- fresh$anchor
      ll <- fresh$loglik + fitted$const
      if (!is.finite(ll) || abs(ll - res$ll) < 1e-8 * max(1, abs(ll))) break
      start <- res$phi
    }
    res$ll <- ll
    res
  }
  profile_parameters(ns, idx, obj, phi_hat, unname(w$se), alphamax, maxpts, delta.cutoff,
                     verbose, scale, point)
}

# The levels whose effects a re.form keeps: c(inner, top). A formula names
# the terms as the fit's formula or lme4's names do: (1 | school),
# (1 | school:class) or (1 | class:school), (1 | school/class) for both.
nested_kept <- function(re.form, fit) {
  nf <- fit$nested
  if (is.null(re.form)) return(c(inner = TRUE, top = TRUE))
  if (identical(re.form, NA) || (inherits(re.form, "formula") &&
                                 identical(re.form[[length(re.form)]], 0)))
    return(c(inner = FALSE, top = FALSE))
  terms <- if (inherits(re.form, "formula")) find_bars(re.form[[length(re.form)]])
  own <- nested_exprs(fit)
  inner_names <- unique(c(nf$inner_name, deparse1l(own$inner),
                          paste0(deparse1l(own$top), ":", deparse1l(own$inner)),
                          paste0(deparse1l(own$inner), ":", deparse1l(own$top))))
  kept <- c(inner = FALSE, top = FALSE)
  known <- length(terms) > 0L
  for (b in terms) {
    g <- b[[3L]]
    both <- is.call(g) && identical(g[[1L]], as.name("/")) && identical(g[[2L]], own$top) &&
      (identical(g[[3L]], own$inner) || is_inner_within(own$inner, g[[3L]], own$top))
    top <- deparse1l(g) == nf$top_name
    inner <- deparse1l(g) %in% inner_names
    known <- known && identical(b[[2L]], 1) && (both || top || inner)
    kept[["top"]] <- kept[["top"]] || both || top
    kept[["inner"]] <- kept[["inner"]] || both || inner
  }
  if (!known)
    bad_input("re.form is ", value_text(re.form), " but a nested fit takes NULL (both ",
              "levels), NA or ~0 (none), or a formula of its terms (1 | ", nf$top_name,
              ") and (1 | ", nf$inner_name, ")")
  kept
}

# Whether the inner level `inner`, written b:a, is b within the top level a.
is_inner_within <- function(inner, b, top) {
  is.call(inner) && identical(inner[[1L]], as.name(":")) && identical(inner[[2L]], b) &&
    identical(inner[[3L]], top)
}

# The top and inner grouping expressions of the fit's formula.
nested_exprs <- function(fit) {
  bars <- find_bars(fit$formula[[3L]])
  ns <- nested_structure(bars)
  if (!is.null(ns)) return(list(top = ns$top_expr, inner = ns$inner_expr))
  # (1 | a) + (1 | b) with b nested in a by the data
  g <- lapply(bars, function(b) b[[3L]])
  top <- vapply(g, deparse1l, "") == fit$nested$top_name
  list(top = g[[which(top)]], inner = g[[which(!top)]])
}

#' @rdname vm_nested-inference
#' @export
simulate.vm_nested_fit <- function(object, nsim = 1, seed = NULL, re.form = NA, ...) {
  check_dots("simulate", ...)
  check_nsim(nsim)
  kept <- nested_kept(re.form, object)
  fam <- nested_family(object)
  extra <- nested_extra(object)
  nf <- object$nested
  eta0 <- nested_eta(object, NA)
  n <- length(eta0)
  level_effect <- function(re, sd, index, keep) {
    if (keep) re$mean[index] else stats::rnorm(length(re$levels), 0, sd)[index]
  }
  sims <- with_simulation_seed(seed, lapply(seq_len(nsim), function(i) {
    eta <- eta0 + level_effect(nf$top_re, nf$sd[[2L]], object$top_index, kept[["top"]]) +
      level_effect(nf$inner_re, nf$sd[[1L]], object$inner_index, kept[["inner"]])
    nested_sim_response(object, fam, fam$draw(n, fam$linkinv(eta), object$trials, extra))
  }))
  out <- data.frame(row.names = seq_len(n))
  for (i in seq_len(nsim)) out[[paste0("sim_", i)]] <- sims$value[[i]]
  attr(out, "seed") <- sims$seed
  out
}

#' @rdname vm_nested-inference
#' @param model.names names of the models in the anova table.
#' @export
anova.vm_nested_fit <- function(object, ..., model.names = NULL) {
  cl <- match.call()
  cl[[1L]] <- anova_several
  eval(cl, parent.frame())
}

# Draws y in the form of the fit's response: successes and failures, 0/1,
# or a proportion of the trials (a response with weights).
nested_sim_response <- function(object, fam, y) {
  if (!fam$trials) return(y)
  resp <- object$formula[[2L]]
  if (is.call(resp) && identical(resp[[1L]], as.name("cbind"))) {
    out <- cbind(y, object$trials - y)
    colnames(out) <- c(deparse1l(resp[[2L]]), "")
    out
  } else if (all(object$trials == 1L)) y else y / object$trials
}
