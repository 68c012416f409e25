# Responses simulated from a fitted model.

# Draws of the random effects for every group: new ones from the fitted
# normal distribution (b = R z), or the conditional modes.
draw_effects <- function(fit, new) {
  m <- fit$ranef$modes
  if (!new) return(m)
  K <- nrow(m)
  F <- fit$varcorr$factor
  # the coordinates drawn one after the other, K values each
  z <- matrix(stats::rnorm(K * nrow(F)), K, nrow(F))
  z %*% t(F)
}

# One simulated response in the form the fit's response had.
simulate_once <- function(fit, new) {
  b <- draw_effects(fit, new)[as.integer(fit$group), , drop = FALSE]
  n <- length(fit$group)
  if (has_parts(fit)) {
    occ <- stats::rbinom(n, 1L, inverse_link(fit, fixed_predictor(fit) + b[, 1L]))
    amt <- fixed_predictor(fit, "amount") + b[, 2L] + stats::rnorm(n, sd = fit$varcorr$sigma)
    y <- switch(fit$scale, log = exp(amt), sqrt = amt^2, identity = amt)
    # without occurrence the response is 0, as the default indicator reads it
    return(ifelse(occ == 1L, y, 0))
  }
  mu <- inverse_link(fit, fixed_predictor(fit) + rowSums(fit_Z(fit) * b))
  if (is_ordinal(fit)) return(ordinal_draw(fit, mu))
  if (is_inflated(fit))
    return(fit_fam(fit)$draw_inflated(n, mu, zero_prob(fit, u = zero_effect_b(fit, b)),
                                      fit_extra(fit)))
  s <- fit_fam(fit)$draw(n, mu, fit$trials, fit_extra(fit))
  if (is.null(fit$trials)) return(s)
  # a binomial draw in the form of the fit's response
  resp <- stats::model.response(fit$frame)
  if (is.matrix(resp)) {
    out <- cbind(s, fit$trials - s)
    colnames(out) <- colnames(resp)
    out
  } else if (!is.null(fit$weights)) s / fit$trials
  else if (is.factor(resp)) factor(levels(resp)[s + 1L], levels = levels(resp))
  else if (is.logical(resp)) s == 1L
  else s
}

#' Simulate responses from a fitted model
#'
#' Responses drawn from the fitted model, in the form of the fit's response
#' (a two-column matrix for a \code{cbind(successes, failures)} response, a
#' proportion for a proportion with weights, 0/1, logical or factor for a
#' binary one, counts, or two-part responses that are 0 without
#' occurrence). As lme4's default, every simulation draws new random effects
#' for every group from their fitted normal distribution
#' (\code{re.form = NA}); \code{re.form = NULL} keeps them at their
#' conditional modes instead.
#'
#' @param object a fit from \code{\link{vm_glmm}} or \code{\link{vm_twopart}}.
#' @param nsim number of simulations.
#' @param seed \code{NULL} or a seed for \code{set.seed}; as for
#'   \code{simulate.lm}, the random number state is restored afterwards and
#'   kept in the attribute \code{"seed"}.
#' @param re.form \code{NA} for new random effects, \code{NULL} to condition
#'   on the modes.
#' @param ... not used: any argument given here stops with an error naming it.
#' @return A data frame with \code{nsim} columns \code{sim_1}, ...
#' @export
simulate.vm_fit <- function(object, nsim = 1, seed = NULL, re.form = NA, ...) {
  check_dots("simulate", ...)
  check_nsim(nsim)
  if (!is.null(object$remote))
    stop("velmoran: simulate() needs the fit's data in this session; this fit keeps them ",
         "on the cluster's workers", call. = FALSE)
  with_re <- use_random(re.form, object)
  if (length(with_re) > 1L)
    stop("velmoran: simulate() takes re.form = NA (new effects of every term) or NULL ",
         "(the fitted ones), not some of the terms", call. = FALSE)
  new <- !with_re
  # A prior weight counts a row's density several times; a draw is one
  # response from that density, as glm's simulate() makes it.
  if (!is.null(object$prior_weights) && any(object$prior_weights != 1))
    warning("velmoran: simulate() ignores the prior weights: each row is drawn once from its ",
            "fitted density", call. = FALSE)
  sims <- with_simulation_seed(seed, lapply(seq_len(nsim), function(i) simulate_once(object, new)))
  # a two-column response stays one matrix column per simulation, as lme4 has it
  out <- data.frame(row.names = seq_along(object$group))
  for (i in seq_len(nsim)) out[[paste0("sim_", i)]] <- sims$value[[i]]
  attr(out, "seed") <- sims$seed
  out
}

check_nsim <- function(nsim) {
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim))
    stop("velmoran: nsim is ", value_text(nsim), " but must be a whole number >= 1",
         call. = FALSE)
}

# `draws` evaluated after set.seed(seed), the caller's random number state
# restored afterwards, as simulate.lm does; list(value, seed), seed the
# state the draws began from (or the seed with its RNGkind).
with_simulation_seed <- function(seed, draws) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
  if (is.null(seed)) {
    rng <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    rng <- structure(seed, kind = as.list(RNGkind()))
  }
  list(value = draws, seed = rng)
}
