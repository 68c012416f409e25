# Integration points for the library's two rules.
#
# The node-and-weight rule maps nodes x in (-1, 1) to standard normal values
# through qnorm((x + 1) / 2) and halves the weights, so a Gauss-Legendre rule
# on (-1, 1) becomes a rule for the expectation over a standard normal value.
# The quasi-Monte Carlo rule takes points in (0, 1) that the library maps the
# same way; every cluster gets its own randomly shifted copy of one point set,
# so that the estimate of each cluster integral is unbiased and the points of
# different clusters are independent.
#
# The adaptive rule takes Gauss-Hermite nodes and weights for the standard
# normal density as they are and places them around each cluster's mode.

#' Gauss-Legendre nodes and weights on (-1, 1)
#'
#' Computes the \code{M}-point Gauss-Legendre rule, exact for polynomials of
#' degree up to \code{2 M - 1} on (-1, 1). The nodes are the roots of the
#' Legendre polynomial \eqn{P_M}, found by Newton's iteration from Tricomi's
#' asymptotic starting values; the weights are
#' \eqn{2 / ((1 - x^2) P_M'(x)^2)}. Nodes and weights are accurate to about
#' \code{1e-15} for \code{M} up to 1000 or more.
#'
#' These are the \code{nodes} and \code{weights} that the library's GH
#' routines expect: their weights sum to 2.
#'
#' @param M number of nodes, a whole number of at least 1.
#' @return A list with components \code{nodes} (ascending, symmetric about 0,
#'   strictly inside (-1, 1)) and \code{weights} (positive, summing to 2).
#' @examples
#' r <- gauss_legendre(5)
#' sum(r$weights * r$nodes^8)   # 2/9
#' @export
gauss_legendre <- function(M) {
  M <- check_point_count(M, "M")
  # Roots come in pairs +-x (and 0 for odd M): iterate on the non-negative
  # half and mirror it, so that the rule is exactly symmetric.
  m <- (M + 1L) %/% 2L
  i <- seq_len(m)
  theta <- pi * (i - 0.25) / (M + 0.5)
  # Tricomi's expansion puts every start within O(M^-4) of its root, well
  # inside Newton's region of quadratic convergence.
  x <- cos(theta) * (1 - (1 - 1 / M) / (8 * M * M))
  legendre <- function(x) {
    p0 <- rep(1, length(x))
    p1 <- x
    if (M == 1L) return(list(p = p1, q = p0))
    for (k in 2L:M) {
      p2 <- ((2 * k - 1) * x * p1 - (k - 1) * p0) / k
      p0 <- p1
      p1 <- p2
    }
    list(p = p1, q = p0)   # P_M and P_{M-1}
  }
  for (iter in 1:100) {
    lp <- legendre(x)
    # P_M'(x) = M (P_{M-1}(x) - x P_M(x)) / (1 - x^2); 1 - x^2 is formed as
    # (1 - x)(1 + x), exact in its first factor for x >= 1/2, so the
    # derivative keeps full relative accuracy at the nodes next to +-1.
    dp <- M * (lp$q - x * lp$p) / ((1 - x) * (1 + x))
    dx <- lp$p / dp
    x <- x - dx
    if (max(abs(dx)) <= 2 * .Machine$double.eps) break
  }
  lp <- legendre(x)
  dp <- M * (lp$q - x * lp$p) / ((1 - x) * (1 + x))
  w <- 2 / ((1 - x) * (1 + x) * dp * dp)
  if (M %% 2L == 1L) x[m] <- 0
  if (M %% 2L == 1L) {
    nodes <- c(-x[seq_len(m - 1L)], rev(x))
    weights <- c(w[seq_len(m - 1L)], rev(w))
  } else {
    nodes <- c(-x, rev(x))
    weights <- c(w, rev(w))
  }
  list(nodes = nodes, weights = weights)
}

#' Gauss-Hermite nodes and weights for the standard normal density
#'
#' Computes the \code{M}-point Gauss-Hermite rule for the expectation over a
#' standard normal value: \eqn{E f(Z) \approx \sum_k w_k f(z_k)}, exact for
#' polynomials of degree up to \code{2 M - 1}. The nodes are the roots of the
#' probabilists' Hermite polynomial \eqn{He_M}; the weights sum to 1. These
#' are the nodes and weights of the library's adaptive rule, which centres
#' and scales them at each cluster's conditional mode (and forms the product
#' rule over all pairs for two random effects); \code{M = 1} gives the
#' Laplace approximation.
#'
#' The eigenvalues of the Jacobi matrix of the recurrence (Golub and Welsch)
#' start Newton's iteration on the orthonormal polynomials, which polishes
#' every node to full accuracy; the weights come from the closed form
#' \eqn{1 / (M p_{M-1}(z_k)^2)} with \eqn{p_{M-1}} orthonormal, which keeps
#' full relative accuracy for the smallest weights in the tails as well (the
#' eigenvectors would give them only to an absolute error of about
#' \code{1e-16}). Nodes and weights are accurate to a few units in the last
#' place for every allowed \code{M}.
#'
#' @param M number of nodes, a whole number from 1 to 300. Above 300 the
#'   smallest weights leave the range of normalized doubles (they are below
#'   \code{1e-248} at \code{M = 300}).
#' @return A list with components \code{nodes} (ascending, exactly symmetric
#'   about 0, with 0 itself for odd \code{M}) and \code{weights} (positive,
#'   summing to 1).
#' @examples
#' r <- gauss_hermite(3)
#' r$nodes              # -sqrt(3), 0, sqrt(3)
#' r$weights            # 1/6, 2/3, 1/6
#' sum(gauss_hermite(10)$weights * gauss_hermite(10)$nodes^4)   # E Z^4 = 3
#' @export
gauss_hermite <- function(M) {
  M <- check_point_count(M, "M")
  if (M > max_hermite_nodes)
    stop("velmoran: M is ", M, " but the Gauss-Hermite rule allows at most ",
         max_hermite_nodes, " nodes (more would have weights below the double range)",
         call. = FALSE)
  key <- as.character(M)
  rule <- hermite_rules[[key]]
  if (is.null(rule)) {
    rule <- hermite_rule(M)
    assign(key, rule, envir = hermite_rules)
  }
  rule
}

# The rules computed so far in this session, by M: a fit asks for two (its
# own and the accuracy check's), and on small data their eigenvalue
# problems and Newton polishing cost more than the library's evaluations.
hermite_rules <- new.env(parent = emptyenv())

hermite_rule <- function(M) {
  if (M == 1L) return(list(nodes = 0, weights = 1))
  k <- seq_len(M - 1L)
  J <- matrix(0, M, M)
  J[cbind(k, k + 1L)] <- sqrt(k)
  J[cbind(k + 1L, k)] <- sqrt(k)
  x <- sort(eigen(J, symmetric = TRUE, only.values = TRUE)$values)
  # The roots come in pairs +-x (and 0 for odd M): polish the positive half,
  # averaged with its mirror image, and reflect it, so that the rule is
  # exactly symmetric.
  m <- M %/% 2L
  x <- (x[M - m + seq_len(m)] - rev(x[seq_len(m)])) / 2
  for (iter in 1:20) {
    h <- orthonormal_hermite(x, M)
    # p_M' = sqrt(M) p_{M-1} for the orthonormal polynomials; the common
    # scale factor of the two values cancels.
    dx <- h$last / (sqrt(M) * h$prev)
    x <- x - dx
    if (max(abs(dx / x)) <= 4 * .Machine$double.eps) break
  }
  w <- hermite_weights(x, M)
  if (M %% 2L == 1L) {
    list(nodes = c(-rev(x), 0, x), weights = c(rev(w), hermite_weights(0, M), w))
  } else {
    list(nodes = c(-rev(x), x), weights = c(rev(w), w))
  }
}

max_hermite_nodes <- 300L

# Orthonormal Hermite polynomials for the standard normal density,
# p_0 = 1, p_1 = x, p_{j+1} = (x p_j - sqrt(j) p_{j-1}) / sqrt(j + 1), at
# the points x: returns p_M (last) and p_{M-1} (prev), both divided by
# exp(logscale). In the tails the values grow like x^M / sqrt(M!) and would
# overflow for large M, so the pair is rescaled whenever it grows past 1e150.
orthonormal_hermite <- function(x, M) {
  prev <- rep(1, length(x))
  last <- x
  logscale <- numeric(length(x))
  for (j in seq_len(M - 1L)) {
    nxt <- (x * last - sqrt(j) * prev) / sqrt(j + 1)
    prev <- last
    last <- nxt
    big <- abs(last) > 1e150
    if (any(big)) {
      prev[big] <- prev[big] * 1e-150
      last[big] <- last[big] * 1e-150
      logscale[big] <- logscale[big] + 150 * log(10)
    }
  }
  list(last = last, prev = prev, logscale = logscale)
}

# Christoffel numbers at the roots z of He_M: by the Christoffel-Darboux
# formula sum_{j < M} p_j(z)^2 = M p_{M-1}(z)^2, so w = 1 / (M p_{M-1}(z)^2),
# formed on the log scale.
hermite_weights <- function(z, M) {
  h <- orthonormal_hermite(z, M)
  exp(-log(M) - 2 * (log(abs(h$prev)) + h$logscale))
}

#' Randomized quasi-Monte Carlo points
#'
#' Builds the points of the library's QMC rule: one randomly shifted copy of
#' a low-discrepancy point set per cluster (a Cranley-Patterson rotation:
#' every coordinate is shifted by its own uniform value and taken modulo 1).
#' For one random effect the base set is the rank-1 lattice \eqn{k / M}, the
#' best \code{M}-point set in one dimension; for two random effects it is the
#' first \code{M} points of the Halton sequence in bases 2 and 3.
#'
#' @param K number of clusters.
#' @param M number of points per cluster, at least 1.
#' @param dim 1 or 2 random effects.
#' @param seed \code{NULL} to draw the shifts from the current random number
#'   stream, or a number: the shifts are then drawn after \code{set.seed(seed)}
#'   and the caller's random number state is restored afterwards.
#' @return For \code{dim = 1} a \code{K x M} matrix whose row \code{i} holds
#'   the points of cluster \code{i}; for \code{dim = 2} an \code{M x 2K}
#'   matrix whose column \code{i} holds the first and column \code{K + i} the
#'   second coordinates of the points of cluster \code{i}. These are the
#'   layouts of the library's one- and two-effect QMC routines. Every value
#'   lies strictly inside (0, 1).
#' @examples
#' U <- qmc_points(K = 3, M = 8, seed = 1)
#' dim(U)                    # 3 x 8
#' dim(qmc_points(3, 8, dim = 2, seed = 1))   # 8 x 6
#' @export
qmc_points <- function(K, M, dim = 1L, seed = NULL) {
  K <- check_count(K, "K", min = 0L)
  M <- check_point_count(M, "M")
  if (!(identical(as.numeric(dim), 1) || identical(as.numeric(dim), 2)))
    stop("velmoran: dim is ", format(dim), " but must be 1 or 2", call. = FALSE)
  shifts <- with_seed(seed, stats::runif(K * dim))
  k <- seq_len(M) - 1L
  # Keep every point strictly inside (0, 1): the quantile map needs it, and
  # a sum that rounds to exactly 1 would otherwise wrap to 0.
  lo <- .Machine$double.eps / 2
  clamp <- function(u) pmin(pmax(u, lo), 1 - lo)
  if (dim == 1) {
    base <- k / M
    U <- outer(shifts, base, function(s, b) (s + b) %% 1)
    return(clamp(matrix(U, K, M)))
  }
  base1 <- radical_inverse(k + 1L, 2L)
  base2 <- radical_inverse(k + 1L, 3L)
  U1 <- outer(base1, shifts[seq_len(K)], function(b, s) (b + s) %% 1)
  U2 <- outer(base2, shifts[K + seq_len(K)], function(b, s) (b + s) %% 1)
  clamp(matrix(c(U1, U2), M, 2L * K))
}

# Van der Corput radical inverse of the integers n in base b.
radical_inverse <- function(n, b) {
  r <- numeric(length(n))
  f <- 1 / b
  while (any(n > 0)) {
    r <- r + f * (n %% b)
    n <- n %/% b
    f <- f / b
  }
  r
}

# Evaluate expr with a fixed seed without disturbing the caller's stream.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit(
    if (had) assign(".Random.seed", old, envir = genv)
    else if (exists(".Random.seed", envir = genv, inherits = FALSE))
      rm(".Random.seed", envir = genv)
  )
  set.seed(seed)
  expr
}

check_count <- function(x, name, min = 0L) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != round(x) ||
      x < min || x > .Machine$integer.max)
    stop("velmoran: ", name, " is ", format_value(x), " but must be a whole number",
         if (min > 0L) paste0(" of at least ", min) else " not below 0",
         call. = FALSE)
  as.integer(x)
}

check_point_count <- function(x, name) check_count(x, name, min = 1L)

format_value <- function(x) {
  if (length(x) != 1L) return(paste0("of length ", length(x)))
  format(x)
}

# ---- The adaptive rule for q effects ---------------------------------------
#
# The library centres a rule for the standard normal density in q
# dimensions at each cluster's mode and scales it by the Cholesky factor of
# the inverse curvature there. The rule is the product of the 1-D
# Gauss-Hermite rule over the q coordinates, `points` nodes per coordinate.
# Up to three effects the library forms the product from the 1-D nodes;
# from four on it takes the full product as an explicit grid. No node is
# pruned: dropping the weights below 1e-14 (a third to a half of the nodes
# of 10^4 to 10^6) drops nodes where a skewed cluster's integrand, relative
# to the Gaussian at its mode, is large, and on 300 logistic clusters of 15
# rows the pruned 10^4 to 14^4 miss the full products' limit by -1e-5 to
# -3e-5 in the total (see rule_ladder()). A sparse grid (Smolyak's
# combination of the 1-D rules) is far cheaper but its signed weights
# amplify the integrand's departure from a polynomial:
# on simulated logistic sets of 300 clusters of 15 rows its levels 6 to 14
# stay 5e-3 to 1e-1 off for four effects where 10^4 pruned product nodes
# are 1e-4 off. One point (the mode, weight 1) is the Laplace
# approximation for any q.

# The largest q whose product the library forms from the 1-D nodes.
max_product_effects <- 3L

# Most nodes of a product rule per cluster: beyond a million the cost of an
# evaluation is out of proportion to any gain in accuracy.
max_product_nodes <- 1e6

# Nodes and weights in the form vm_evaluate() takes them: the 1-D rule for
# the product over the coordinates, or an explicit q-dimensional grid.
adaptive_rule <- function(dims, points) {
  if (points == 1L || dims <= max_product_effects) return(gauss_hermite(points))
  g <- .Call("velmoran_grid", as.integer(dims), as.integer(points), "product",
             PACKAGE = "velmoran")
  list(nodes = g$nodes, weights = g$weights)
}

# Default points of the adaptive rule per coordinate: enough for the
# log-likelihood of the test data, simulated logistic and Poisson sets of
# 300 clusters of 15 rows, to reach 1e-4 (README's table of terms gives the
# measured errors): 10^3 nodes are 6e-5 off for three effects, where 7^3
# and 8^3 are 1e-3 off; 12^4 nodes 4e-5 for four; 9^5 1e-4 for five;
# 8^6, the most a fit can afford (5 s an evaluation of those sets), 7e-4
# for six (measured with the pruned products these counts had before).
agq_default_points <- function(dims) {
  if (dims <= 3L) 10L else c(12L, 9L, 8L)[dims - 3L]
}

# Most points of the adaptive rule per coordinate: the Gauss-Hermite limit
# for one and two effects, then a million product nodes.
agq_max_points <- function(dims) {
  if (dims <= 2L) return(max_hermite_nodes)
  as.integer(floor(max_product_nodes^(1 / dims) + 1e-9))
}

# The points of the accuracy check after a fit: twice the nodes per
# coordinate, within the rule's limit.
agq_check_points <- function(dims, points) min(2L * points, agq_max_points(dims))

# How the rule reads in a fit's print.
agq_rule_text <- function(dims, points) {
  if (points == 1L) return("Laplace approximation (adaptive, 1 node)")
  if (dims == 1L) return(paste0("adaptive Gauss-Hermite, ", points, " nodes"))
  if (dims == 2L) return(paste0("adaptive Gauss-Hermite, ", points, "^2 node pairs"))
  paste0("adaptive Gauss-Hermite, ", points, "^", dims, " product nodes")
}
