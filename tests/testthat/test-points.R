# Integration points: exactness of the Gauss-Legendre rule and the layouts
# of the QMC points that the library's routines index. The package's
# functions are named in full, because the entry-point test helpers define
# a rule builder of the same name.

# Golub-Welsch: the nodes are the eigenvalues of the Jacobi matrix of the
# Legendre recurrence, the weights 2 v_1^2 from the eigenvectors. An
# independent construction, accurate to a few ulps for moderate M.
golub_welsch <- function(M) {
  if (M == 1) return(list(nodes = 0, weights = 2))
  k <- seq_len(M - 1)
  J <- matrix(0, M, M)
  J[cbind(k, k + 1)] <- J[cbind(k + 1, k)] <- k / sqrt(4 * k^2 - 1)
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(nodes = e$values[o], weights = 2 * e$vectors[1, o]^2)
}

test_that("the M-point rule integrates every monomial of degree up to 2M - 1 exactly", {
  for (M in c(1, 2, 3, 7, 20, 64)) {
    r <- velmoran::gauss_legendre(M)
    d <- 0:(2 * M - 1)
    exact <- ifelse(d %% 2 == 0, 2 / (d + 1), 0)
    got <- vapply(d, function(j) sum(r$weights * r$nodes^j), 0)
    expect_lt(max(abs(got - exact)), 1e-14 * max(1, M / 8))
    # degree 2M is the first the rule cannot integrate (its error falls
    # fast with M, so look where it is still far above rounding)
    if (M <= 7) expect_gt(abs(sum(r$weights * r$nodes^(2 * M)) - 2 / (2 * M + 1)), 1e-5)
  }
})

test_that("nodes and weights agree with an independent construction", {
  for (M in c(5, 50, 200)) {
    r <- velmoran::gauss_legendre(M)
    gw <- golub_welsch(M)
    expect_lt(max(abs(r$nodes - gw$nodes)), 2e-15 * sqrt(M))
    expect_lt(max(abs(r$weights - gw$weights)), 2e-15 * sqrt(M))
  }
})

test_that("large rules stay accurate: M = 1000", {
  M <- 1000
  r <- velmoran::gauss_legendre(M)
  expect_true(all(diff(r$nodes) > 0))
  expect_true(all(abs(r$nodes) < 1))
  expect_true(all(r$weights > 0))
  expect_identical(r$nodes, -rev(r$nodes))
  expect_equal(sum(r$weights), 2, tolerance = 1e-14)
  # Legendre orthogonality P_j P_k for j + k <= 2M - 1, checked through the
  # recurrence at the nodes (monomials of high degree would only test the
  # nodes next to +-1).
  P <- matrix(0, M, 4)
  p0 <- rep(1, M)
  p1 <- r$nodes
  for (k in 2:999) {
    p2 <- ((2 * k - 1) * r$nodes * p1 - (k - 1) * p0) / k
    p0 <- p1
    p1 <- p2
    if (k == 500) P[, 3] <- p1
    if (k == 999) P[, 4] <- p1
  }
  P[, 1] <- 1
  P[, 2] <- r$nodes
  G <- crossprod(P * r$weights, P)
  degree <- c(0, 1, 500, 999)
  expect_lt(max(abs(G - diag(2 / (2 * degree + 1)))), 1e-14)
})

test_that("QMC points have the one- and two-effect layouts and stay inside (0, 1)", {
  K <- 4
  M <- 8
  U <- velmoran::qmc_points(K, M, dim = 1, seed = 7)
  expect_equal(dim(U), c(K, M))
  # row i is the lattice k / M shifted by one uniform value, modulo 1
  for (i in seq_len(K)) expect_equal(sort((U[i, ] - U[i, 1]) %% 1), (0:(M - 1)) / M)
  expect_false(any(U[1, ] == U[2, ]))

  U2 <- velmoran::qmc_points(K, M, dim = 2, seed = 7)
  expect_equal(dim(U2), c(M, 2 * K))
  halton2 <- c(1, 1, 3, 1, 5, 3, 7, 1) / c(2, 4, 4, 8, 8, 8, 8, 16)
  halton3 <- c(1, 2, 1, 4, 7, 2, 5, 8) / c(3, 3, 9, 9, 9, 9, 9, 9)
  for (i in seq_len(K)) {
    # column i: first coordinates of cluster i; column K + i: second
    expect_equal((U2[, i] - U2[1, i] + halton2[1]) %% 1, halton2)
    expect_equal((U2[, K + i] - U2[1, K + i] + halton3[1]) %% 1, halton3)
  }
  for (u in list(U, U2, velmoran::qmc_points(3, 1000, seed = 1))) {
    expect_true(all(u > 0 & u < 1))
  }
})

test_that("a seed fixes the points without disturbing the caller's random stream", {
  set.seed(11)
  a <- runif(1)
  set.seed(11)
  U1 <- velmoran::qmc_points(5, 10, seed = 3)
  b <- runif(1)
  expect_identical(a, b)
  expect_identical(U1, velmoran::qmc_points(5, 10, seed = 3))
  expect_false(identical(U1, velmoran::qmc_points(5, 10, seed = 4)))
})

test_that("bad point counts and dimensions are refused", {
  expect_error(velmoran::gauss_legendre(0), "velmoran: M is 0 but must be a whole number of at least 1")
  expect_error(velmoran::gauss_legendre(2.5), "M is 2.5")
  expect_error(velmoran::qmc_points(3, 0), "M is 0")
  expect_error(velmoran::qmc_points(-1, 5), "K is -1")
  expect_error(velmoran::qmc_points(3, 5, dim = 3), "dim is 3 but must be 1 or 2")
})
