# Family objects of ordered categories with a cumulative link (the
# library's src/families/ordinal.h): P(y <= j) = F(theta_j - eta) with
# ordered thresholds theta_1 < .. < theta_{J-1} and a linear predictor
# without intercept. The library's par holds the thresholds after the fixed
# effects as a_1 = theta_1 and a_j = log(theta_j - theta_{j-1}), so that the
# optimiser's every step keeps them ordered; they are reported on their own
# scale, named "1|2", "2|3", ... from the response's levels.

ordinal_family <- function(link) {
  cdf <- switch(link, logit = stats::plogis, probit = stats::pnorm)
  new_family(
    name = paste0("ordinal_", link), family = "ordinal", link = link,
    aliases = c("ordinal", "cumulative"),
    # The fit's "mean" is the linear predictor itself: every per-category
    # quantity needs the thresholds as well (ordinal_probs()).
    linkinv = identity, mu_eta = function(eta) rep(1, length(eta)),
    trials = FALSE, offset = TRUE, bounded = FALSE, ordinal = TRUE, cdf = cdf,
    response = ordinal_response,
    constant = function(y, trials) 0,
    constant_response = function(y, trials) NULL,
    extras = list(), fixed_rules = integer(0), nested_in = character(0), parts = NULL,
    variance = function(mu, extra) rep(NA_real_, length(mu)),
    glm_family = function(extra)
      structure(list(family = "ordinal", link = link), class = "family"),
    describe = paste0("ordinal, cumulative ", link, " link"))
}

family_ordinal_logit <- function() ordinal_family("logit")
family_ordinal_probit <- function() ordinal_family("probit")

# An ordered factor with at least two categories, each of them observed:
# the category numbers 1 .. J, or an error naming the response, the rule
# and the first offending row.
ordinal_response <- function(y, keep = NULL, weights = NULL, what = "the response") {
  r <- ordinal_categories(y, keep, what)
  check_categories_observed(tabulate(r$y, length(r$levels)), r$levels, what)
  r$weights <- prior_weights_response(weights, keep)
  r
}

# The category numbers of an ordered factor (a shard's rows need not hold
# every category: the counts are checked over all shards).
ordinal_categories <- function(y, keep = NULL, what = "the response") {
  if (!is.ordered(y)) {
    is_what <- if (is.factor(y))
      "a factor without an order (make it with ordered() or factor(..., ordered = TRUE))"
               else paste0("of class ", class(y)[1L])
    first <- if (length(y)) paste0("; ", first_row_text(1L, keep), " has ",
                                   format_value(if (is.factor(y)) as.character(y[1L]) else y[1L]))
    bad_input("formula: the response ", what, " of an ordinal model must be an ordered ",
              "factor but is ", is_what, first)
  }
  lev <- levels(y)
  if (length(lev) < 2L)
    bad_input("formula: the ordered response ", what, " needs at least two categories but has ",
              length(lev))
  list(y = as.integer(y), trials = NULL, levels = lev)
}

check_categories_observed <- function(n, lev, what) {
  if (any(n == 0L))
    bad_input("formula: the ordered response ", what, " has no row in category \"",
              lev[n == 0L][1L], "\": its thresholds are not identified (drop the level ",
              "with droplevels())")
}

# The start of the thresholds from the categories' cumulative shares (n the
# count of each category), with the fixed effects `xnames` at 0.
ordinal_start <- function(fam, lev, n, xnames) {
  J <- length(lev)
  tn <- threshold_names(lev)
  share <- cumsum(n)[-J] / sum(n)
  th0 <- switch(fam$link, logit = stats::qlogis(share), probit = stats::qnorm(share))
  side0 <- stats::setNames(threshold_params(th0),
                           c(tn[1L], if (J > 2L) paste0("log_step:", tn[-1L])))
  c(stats::setNames(numeric(length(xnames)), xnames), side0)
}

# The thresholds "1|2", "2|3", ... of a response with levels `lev`.
threshold_names <- function(lev) paste0(lev[-length(lev)], "|", lev[-1L])

# The library's threshold parameters (a_1, log increments) and back.
threshold_values <- function(a) cumsum(c(a[1L], exp(a[-1L])))
threshold_params <- function(theta) c(theta[1L], log(diff(theta)))

# d a / d theta (lower bidiagonal: a_j = log(theta_j - theta_{j-1})).
threshold_jacobian <- function(theta) {
  k <- length(theta)
  J <- diag(1, k)
  if (k > 1L) {
    step <- diff(theta)
    J[cbind(2:k, 2:k)] <- 1 / step
    J[cbind(2:k, 1:(k - 1L))] <- -1 / step
  }
  J
}

is_ordinal <- function(fit) !is.null(fit$thresholds)

# The fitted thresholds of an ordinal fit, on their own scale.
fit_thresholds <- function(fit)
  stats::setNames(threshold_values(fit$theta[fit$thresholds]), names(fit$thresholds))

# The N x J category probabilities at linear predictors eta.
ordinal_probs <- function(fit, eta)
  category_probs(fit_fam(fit)$cdf, fit_thresholds(fit), eta, fit$y_levels)

# The same at thresholds th of the link's distribution function cdf.
category_probs <- function(cdf, th, eta, levels) {
  J <- length(th) + 1L
  cum <- vapply(th, function(t) cdf(t - eta), numeric(length(eta)))
  cum <- matrix(cum, length(eta), J - 1L)
  # Each category's chance from the nearer tail, so that a small one does not
  # come as the difference of two numbers near 1.
  upper <- vapply(th, function(t) cdf(eta - t), numeric(length(eta)))
  upper <- matrix(upper, length(eta), J - 1L)
  P <- matrix(0, length(eta), J)
  P[, 1L] <- cum[, 1L]
  P[, J] <- upper[, J - 1L]
  if (J > 2L) for (j in 2:(J - 1L))
    P[, j] <- ifelse(cum[, j] < 0.5, cum[, j] - cum[, j - 1L], upper[, j - 1L] - upper[, j])
  colnames(P) <- levels
  P
}

# One draw of the response at linear predictors eta, an ordered factor with
# the fit's levels.
ordinal_draw <- function(fit, eta) {
  P <- ordinal_probs(fit, eta)
  u <- stats::runif(nrow(P))
  k <- 1L + rowSums(u > t(apply(P, 1L, cumsum))[, -ncol(P), drop = FALSE])
  factor(fit$y_levels[k], levels = fit$y_levels, ordered = TRUE)
}
