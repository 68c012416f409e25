# The families of the benchmarks: how to draw each response from the linear
# predictor eta, velmoran's family (and link, zero part) and the peer's.
# Sourced by bench/fit/families.R and bench/agq/family_pairs.R.

families <- list(
  logit = list(draw = function(eta, N) rbinom(N, 1, plogis(eta)),
               vm = binomial(), tmb = binomial()),
  probit = list(draw = function(eta, N) rbinom(N, 1, pnorm(eta)),
                vm = binomial(link = "probit"), tmb = binomial(link = "probit")),
  cloglog = list(draw = function(eta, N) rbinom(N, 1, 1 - exp(-exp(eta))),
                 vm = binomial(link = "cloglog"), tmb = binomial(link = "cloglog")),
  poisson = list(draw = function(eta, N) rpois(N, exp(1 + eta)),
                 vm = "poisson", tmb = poisson()),
  negbin = list(draw = function(eta, N) rnbinom(N, mu = exp(1 + eta), size = 3),
                vm = "negbin", tmb = nbinom2()),
  nbinom1 = list(draw = function(eta, N) {
    mu <- exp(1 + eta)
    rnbinom(N, mu = mu, size = mu / 0.8)
  }, vm = "nbinom1", tmb = nbinom1()),
  gaussian = list(draw = function(eta, N) eta + rnorm(N, sd = 0.8),
                  vm = gaussian(), tmb = gaussian()),
  Gamma = list(draw = function(eta, N) rgamma(N, shape = 2, rate = 2 / exp(eta)),
               vm = Gamma(link = "log"), tmb = Gamma(link = "log")),
  beta = list(draw = function(eta, N) {
    mu <- plogis(eta)
    rbeta(N, mu * 8, (1 - mu) * 8)
  }, vm = "beta", tmb = beta_family()),
  # Zero-heavy counts: a zero part of constant probability 0.3 (zi = ~ 1 in
  # both packages); the hurdle's positive counts are zero-truncated.
  zipoisson = list(draw = function(eta, N)
    ifelse(runif(N) < 0.3, 0L, rpois(N, exp(1 + eta))), vm = "poisson", tmb = poisson(),
    zi = ~ 1),
  hurdle_poisson = list(draw = function(eta, N) {
    mu <- exp(1 + eta)
    ifelse(runif(N) < 0.3, 0L, as.integer(qpois(runif(N, dpois(0, mu), 1), mu)))
  }, vm = "hurdle_poisson", tmb = truncated_poisson(), zi = ~ 1),
  hurdle_negbin = list(draw = function(eta, N) {
    mu <- exp(1 + eta)
    ifelse(runif(N) < 0.3, 0L, as.integer(qnbinom(runif(N, dnbinom(0, mu = mu, size = 3), 1),
                                                   mu = mu, size = 3)))
  }, vm = "hurdle_negbin", tmb = truncated_nbinom2(), zi = ~ 1),
  # glmmTMB has no ordinal family: the peer is ordinal::clmm's Laplace fit
  # (single-threaded; it has no threads to give).
  ordinal_logit = list(draw = function(eta, N) ordered_draw(eta + rlogis(N)), vm = "ordinal",
                       link = "logit", peer = "clmm"),
  ordinal_probit = list(draw = function(eta, N) ordered_draw(eta + rnorm(N)), vm = "ordinal",
                        link = "probit", peer = "clmm"))

# Four ordered categories cut from a latent response.
ordered_draw <- function(latent)
  factor(findInterval(latent, c(-1, 0, 1)) + 1L, levels = 1:4, ordered = TRUE)

