# The Laplace approximation over the random effects of several grouping
# factors jointly (crossed, partially crossed or nested grouping).
#
# Term j has K_j levels and q_j effects per level, b = T_j u with T_j lower
# triangular and u ~ N(0, I). Stacking u level by level within each term,
# eta = X beta + offset + A^T u, where column t of A holds, for each term,
# T_j^T z_tj in the rows of the level of row t (z_tj its effect columns).
# The log joint density is l(u) = sum_t d_t(eta_t) - |u|^2 / 2; its
# curvature H = A W A^T + I (W the family's w = -d2d/deta2) is sparse: a
# block per level, and a block for each pair of levels that share a row.
# The Laplace approximation is
#   log L = l(u*) - log det H(u*) / 2
# at the mode u*. H is factorised by CHOLMOD (through the Matrix package)
# with a fill-reducing ordering found once per problem; each Newton step
# refactorises numerically only. The family's terms come from the library
# (the contract the adaptive core uses), so a family is written once.

# The problem: the family object, the fixed design, responses, offset and
# the terms, each list(group = integer levels 1..K, Z = the effect columns
# (N x q; the number 1 for an intercept), diagonal = TRUE for independent
# effects).
crossed_problem <- function(fam, X, y, trials, offset, terms) {
  N <- nrow(X)
  terms <- lapply(terms, function(tm) {
    Z <- tm$Z
    if (is.null(Z)) Z <- tm$z
    if (is.null(Z) || (is.numeric(Z) && length(Z) == 1L)) Z <- matrix(1, N, 1L)
    Z <- as.matrix(Z)
    storage.mode(Z) <- "double"
    q <- ncol(Z)
    K <- max(tm$group)
    free <- packed_rc(q)
    if (isTRUE(tm$diagonal)) free <- free[free[, "row"] == free[, "col"], , drop = FALSE]
    list(group = as.integer(tm$group), Z = Z, q = q, K = K, free = free)
  })
  q <- vapply(terms, `[[`, 1L, "q")
  K <- vapply(terms, `[[`, 1L, "K")
  at <- c(0L, cumsum(q * K))
  qs <- sum(q)
  # The rows of column t of A: each term's block of the level of row t, in
  # term order, so that they rise within the column.
  rows <- do.call(cbind, lapply(seq_along(terms), function(j)
    at[j] + (terms[[j]]$group - 1L) * q[j] + matrix(seq_len(q[j]) - 1L, N, q[j], byrow = TRUE)))
  A <- csc_matrix(as.integer(t(rows)), seq(0, by = qs, length.out = N + 1L), rep(1, N * qs),
                  c(at[length(at)], N))
  # The ordering and the pattern of the factor depend on the pattern of A
  # alone: analysed once, refilled at every step.
  L <- Matrix::Cholesky(Matrix::tcrossprod(A), perm = TRUE, LDL = FALSE, super = FALSE,
                        Imult = 1)
  env <- new.env(parent = emptyenv())
  env$u <- numeric(nrow(A))
  list(fam = fam, X = X, y = y, trials = trials, offset = offset, terms = terms, at = at,
       A = A, L = L, const = fam$constant(y, trials), env = env)
}

# A column-compressed matrix from 0-based rows, rising within each column.
csc_matrix <- function(i, p, x, dims) {
  Matrix::sparseMatrix(i = as.integer(i), p = as.integer(p), x = as.double(x),
                       dims = as.integer(dims), index1 = FALSE)
}

# The lower-triangular factor T_j of each term from the optimiser's entries
# (packed column by column, the diagonal on the log scale).
term_factors <- function(prob, par) {
  k <- 0L
  lapply(prob$terms, function(tm) {
    Tm <- matrix(0, tm$q, tm$q)
    n <- nrow(tm$free)
    v <- par[k + seq_len(n)]
    k <<- k + n
    diag_entry <- tm$free[, "row"] == tm$free[, "col"]
    Tm[tm$free] <- ifelse(diag_entry, exp(v), v)
    Tm
  })
}

crossed_npar <- function(prob) sum(vapply(prob$terms, function(tm) nrow(tm$free), 1L))

# A's entries at the factors Ts: row t of Z_j T_j, term after term.
fill_A <- function(prob, Ts) {
  Y <- do.call(cbind, lapply(seq_along(Ts), function(j) prob$terms[[j]]$Z %*% Ts[[j]]))
  A <- prob$A
  A@x <- as.double(t(Y))
  A
}

family_terms_at <- function(prob, eta, extras) {
  .Call("velmoran_family_terms", prob$fam$name, eta, prob$y,
        if (prob$fam$trials) prob$trials, as.double(extras), PACKAGE = "velmoran")
}

# The factor of H = A W A^T + I. Where a family's log density is not
# concave in eta at some rows (w < 0, as for nbinom1's counts far above
# their mean), A W A^T has no factor A W^(1/2) and is formed as it is;
# CHOLMOD then refuses an H that is not positive definite.
refactor <- function(L, A, w) {
  if (all(w >= 0)) return(Matrix::update(L, A %*% Matrix::Diagonal(x = sqrt(w)), mult = 1))
  AWA <- Matrix::forceSymmetric(Matrix::tcrossprod(A %*% Matrix::Diagonal(x = w), A), "U")
  # CHOLMOD only warns and leaves a partial factor: no value is taken from it
  withCallingHandlers(Matrix::update(L, methods::as(AWA, "CsparseMatrix"), mult = 1),
                      warning = function(w) stop("the curvature is not positive definite"))
}

# The joint mode by Newton's method from the last call's mode, and what the
# value and the gradient read there.
crossed_mode <- function(prob, beta, Ts, extras, tol = 1e-10, max_iter = 100L) {
  A <- fill_A(prob, Ts)
  fixed <- drop(prob$X %*% beta) + prob$offset
  value <- function(u) {
    eta <- fixed + Matrix::crossprod(A, u)[, 1L]
    ft <- family_terms_at(prob, eta, extras)
    list(l = sum(ft$d) - sum(u^2) / 2, ft = ft, eta = eta)
  }
  u <- prob$env$u
  cur <- value(u)
  if (!is.finite(cur$l)) {
    u[] <- 0
    cur <- value(u)
  }
  L <- prob$L
  for (it in seq_len(max_iter)) {
    g <- (A %*% cur$ft$r)[, 1L] - u
    L <- refactor(L, A, cur$ft$w)
    step <- Matrix::solve(L, g, system = "A")[, 1L]
    # Newton decrement: the gain the step promises. The log density is
    # concave for these families, so the full step is taken near the mode;
    # away from it the step is halved until the density rises.
    gain <- sum(g * step)
    s <- 1
    repeat {
      nxt <- value(u + s * step)
      if (is.finite(nxt$l) && nxt$l >= cur$l - 1e-12 * abs(cur$l)) break
      s <- s / 2
      if (s < 1e-10) break
    }
    if (s < 1e-10) break
    u <- u + s * step
    cur <- nxt
    if (gain < tol) break
  }
  L <- refactor(L, A, cur$ft$w)
  prob$env$u <- u
  list(u = u, A = A, L = L, cur = cur, iterations = it)
}

# log det H from the factor's diagonal: what determinant() of a factor
# means has changed between versions of Matrix (det L or det H).
factor_logdet <- function(L) 2 * sum(log(Matrix::diag(methods::as(L, "CsparseMatrix"))))

# The Laplace log-likelihood (the family's constant included) at beta, the
# terms' factor entries `par` (see term_factors()) and the family's extra
# parameters on the library's scale; the mode of the previous call is the
# start of the next.
crossed_loglik <- function(prob, beta, par, extras = numeric(0), gradient = FALSE) {
  Ts <- term_factors(prob, par)
  m <- crossed_mode(prob, beta, Ts, extras)
  out <- list(loglik = m$cur$l - factor_logdet(m$L) / 2 + prob$const, u = m$u,
              iterations = m$iterations)
  if (gradient) out$gradient <- crossed_gradient(prob, m, Ts, extras)
  out
}

# The exact gradient of the Laplace log-likelihood in (beta, par, extras).
#
# With S = H^{-1} at the mode, for a parameter theta (the mode moving with
# it by du = S dg, dg = dA r - A (w * deta) the change of the score at a
# fixed u):
#   d logL = r^T deta - (1/2) tr(S dH),
#   tr(S dH) = 2 tr(S A W dA^T) + v^T deta + zeta^T dg,
# where c_t = a_t^T S a_t, v = w3 * c (w3 = dw/deta; the curvature moves
# with eta) and zeta = S A v (one solve carries the mode's response for
# every parameter at once). S enters only through S a_t on the pattern of
# a_t, which the sparse inverse subset of the factor holds: no dense
# inverse is formed.
crossed_gradient <- function(prob, m, Ts, extras) {
  A <- m$A
  L <- m$L
  ft <- m$cur$ft
  u <- m$u
  Lc <- methods::as(L, "CsparseMatrix")
  G <- .Call("velmoran_sparse_inverse_products", Lc@p, Lc@i, Lc@x, L@perm, A@p, A@i, A@x,
             PACKAGE = "velmoran")
  qs <- length(A@x) %/% ncol(A)
  # G as the qs x N matrix of the columns' entries, in place (no copy)
  dim(G) <- c(qs, ncol(A))
  cc <- colSums(A@x * G)
  v <- ft$w3 * cc
  zeta <- Matrix::solve(L, (A %*% v)[, 1L], system = "A")[, 1L]
  Atz <- Matrix::crossprod(A, zeta)[, 1L]
  # d logL / d eta_t at a fixed mode, shared by every parameter that moves eta
  h <- ft$r - v / 2 + ft$w * Atz / 2
  rm(v)
  g_beta <- drop(crossprod(prob$X, h))

  # Each term's entries: for row t of level k, deta = z_t dT u_k, and the
  # pieces of tr(S dH) are sums over rows of z_t[a] times a level's vector
  # at b, gathered as q x q matrices.
  col0 <- 0L
  g_par <- unlist(lapply(seq_along(prob$terms), function(j) {
    tm <- prob$terms[[j]]
    k <- tm$group
    lev <- function(x) matrix(x[prob$at[j] + seq_len(tm$K * tm$q)], tm$K, tm$q,
                              byrow = TRUE)[k, , drop = FALSE]
    U <- lev(u)
    Zeta <- lev(zeta)
    Gj <- t(G[col0 + seq_len(tm$q), , drop = FALSE])
    col0 <<- col0 + tm$q
    Z <- tm$Z
    dT <- crossprod(Z, h * U) - crossprod(Z, ft$w * Gj) - crossprod(Z, ft$r * Zeta) / 2
    # chain rule to the log of each diagonal entry
    d <- unname(dT[tm$free])
    diag_entry <- tm$free[, "row"] == tm$free[, "col"]
    ifelse(diag_entry, d * Ts[[j]][tm$free], d)
  }))

  # The family's own parameters move d, r and w at a fixed eta; their
  # partials come from central differences of those per-row terms (no
  # mode is solved again), accurate to about 1e-10.
  g_extra <- vapply(seq_along(extras), function(e) {
    h <- 1e-5 * max(1, abs(extras[e]))
    up <- extras
    dn <- extras
    up[e] <- up[e] + h
    dn[e] <- dn[e] - h
    fu <- family_terms_at(prob, m$cur$eta, up)
    fd <- family_terms_at(prob, m$cur$eta, dn)
    d_d <- (fu$d - fd$d) / (2 * h)
    d_r <- (fu$r - fd$r) / (2 * h)
    d_w <- (fu$w - fd$w) / (2 * h)
    sum(d_d) - (sum(cc * d_w) + sum(Atz * d_r)) / 2
  }, 0)
  c(g_beta, g_par, g_extra)
}

# The conditional modes and covariances of the effects b = T u of each
# term: modes K x q and the covariances T S_kk T^T (q x q x K) of each
# level's block of S, read from the sparse inverse subset: a column per
# effect of a level, its pattern the level's block and its one entry 1.
crossed_effects <- function(prob, m, Ts) {
  L <- m$L
  Lc <- methods::as(L, "CsparseMatrix")
  blocks <- lapply(seq_along(prob$terms), function(j) {
    tm <- prob$terms[[j]]
    q <- tm$q
    first <- prob$at[j] + (seq_len(tm$K) - 1L) * q
    list(i = rep(first, each = q * q) + rep(seq_len(q) - 1L, tm$K * q),
         x = rep(as.double(diag(q)), tm$K))
  })
  rows <- unlist(lapply(blocks, `[[`, "i"))
  per_column <- unlist(lapply(prob$terms, function(tm) rep(tm$q, tm$K * tm$q)))
  E <- csc_matrix(rows, c(0L, cumsum(per_column)), unlist(lapply(blocks, `[[`, "x")),
                  c(nrow(prob$A), length(per_column)))
  S <- .Call("velmoran_sparse_inverse_products", Lc@p, Lc@i, Lc@x, L@perm, E@p, E@i, E@x,
             PACKAGE = "velmoran")
  used <- 0L
  lapply(seq_along(prob$terms), function(j) {
    tm <- prob$terms[[j]]
    idx <- prob$at[j] + seq_len(tm$K * tm$q)
    B <- matrix(m$u[idx], tm$K, tm$q, byrow = TRUE) %*% t(Ts[[j]])
    n <- tm$K * tm$q * tm$q
    V <- array(S[used + seq_len(n)], c(tm$q, tm$q, tm$K))
    used <<- used + n
    for (k in seq_len(tm$K)) V[, , k] <- Ts[[j]] %*% V[, , k] %*% t(Ts[[j]])
    list(modes = B, condvar = V)
  })
}
