# The q x q covariance of the effects of one grouping factor.
#
# The library takes the covariance as its lower-triangular factor F
# (Sigma = F F^T), packed column by column: F11, F21, .., Fq1, F22, .., Fqq.
# R's lower.tri() runs through a matrix in exactly that order. F is unique
# once its diagonal is positive, so the optimiser works on the log of the
# diagonal and the off-diagonal entries as they are (a log-Cholesky scale,
# unconstrained); uncorrelated effects hold the off-diagonal entries at 0.
# The user reads the standard deviations and the correlations, in the same
# packed order: sd_1, cor_21, .., cor_q1, sd_2, cor_32, ..

# The most effects of one grouping factor: the library's integration
# rules and dense q x q algebra go this far.
max_effects <- 6L

n_packed <- function(q) (q * (q + 1L)) %/% 2L

# Row and column of each packed entry.
packed_rc <- function(q) {
  m <- matrix(0L, q, q)
  lt <- lower.tri(m, diag = TRUE)
  cbind(row = row(m)[lt], col = col(m)[lt])
}

factor_unpack <- function(v, q) {
  F <- matrix(0, q, q)
  F[lower.tri(F, diag = TRUE)] <- v
  F
}

factor_pack <- function(F) F[lower.tri(F, diag = TRUE)]

# Names of the packed entries on the optimiser's scale: log_sd for a single
# effect, log_Rjj and Rij otherwise (log_R11, R21, log_R22 for two).
factor_theta_names <- function(q) {
  if (q == 1L) return("log_sd")
  rc <- packed_rc(q)
  ifelse(rc[, "row"] == rc[, "col"], paste0("log_R", rc[, "row"], rc[, "col"]),
         paste0("R", rc[, "row"], rc[, "col"]))
}

# Names of packed covariance-like columns: v11, v21, .. (the conditional
# covariances of the modes); "var" for one effect.
packed_names <- function(q, prefix = "v") {
  if (q == 1L) return("var")
  rc <- packed_rc(q)
  paste0(prefix, rc[, "row"], rc[, "col"])
}

# Unconstrained start of the factor: sds of 0.5 on the scale of the
# linear predictor (so divided by each column's root mean square `zs`),
# no correlation; the off-diagonal entries are left out for uncorrelated
# effects.
factor_start <- function(zs, correlated) {
  q <- length(zs)
  zs[!is.finite(zs) | zs == 0] <- 1
  if (q == 1L) return(log(0.5 / zs))
  rc <- packed_rc(q)
  diag_entry <- rc[, "row"] == rc[, "col"]
  v <- numeric(nrow(rc))
  v[diag_entry] <- log(0.5 / zs)
  if (correlated) v else v[diag_entry]
}

# Standard deviations, correlation matrix and the correlations in packed
# order from a lower-triangular factor. An effect with sd 0 has
# correlations 0 (they are not defined; 0 keeps every later formula finite).
sd_corr_of_factor <- function(F) {
  S <- tcrossprod(F)
  sd <- sqrt(pmax(diag(S), 0))
  C <- S / outer(sd, sd)
  C[!is.finite(C)] <- 0
  C <- pmin(pmax(C, -1), 1)
  diag(C) <- 1
  list(sd = sd, corr = C)
}

# The lower-triangular Cholesky factor of the correlation matrix whose
# entries below the diagonal are tanh(z), z in packed order (column by
# column), or NULL when that matrix is not positive definite. The diagonal
# is formed as sech(z_i1)^2 - sum_{1<k<j} L_jk^2: 1 - tanh(z)^2 would lose
# the digits of a correlation near +-1 to cancellation, and for two effects
# the factor is then exactly (1, tanh z; 0, sech z).
corr_cholesky <- function(z, q) {
  L <- matrix(0, q, q)
  if (q == 1L) return(matrix(1, 1L, 1L))
  Z <- matrix(0, q, q)
  Z[lower.tri(Z)] <- z
  R <- tanh(Z)
  L[1L, 1L] <- 1
  for (j in 2:q) {
    L[j, 1L] <- R[j, 1L]
    if (j > 2L) for (i in 2:(j - 1L)) {
      s <- R[j, i] - sum(L[j, seq_len(i - 1L)] * L[i, seq_len(i - 1L)])
      L[j, i] <- s / L[i, i]
    }
    d <- 1 / cosh(Z[j, 1L])^2 - if (j > 2L) sum(L[j, 2:(j - 1L)]^2) else 0
    if (!is.finite(d) || d <= 0) return(NULL)
    L[j, j] <- sqrt(d)
  }
  L
}

# The factor F = diag(sd) L of the covariance with standard deviations sd
# and correlations tanh(z); NULL when the correlations do not form a
# positive definite matrix.
factor_of_sd_z <- function(sd, z) {
  L <- corr_cholesky(z, length(sd))
  if (is.null(L)) return(NULL)
  sd * L
}

# Derivatives of the packed factor in (log sd, z): a matrix with one row per
# packed entry of F and one column per entry of (log sd_1, z_21, .., z_q1,
# log sd_2, ..) in packed order (only the sds when `correlated` is FALSE).
# For log sd_i the derivative of F = D L is row i of F. For z_jk the
# derivative of the correlation matrix is sech(z_jk)^2 (E_jk + E_kj), and
# that of its Cholesky factor is L Phi(L^-1 dC L^-T), Phi taking the lower
# triangle with half the diagonal.
factor_jacobian <- function(sd, z, correlated) {
  q <- length(sd)
  L <- corr_cholesky(z, q)
  F <- sd * L
  rc <- packed_rc(q)
  np <- nrow(rc)
  lt <- lower.tri(F, diag = TRUE)
  J <- matrix(0, np, np)
  Li <- if (q > 1L && correlated) forwardsolve(L, diag(q)) else NULL
  Zm <- matrix(0, q, q)
  if (q > 1L) Zm[lower.tri(Zm)] <- z
  for (k in seq_len(np)) {
    i <- rc[k, "row"]
    j <- rc[k, "col"]
    dF <- matrix(0, q, q)
    if (i == j) {
      dF[i, ] <- F[i, ]
    } else if (correlated) {
      dC <- matrix(0, q, q)
      dC[i, j] <- dC[j, i] <- 1 / cosh(Zm[i, j])^2
      P <- Li %*% dC %*% t(Li)
      P[upper.tri(P)] <- 0
      diag(P) <- diag(P) / 2
      dF <- sd * (L %*% P)
    }
    J[, k] <- dF[lt]
  }
  if (correlated) J else J[, rc[, "row"] == rc[, "col"], drop = FALSE]
}

# Is the covariance singular? The effects whose row of the factor makes the
# covariance (nearly) rank deficient, judged on the parameters themselves:
# an sd whose contribution to the linear predictor (sd times `scale`, the
# root mean square of its column) is below 1e-4, or an effect that is
# (nearly) a linear combination of the effects before it, its multiple
# correlation with them, sqrt(sum_{k<i} F_ik^2) / sd_i, within 1e-6 of 1
# (an eigenvalue of the correlation matrix at 0; for two effects exactly a
# correlation within 1e-6 of +-1). Returns the positions of the diagonal
# entries F_ii that are then flat in the likelihood.
singular_effects <- function(F, scale) {
  q <- nrow(F)
  sd <- sqrt(rowSums(F^2))
  out <- which(sd * scale < 1e-4)
  if (q > 1L) for (i in 2:q) {
    if (i %in% out || sd[i] == 0) next
    m <- sqrt(sum(F[i, seq_len(i - 1L)]^2)) / sd[i]
    if (m > 1 - 1e-6) out <- c(out, i)
  }
  sort(unique(out))
}

# The random-effect standard deviations, correlations and family
# parameters from the library's par, in lme4's terms: sd (named by the
# effects), corr (the correlations below the diagonal in packed order,
# corr_matrix[2, 1], corr_matrix[3, 1], ..; NULL for one effect or
# uncorrelated effects), corr_matrix, the factor F itself, size (negative binomial),
# sigma (two-part). The two-part model's (occurrence, amount) intercepts
# are its two effects.
varcorr_of <- function(fam, re_form, re_terms, par, p) {
  q <- length(re_terms)
  F <- factor_unpack(par[p + seq_len(n_packed(q))], q)
  sc <- sd_corr_of_factor(F)
  C <- sc$corr
  dimnames(C) <- list(re_terms, re_terms)
  corr <- if (q == 1L || re_form == "uncorrelated") NULL else C[lower.tri(C)]
  c(list(sd = stats::setNames(sc$sd, re_terms), corr = corr, corr_matrix = C, factor = F),
    extra_values(fam, par))
}

# The theta entries on the boundary of the parameter space (see
# singular_effects()): log sd, or log Rii of each effect whose sd vanishes
# or which is a linear combination of the effects before it. The family
# gives the scale of each effect (the two-part amount effect vanishes
# against the residual sd).
boundary_entries <- function(fam, dims, re_form, vc, zscale) {
  F <- vc$factor
  i <- singular_effects(F, as_family(fam)$effect_scale(vc, zscale))
  if (nrow(F) == 1L) return(if (length(i)) "log_sd" else character(0))
  if (length(i)) paste0("log_R", i, i) else character(0)
}
