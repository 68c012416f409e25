# Family objects of the families with a dispersion parameter and of the
# binomial cloglog link (the terms are the library's src/families/). Each
# extra parameter is estimated on the log scale; the library's par holds
# that log. sigma() reports glmmTMB's value: the residual sd (Gaussian),
# the coefficient of variation 1 / sqrt(shape) (Gamma), the precision phi
# (beta) and alpha of the variance mu (1 + alpha) (NB1).

# A double response: numeric, finite, and inside the family's support as
# `inside(y)` says, else an error naming the response, the rule and the
# first offending row of the caller's data.
double_response <- function(y, keep, what, rule, inside) {
  if (is.matrix(y) || is.factor(y) || !is.numeric(y))
    bad_input("formula: the response ", what, " must be a numeric vector")
  y <- as.double(y)
  bad <- which(!is.finite(y) | !inside(y))
  if (length(bad)) {
    row <- if (is.null(keep)) bad[1L] else keep[bad[1L]]
    bad_input("formula: the response ", what, " must be ", rule, " but is ",
              format(y[bad[1L]], digits = 15), " in row ", row)
  }
  y
}

# What every family of this file shares; `glm_fam` is its glm family (the
# start's and the link's), `extra` its one extra parameter.
dispersion_family <- function(name, family, glm_fam, aliases, describe, extra, support, ...) {
  new_family(
    name = name, family = family, link = glm_fam$link, aliases = aliases,
    linkinv = glm_fam$linkinv, mu_eta = glm_fam$mu.eta,
    trials = FALSE, offset = TRUE, bounded = FALSE,
    response = function(y, keep = NULL, weights = NULL, what = "the response")
      list(y = double_response(y, keep, what, support$rule, support$inside), trials = NULL,
           weights = prior_weights_response(weights, keep)),
    constant_response = function(y, trials) {
      if (all(y == y[1L]))
        return(list(text = paste0("every value is ", format(y[1L])), infinite = TRUE))
      NULL
    },
    start_glm = glm_fam, extras = list(extra),
    fixed_rules = integer(0), nested_in = character(0), parts = NULL,
    describe = describe, ...)
}

# The start of a log-scale extra parameter from a moment estimate, kept
# inside [1e-4, 1e4].
log_start <- function(v) log(min(max(if (is.finite(v) && v > 0) v else 1, 1e-4), 1e4))

gaussian_family <- function(link) {
  glm_fam <- stats::gaussian(link)
  name <- if (link == "identity") "gaussian" else "gaussian_log"
  dispersion_family(
    name, "gaussian", glm_fam, aliases = "gaussian",
    describe = paste0("Gaussian, ", link, " link"),
    extra = list(theta = "log_sigma", natural = "sigma", par_log = TRUE, upper = Inf,
                 limits = c(0, NA_real_),
                 start = function(m) log_start(sqrt(sum((m$y - m$mu)^2) / length(m$y)))),
    support = list(rule = "a finite number", inside = function(y) rep(TRUE, length(y))),
    constant = function(y, trials, wt = NULL)
      -0.5 * log(2 * pi) * (if (is.null(wt)) length(y) else sum(wt)),
    variance = function(mu, extra) rep(extra[[1L]]^2, length(mu)),
    dev_resids = function(y, mu, wt, extra) wt * (y - mu)^2,
    draw = function(n, mu, trials, extra) stats::rnorm(n, mu, extra[[1L]]),
    glm_family = function(extra) glm_fam,
    sigma = function(extra) extra[[1L]],
    # The log link needs positive means to start from.
    start_mean = if (link == "log") function(y) pmax(y, 0.1 * max(mean(y), 1e-8)))
}

family_gaussian <- function() gaussian_family("identity")
family_gaussian_log <- function() gaussian_family("log")

# Shape nu, variance mu^2 / nu; glmmTMB's sigma is 1 / sqrt(nu).
family_gamma <- function() {
  glm_fam <- stats::Gamma("log")
  f <- dispersion_family(
    "gamma", "Gamma", glm_fam, aliases = "gamma",
    describe = "Gamma, log link",
    extra = list(theta = "log_shape", natural = "shape", par_log = TRUE, upper = log(1e8),
                 limits = c(0, Inf),
                 start = function(m) log_start(1 / mean(((m$y - m$mu) / m$mu)^2))),
    support = list(rule = "positive", inside = function(y) y > 0),
    constant = function(y, trials, wt = NULL) -weighted_sum(log(y), wt),
    variance = function(mu, extra) mu^2 / extra[[1L]],
    dev_resids = function(y, mu, wt, extra) glm_fam$dev.resids(y, mu, wt),
    draw = function(n, mu, trials, extra)
      stats::rgamma(n, shape = extra[[1L]], scale = mu / extra[[1L]]),
    glm_family = function(extra) glm_fam,
    sigma = function(extra) 1 / sqrt(extra[[1L]]))
  # The intercept, sd and shape share a narrow valley, as the negative
  # binomial's do: on a simulated set of 5000 clusters of 20 the
  # quasi-Newton update took its 300 iterations (13 s) where 35 and the
  # Newton steps after them reach the same maximum in 2.4 s.
  f$quasi_newton_iterations <- 35L
  f$scale_by_scores <- TRUE
  f$group_start <- function(theta0, y, mu, group) {
    s <- gamma_group_start(y, mu, group)
    if (!is.null(s)) {
      theta0[["log_shape"]] <- log_start(s$shape)
      theta0[["log_sd"]] <- log(s$sd)
    }
    theta0
  }
  f
}

# Starts of the Gamma shape and the sd of a random intercept from the
# clusters. The glm's moment estimate of the shape takes the spread of the
# cluster levels for noise (a shape of 2 with an sd of 0.7 starts at 0.7),
# and the sd start of 0.5 sits along the valley it shares with the
# intercept: from there the quasi-Newton run took 45 evaluations on 5000
# clusters of 20 where it takes about 15 from these. With r = y / mu and
# m_i the mean of r over cluster i, the ratios r / m_i within clusters
# have squared coefficient of variation 1 / shape (less a factor
# (n_i - 1) / n_i, undone by the degrees of freedom), and log m_i has the
# variance of the intercepts plus about 1 / (shape n_i), its sampling
# part. NULL where no cluster has two rows.
gamma_group_start <- function(y, mu, group) {
  r <- as.double(y) / mu
  codes <- as.integer(group)
  gi <- match(codes, sort(unique(codes)))
  n <- tabulate(gi)
  m <- group_sums(r, group) / n
  df <- sum(n - 1)
  if (length(n) < 2L || !(df > 0)) return(NULL)
  v <- sum((r / m[gi] - 1)^2) / df
  if (!is.finite(v) || !(v > 0)) return(NULL)
  shape <- 1 / v
  s2 <- stats::var(log(m)) - mean(1 / (shape * n))
  if (!is.finite(s2)) return(NULL)
  list(shape = shape, sd = min(max(sqrt(max(s2, 0)), 0.05), 2))
}

# Mean mu = plogis(eta), precision phi: variance mu (1 - mu) / (1 + phi).
family_beta <- function() {
  link <- stats::binomial("logit")
  start <- stats::quasibinomial("logit")
  beta_ll <- function(y, mu, phi) stats::dbeta(y, mu * phi, (1 - mu) * phi, log = TRUE)
  # At a fixed precision the density of y is largest not at mu = y but
  # where psi(mu phi) - psi((1 - mu) phi) = log(y / (1 - y)): the saturated
  # term of the deviance is taken there.
  beta_dev <- function(y, mu, wt, phi)
    2 * wt * pmax(beta_ll(y, beta_saturated(y, phi), phi) - beta_ll(y, mu, phi), 0)
  glm_family <- function(extra) {
    fam <- link
    fam$family <- paste0("beta(", format(signif(extra[[1L]], 4)), ")")
    fam$variance <- function(mu) mu * (1 - mu) / (1 + extra[[1L]])
    fam$dev.resids <- function(y, mu, wt) beta_dev(y, mu, wt, extra[[1L]])
    fam$aic <- function(y, n, mu, wt, dev) -2 * sum(beta_ll(y, mu, extra[[1L]]) * wt)
    fam$simulate <- NULL
    fam
  }
  f <- dispersion_family(
    "beta", "beta", start, aliases = c("beta", "beta_family"),
    describe = "beta, logit link",
    extra = list(theta = "log_precision", natural = "precision", par_log = TRUE,
                 upper = log(1e8), limits = c(0, Inf),
                 start = function(m)
                   log_start(1 / mean((m$y - m$mu)^2 / (m$mu * (1 - m$mu))) - 1)),
    support = list(rule = "strictly between 0 and 1 (the beta density has no mass at 0 or 1)",
                   inside = function(y) y > 0 & y < 1),
    constant = function(y, trials, wt = NULL) -weighted_sum(log(y) + log1p(-y), wt),
    variance = function(mu, extra) mu * (1 - mu) / (1 + extra[[1L]]),
    dev_resids = function(y, mu, wt, extra) beta_dev(y, mu, wt, extra[[1L]]),
    draw = function(n, mu, trials, extra)
      stats::rbeta(n, mu * extra[[1L]], (1 - mu) * extra[[1L]]),
    glm_family = glm_family,
    sigma = function(extra) extra[[1L]])
  f$bounded <- TRUE
  f$start_mean <- function(y) y
  f$scale_by_scores <- TRUE
  f$group_start <- function(theta0, y, mu, group) {
    s <- beta_group_start(y, mu, group)
    if (!is.null(s)) {
      theta0[["log_precision"]] <- log_start(s$precision)
      theta0[["log_sd"]] <- log(s$sd)
    }
    theta0
  }
  f
}

# Starts of the beta precision and the sd of a random intercept from the
# clusters, as for the Gamma shape (gamma_group_start()): the glm's moment
# estimate counts the spread of the cluster levels as noise (a precision of
# 8 with an sd of 0.7 starts at 4.1). Each cluster's level is the logit of
# its mean response less that of its mean fitted value; about the means
# shifted by it the rows have variance mu (1 - mu) / (1 + phi) (times
# (n_i - 1) / n_i), and the logit of a cluster mean m of n rows has the
# sampling variance 1 / ((1 + phi) n m (1 - m)). NULL where no cluster has
# two rows.
beta_group_start <- function(y, mu, group) {
  codes <- as.integer(group)
  gi <- match(codes, sort(unique(codes)))
  n <- tabulate(gi)
  df <- sum(n - 1)
  if (length(n) < 2L || !(df > 0)) return(NULL)
  ybar <- group_sums(as.double(y), group) / n
  level <- stats::qlogis(ybar) - stats::qlogis(group_sums(mu, group) / n)
  m <- stats::plogis(stats::qlogis(mu) + level[gi])
  v <- sum((y - m)^2 / (m * (1 - m))) / df
  if (!is.finite(v) || !(v > 0)) return(NULL)
  precision <- max(1 / v - 1, 1e-4)
  s2 <- stats::var(level) - mean(1 / ((1 + precision) * n * ybar * (1 - ybar)))
  if (!is.finite(s2)) return(NULL)
  list(precision = precision, sd = min(max(sqrt(max(s2, 0)), 0.05), 2))
}

# Counts with variance mu (1 + alpha): size mu / alpha, glmmTMB's nbinom1.
family_nbinom1 <- function() {
  glm_fam <- stats::poisson("log")
  nb1_ll <- function(y, mu, alpha) stats::dnbinom(y, size = mu / alpha, mu = mu, log = TRUE)
  # The size moves with the mean, so the density of a count y > 0 is
  # largest where psi(y + theta) - psi(theta) = log1p(alpha), theta = mu /
  # alpha, not at mu = y; a zero count's tends to 1 as mu -> 0.
  dev <- function(y, mu, wt, alpha) {
    top <- numeric(length(y))
    pos <- y > 0
    top[pos] <- nb1_ll(y[pos], alpha * nb1_saturated(y[pos], alpha), alpha)
    2 * wt * pmax(top - nb1_ll(y, mu, alpha), 0)
  }
  f <- dispersion_family(
    "nbinom1", "nbinom1", glm_fam, aliases = "nbinom1",
    describe = "negative binomial (variance mu (1 + alpha)), log link",
    extra = list(theta = "log_alpha", natural = "alpha", par_log = TRUE, upper = log(1e5),
                 limits = c(0, NA_real_),
                 start = function(m) log_start(sum((m$y - m$mu)^2 - m$mu) / sum(m$mu))),
    support = list(rule = "", inside = function(y) TRUE),
    constant = function(y, trials, wt = NULL) -weighted_sum(lgamma(y + 1), wt),
    variance = function(mu, extra) mu * (1 + extra[[1L]]),
    dev_resids = function(y, mu, wt, extra) dev(y, mu, wt, extra[[1L]]),
    draw = function(n, mu, trials, extra)
      stats::rnbinom(n, size = mu / extra[[1L]], mu = mu),
    glm_family = function(extra) {
      fam <- glm_fam
      fam$family <- paste0("nbinom1(", format(signif(extra[[1L]], 4)), ")")
      fam$variance <- function(mu) mu * (1 + extra[[1L]])
      fam$dev.resids <- function(y, mu, wt) dev(y, mu, wt, extra[[1L]])
      fam$simulate <- NULL
      fam
    },
    sigma = function(extra) extra[[1L]])
  f$response <- function(y, keep = NULL, weights = NULL, what = "the response")
    list(y = count_response(y, keep, what), trials = NULL,
         weights = prior_weights_response(weights, keep))
  f$constant_response <- function(y, trials) {
    if (all(y == y[1L]))
      return(list(text = paste0("every count is ", y[1L]), infinite = y[1L] == 0L))
    NULL
  }
  # As for NB2: the intercept, sd and alpha share a narrow valley that the
  # quasi-Newton update creeps along (a simulated set took 300 iterations
  # from the glm's sd start); the clusters' own spread starts the sd near
  # its estimate, and the Newton steps finish what 35 iterations leave.
  f$quasi_newton_iterations <- 35L
  f$group_start <- function(theta0, y, mu, group) {
    theta0[["log_sd"]] <- log(count_sd_start(y, mu, group))
    theta0
  }
  f
}

family_cloglog <- function() {
  f <- binomial_family("cloglog")
  f$fixed_rules <- integer(0)
  f
}

# The mean of largest beta density at y for precision phi: the root in eta
# of psi(mu phi) - psi((1 - mu) phi) - log(y / (1 - y)), increasing in eta,
# by Newton's method from qlogis(y) with steps capped at 2.
beta_saturated <- function(y, phi) {
  target <- log(y) - log1p(-y)
  eta <- stats::qlogis(y)
  for (i in seq_len(100L)) {
    mu <- stats::plogis(eta)
    q <- stats::plogis(-eta)
    f <- digamma(mu * phi) - digamma(q * phi) - target
    slope <- phi * mu * q * (trigamma(mu * phi) + trigamma(q * phi))
    step <- pmax(pmin(f / slope, 2), -2)
    eta <- eta - step
    if (all(abs(step) < 1e-12 * pmax(1, abs(eta)))) break
  }
  stats::plogis(eta)
}

# The NB1 size theta of largest density at counts y > 0: the root of
# psi(y + theta) - psi(theta) = log1p(alpha), decreasing in theta, by
# Newton's method on log theta from y / alpha with steps capped at 2.
nb1_saturated <- function(y, alpha) {
  target <- log1p(alpha)
  lt <- log(y / alpha)
  for (i in seq_len(100L)) {
    theta <- exp(lt)
    f <- digamma(y + theta) - digamma(theta) - target
    slope <- theta * (trigamma(y + theta) - trigamma(theta))
    step <- pmax(pmin(f / slope, 2), -2)
    lt <- lt - step
    if (all(abs(step) < 1e-12 * pmax(1, abs(lt)))) break
  }
  exp(lt)
}
