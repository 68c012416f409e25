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

# Counts over two partially crossed factors: a (40 levels) with a correlated
# intercept and slope in x, b (15 levels) with an intercept; each row a pair
# (a, b) drawn at random.
crossed_slope_counts <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(a = factor(sample(40L, n, TRUE)), b = factor(sample(15L, n, TRUE)),
                  x = stats::rnorm(n))
  ea <- matrix(stats::rnorm(80L), 40L) %*% diag(c(0.5, 0.3))
  d$y <- stats::rpois(n, exp(0.2 + 0.4 * d$x + ea[d$a, 1L] + ea[d$a, 2L] * d$x +
                               stats::rnorm(15L, 0, 0.4)[d$b]))
  d
}
