# Gauss-Hermite nodes and weights for the standard normal density, the
# points of the adaptive rule: known rules, exactness for polynomials, full
# relative accuracy of the tail weights, and the bound on M.

test_that("small rules match their closed forms and published values", {
  r <- gauss_hermite(1)
  expect_identical(r, list(nodes = 0, weights = 1))
  r <- gauss_hermite(2)
  expect_equal(r$nodes, c(-1, 1), tolerance = 1e-15)
  expect_equal(r$weights, c(0.5, 0.5), tolerance = 1e-15)
  r <- gauss_hermite(3)
  expect_equal(r$nodes, c(-sqrt(3), 0, sqrt(3)), tolerance = 1e-15)
  expect_identical(r$nodes[2], 0)
  expect_equal(r$weights, c(1, 4, 1) / 6, tolerance = 1e-15)
  # The 10-point rule for exp(-x^2) (Abramowitz and Stegun, table 25.10),
  # mapped to the standard normal: z = sqrt(2) x, w / sqrt(pi).
  x <- c(0.342901327223705, 1.036610829789514, 1.756683649299882, 2.532731674232790,
         3.436159118837738)
  w <- c(6.108626337353e-1, 2.401386110823e-1, 3.387439445548e-2, 1.343645746781e-3,
         7.640432855233e-6)
  r <- gauss_hermite(10)
  expect_equal(r$nodes[6:10], sqrt(2) * x, tolerance = 1e-14)
  expect_equal(r$weights[6:10], w / sqrt(pi), tolerance = 1e-12)
})

test_that("the M-point rule integrates every monomial of degree up to 2M - 1 exactly", {
  # E Z^k = (k - 1)!! for even k, 0 for odd k.
  for (M in c(1, 2, 5, 20, 60)) {
    r <- gauss_hermite(M)
    for (k in 0:(2 * M - 1)) {
      got <- sum(r$weights * r$nodes^k)
      if (k %% 2 == 1) {
        expect_lte(abs(got), 1e-13 * sqrt(sum(r$weights * r$nodes^(2 * k))), label = paste(M, k))
      } else {
        exact <- exp(lfactorial(k) - lfactorial(k / 2) - (k / 2) * log(2))
        expect_equal(got, exact, tolerance = 1e-12, label = paste(M, k))
      }
    }
  }
})

test_that("large rules are symmetric and keep the tail weights to full relative accuracy", {
  # Independent weights: the Christoffel sum 1 / sum_{j < M} p_j(z)^2 over
  # the orthonormal polynomials, every term positive.
  christoffel <- function(z, M) {
    p0 <- rep(1, length(z))
    p1 <- z
    s <- p0^2 + p1^2
    for (j in seq_len(M - 2L)) {
      p2 <- (z * p1 - sqrt(j) * p0) / sqrt(j + 1)
      p0 <- p1
      p1 <- p2
      s <- s + p1^2
    }
    1 / s
  }
  for (M in c(100L, 201L)) {
    r <- gauss_hermite(M)
    expect_length(r$nodes, M)
    expect_true(all(diff(r$nodes) > 0))
    expect_identical(r$nodes, -rev(r$nodes))
    expect_identical(r$weights, rev(r$weights))
    expect_equal(sum(r$weights), 1, tolerance = 1e-14)
    expect_lt(max(abs(r$weights / christoffel(r$nodes, M) - 1)), 1e-12)
  }
  r <- gauss_hermite(300)
  expect_true(all(r$weights > 1e-300))
  expect_equal(sum(r$weights * r$nodes^2), 1, tolerance = 1e-13)
})

test_that("M is checked and bounded, with an error naming it", {
  for (bad in list(0, -1, 2.5, NA, "a", c(3, 4)))
    expect_error(gauss_hermite(bad), "velmoran: M is", fixed = TRUE, label = format(bad))
  expect_error(gauss_hermite(301),
               "velmoran: M is 301 but the Gauss-Hermite rule allows at most 300 nodes",
               fixed = TRUE)
})
