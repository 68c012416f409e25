# The vectorised terms' path: chosen at load from VELMORAN_SIMD or the
# processor, switchable for tests; a bad request is named in a warning.

in_child <- function(value, code) {
  lib <- dirname(system.file(package = "velmoran"))
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("-e", shQuote(sprintf(".libPaths(c('%s', .libPaths())); %s", lib, code))),
                 env = sprintf("VELMORAN_SIMD=%s", value), stdout = TRUE, stderr = TRUE)
  paste(out, collapse = "\n")
}

test_that("VELMORAN_SIMD picks the path at load and a bad value is named", {
  expect_match(in_child("scalar", "cat(velmoran:::simd_path())"), "scalar")
  out <- in_child("avx9", "suppressWarnings(library(velmoran)); cat(velmoran:::simd_path())")
  expect_match(out, "baseline|avx2|avx512")
  expect_match(in_child("avx9", "library(velmoran)"), "VELMORAN_SIMD = \"avx9\" names no path")
})

test_that("the path switches and refuses names that are no path", {
  start <- velmoran:::simd_path()
  on.exit(velmoran:::simd_path(start))
  expect_identical(velmoran:::simd_path("scalar"), "scalar")
  expect_error(velmoran:::simd_path("sse9"), "not \"sse9\"")
  expect_error(velmoran:::simd_path(3), "'path' must be NULL or one string, not 3")
  expect_identical(velmoran:::simd_path(), "scalar")
})

test_that("fits on the lanes agree with the scalar terms", {
  # The probit tails, the negative binomial, trial counts and prior weights
  # run in lanes on the widest path; the scalar path is the reference.
  start <- velmoran:::simd_path()
  on.exit(velmoran:::simd_path(start))
  skip_if(start == "scalar", "no lane path on this machine")
  set.seed(21)
  K <- 60
  n <- 6
  d <- data.frame(g = factor(rep(seq_len(K), each = n)), x = runif(K * n, -1, 1))
  eta <- 0.3 + 0.6 * d$x + rnorm(K, 0, 0.8)[d$g]
  d$count <- rnbinom(nrow(d), size = 2, mu = exp(eta))
  d$trials <- sample(1:4, nrow(d), replace = TRUE)
  d$succ <- rbinom(nrow(d), d$trials, plogis(eta))
  d$bin <- rbinom(nrow(d), 1, pnorm(eta))
  d$w <- sample(c(1, 2, 0.5), nrow(d), replace = TRUE)
  fits <- list(
    probit = function() vm_glmm(bin ~ x + (1 | g), data = d, family = binomial("probit")),
    negbin = function() vm_glmm(count ~ x + (1 | g), data = d, family = "negbin"),
    trials = function() vm_glmm(cbind(succ, trials - succ) ~ x + (1 | g), data = d,
                                family = binomial),
    weights = function() vm_glmm(count ~ x + (1 | g), data = d, family = "poisson", weights = w)
  )
  for (nm in names(fits)) {
    velmoran:::simd_path(start)
    lanes <- fits[[nm]]()
    velmoran:::simd_path("scalar")
    scalar <- fits[[nm]]()
    expect_equal(as.numeric(logLik(lanes)), as.numeric(logLik(scalar)), tolerance = 1e-10,
                 label = nm)
    expect_equal(fixef(lanes), fixef(scalar), tolerance = 1e-6, label = nm)
  }
})
