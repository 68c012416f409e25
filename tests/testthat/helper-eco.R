# Fits shared by the tests of the methods for other packages (test-eco-*):
# cbpp's random intercept next to glmer at nAGQ = 25, and simulated Poisson
# counts with a correlated intercept and slope, fitted by the Laplace rule
# (points = 1) next to glmer's Laplace fit, so that the two fits maximise
# the same objective. Each pair is fitted once per test run.

eco_cache <- new.env()

eco_pair <- function(name) {
  if (!is.null(eco_cache[[name]])) return(eco_cache[[name]])
  pair <- switch(name,
    cbpp = {
      data(cbpp, package = "lme4", envir = environment())
      f <- cbind(incidence, size - incidence) ~ period + (1 | herd)
      list(vm = velmoran::vm_glmm(f, data = cbpp, family = "binomial"),
           ref = lme4::glmer(f, data = cbpp, family = stats::binomial, nAGQ = 25),
           data = cbpp)
    },
    counts = {
      d <- eco_counts()
      f <- y ~ x + trt + (1 + x | g)
      # the Laplace rule on purpose: the warning that twice the points
      # change the log-likelihood is the one it should give
      list(vm = suppressWarnings(velmoran::vm_glmm(f, data = d, family = "poisson",
                                                   points = 1)),
           ref = lme4::glmer(f, data = d, family = stats::poisson),
           data = d)
    })
  assign(name, pair, envir = eco_cache)
  pair
}

# 40 groups of 12 rows; intercept sd 0.5, slope sd 0.3, correlation 0.4.
eco_counts <- function() {
  set.seed(18)
  K <- 40L
  n <- 12L
  g <- factor(rep(seq_len(K), each = n))
  x <- stats::runif(K * n, -1, 1)
  trt <- factor(sample(c("a", "b", "c"), K * n, replace = TRUE))
  u <- cbind(stats::rnorm(K), stats::rnorm(K))
  b1 <- 0.5 * u[, 1L]
  b2 <- 0.3 * (0.4 * u[, 1L] + sqrt(1 - 0.16) * u[, 2L])
  eta <- 1 + 0.5 * x + c(a = 0, b = 0.3, c = -0.2)[as.character(trt)] +
    b1[as.integer(g)] + b2[as.integer(g)] * x
  data.frame(y = stats::rpois(K * n, exp(eta)), x = x, trt = trt, g = g)
}
