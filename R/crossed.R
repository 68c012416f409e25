# The Laplace approximation over the random effects of several grouping
# factors jointly (crossed or partially crossed grouping, (1 | a) + (1 | b)).
#
# With effects b = Lambda u, u ~ N(0, I), and A = Lambda Z^T (one row per
# effect, one column per observation), the joint log density of y and u
# is l(u) = sum_t d_t(eta_t) - |u|^2 / 2, eta = X beta + offset + A^T u.
# Its curvature in u, H = A W A^T + I (W the family's w = -d2d/deta2), is
# sparse: one row per level of each factor, with an entry for each pair of
# levels that share an observation. The Laplace approximation is
#   log L = l(u*) - log det(H(u*)) / 2
# at the mode u*. H is factorised by CHOLMOD (through the Matrix package)
# with a fill-reducing ordering found once per problem; each Newton step
# refactorises numerically only. The family's terms come from the library
# (the same contract the adaptive core uses), so a family is written once.
#
# This engine is internal: vm_glmm() does not route crossed formulas to it
# yet, and its gradient in the parameters is left to the optimiser's
# differences.

# The problem: the family (a family object), the fixed design, responses,
# offset and the terms, each list(group = integer levels 1..K, z = the
# effect's column, 1 for an intercept).
crossed_problem <- function(fam, X, y, trials, offset, terms) {
  N <- nrow(X)
  sizes <- vapply(terms, function(tm) max(tm$group), 1L)
  at <- c(0L, cumsum(sizes))
  Zt <- Matrix::sparseMatrix(
    i = unlist(lapply(seq_along(terms), function(j) at[j] + terms[[j]]$group)),
    j = rep(seq_len(N), length(terms)),
    x = unlist(lapply(terms, function(tm) rep_len(as.double(tm$z), N))),
    dims = c(at[length(at)], N))
  # The symbolic analysis (the ordering and the pattern of the factor)
  # depends on the pattern of Zt alone: done once, refilled per step.
  L <- Matrix::Cholesky(Matrix::tcrossprod(Zt), perm = TRUE, LDL = FALSE, super = FALSE,
                        Imult = 1)
  env <- new.env(parent = emptyenv())
  env$u <- numeric(nrow(Zt))
  list(fam = fam, X = X, y = y, trials = trials, offset = offset, Zt = Zt, L = L,
       const = fam$constant(y, trials),
       term_of = rep(seq_along(terms), sizes), env = env)
}

family_terms_at <- function(prob, eta, extras) {
  .Call("velmoran_family_terms", prob$fam$name, eta, prob$y,
        if (prob$fam$trials) prob$trials, as.double(extras), PACKAGE = "velmoran")
}

# The Laplace log-likelihood (the family's constant included) at beta, the
# sds of the terms and the family's extra parameters on the library's
# scale; the mode of the previous call is the start of the next.
crossed_loglik <- function(prob, beta, sd, extras = numeric(0), tol = 1e-10, max_iter = 50L) {
  A <- Matrix::Diagonal(x = sd[prob$term_of]) %*% prob$Zt
  fixed <- drop(prob$X %*% beta) + prob$offset
  u <- prob$env$u
  value <- function(u) {
    eta <- fixed + Matrix::crossprod(A, u)[, 1L]
    ft <- family_terms_at(prob, eta, extras)
    list(l = sum(ft$d) - sum(u^2) / 2, ft = ft)
  }
  cur <- value(u)
  if (!is.finite(cur$l)) {
    u[] <- 0
    cur <- value(u)
  }
  L <- prob$L
  for (it in seq_len(max_iter)) {
    g <- Matrix::tcrossprod(A, t(cur$ft$r))[, 1L] - u
    L <- Matrix::update(L, A %*% Matrix::Diagonal(x = sqrt(cur$ft$w)), mult = 1)
    step <- Matrix::solve(L, g, system = "A")[, 1L]
    # Newton decrement: the gain the step promises; the step is halved
    # until the log density rises (it is concave for these families, so
    # the full step is taken near the mode).
    gain <- sum(g * step)
    s <- 1
    repeat {
      nxt <- value(u + s * step)
      if (is.finite(nxt$l) && nxt$l >= cur$l - 1e-12 * abs(cur$l)) break
      s <- s / 2
      if (s < 1e-10) break
    }
    u <- u + s * step
    cur <- nxt
    if (gain < tol) break
  }
  L <- Matrix::update(L, A %*% Matrix::Diagonal(x = sqrt(cur$ft$w)), mult = 1)
  prob$env$u <- u
  # From the factor's diagonal: what determinant() of a factor means has
  # changed between versions of Matrix (det L or det H).
  logdet <- 2 * sum(log(Matrix::diag(methods::as(L, "CsparseMatrix"))))
  list(loglik = cur$l - logdet / 2 + prob$const, u = u, b = sd[prob$term_of] * u, iterations = it)
}

# Maximum of the Laplace log-likelihood over (beta, log sd, extras), from
# beta0 and sd0: nlminb with its own differences.
crossed_fit <- function(prob, beta0, sd0, extras0 = numeric(0)) {
  p <- length(beta0)
  k <- length(sd0)
  f <- function(th) {
    r <- tryCatch(crossed_loglik(prob, th[seq_len(p)], exp(th[p + seq_len(k)]),
                                 th[p + k + seq_along(extras0)]),
                  error = function(e) NULL)
    if (is.null(r) || !is.finite(r$loglik)) Inf else -r$loglik
  }
  o <- stats::nlminb(c(beta0, log(sd0), extras0), f,
                     control = list(eval.max = 2000L, iter.max = 500L, rel.tol = 1e-12))
  list(beta = o$par[seq_len(p)], sd = exp(o$par[p + seq_len(k)]),
       extras = o$par[p + k + seq_along(extras0)], loglik = -o$objective,
       convergence = o$convergence, message = o$message)
}
