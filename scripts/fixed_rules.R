# The library's fixed-rule entry points called through .C, as any R host
# would: velmoran's marginal log-likelihoods and scores on real and
# simulated clustered data with both fixed rules at growing point counts
# (see doc/native-api.md). Run from the repository root after
# scripts/install.sh.

options(width = 160)
root <- normalizePath(".")
.libPaths(c(file.path(root, ".Rlib"), .libPaths()))
suppressPackageStartupMessages({
  library(velmoran)
  library(lme4)
  library(MASS)
})

# ---- Integration points ----------------------------------------------------

# Gauss-Legendre nodes and weights on (-1, 1) by Golub-Welsch: the nodes are
# the eigenvalues of the Jacobi matrix of the Legendre recurrence and the
# weights twice the squared first components of its eigenvectors.
gauss_legendre <- function(M) {
  if (M == 1) return(list(nodes = 0, weights = 2))
  k <- seq_len(M - 1)
  off <- k / sqrt(4 * k^2 - 1)
  J <- matrix(0, M, M)
  J[cbind(k, k + 1)] <- off
  J[cbind(k + 1, k)] <- off
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(nodes = e$values[o], weights = 2 * e$vectors[1, o]^2)
}

# Randomized lattice: M equally spaced points, shifted modulo 1 by a uniform
# offset of their own for every cluster (and coordinate). A generator g
# coprime to M spreads the second coordinate over the square.
lattice <- function(M, shift, g = 1) ((g * (seq_len(M) - 1) + 0.5) / M + shift) %% 1
qmc_1d <- function(K, M) {  # K x M: point k of cluster i at U[i + K k]
  U <- matrix(0, K, M)
  for (i in seq_len(K)) U[i, ] <- lattice(M, runif(1))
  as.double(U)
}
qmc_2d <- function(K, M) {  # M x 2K: first coordinates in column i, second in K + i
  g <- max(1, round(M * (sqrt(5) - 1) / 2))
  while (M > 1 && gcd(g, M) != 1) g <- g + 1
  U <- matrix(0, M, 2 * K)
  for (i in seq_len(K)) {
    U[, i] <- lattice(M, runif(1))
    U[, K + i] <- lattice(M, runif(1), g)
  }
  as.double(U)
}
gcd <- function(a, b) if (b == 0) a else gcd(b, a %% b)

point_counts <- c(5, 10, 25, 50)

# Independent check: the marginal log-likelihood of a one-effect model by
# adaptive quadrature (integrate) over each cluster's random intercept, with
# the log-density `logdens(rows, eta)` of R's distribution functions.
by_integrate <- function(eta, sigma, csize, logdens) {
  ends <- cumsum(csize)
  total <- 0
  for (i in seq_along(csize)) {
    rows <- seq_len(csize[i]) + ends[i] - csize[i]
    f <- function(z) vapply(z, function(zz) exp(sum(logdens(rows, eta[rows] + sigma * zz))), 0) *
      dnorm(z)
    total <- total + log(integrate(f, -Inf, Inf, rel.tol = 1e-12)$value)
  }
  total
}

# ---- Printing --------------------------------------------------------------

show_table <- function(title, rows) {
  cat("\n", title, "\n", sep = "")
  tab <- do.call(rbind, rows)
  print(format(tab, digits = 10), row.names = FALSE, right = TRUE)
}

row_of <- function(rule, M, loglik, score, score_names) {
  out <- data.frame(rule = rule, M = M, loglik = sprintf("%.8f", loglik))
  for (j in seq_along(score)) out[[score_names[j]]] <- sprintf("%.3e", score[j])
  out
}

# ---- Logistic: cbpp, incidence out of herd size ----------------------------

set.seed(20261222)
cbpp_sorted <- cbpp[order(cbpp$herd), ]
fit <- glmer(cbind(incidence, size - incidence) ~ period + (1 | herd), data = cbpp_sorted,
             family = binomial, nAGQ = 25)
X <- model.matrix(~ period, cbpp_sorted)
par <- c(unname(fixef(fit)), unname(getME(fit, "theta")))
y <- as.integer(cbpp_sorted$incidence)
n <- as.integer(cbpp_sorted$size)
csize <- as.integer(table(cbpp_sorted$herd))
K <- length(csize)
p <- ncol(X)
names_bin <- c(paste0("d/d", colnames(X)), "d/dsigma")

rows <- list()
for (M in point_counts) {
  gl <- gauss_legendre(M)
  lik <- .C("lik_GH1", par, p, X, y, n, nrow(X), csize, K, 0L, gl$nodes, gl$weights,
            as.integer(M), out = 0, PACKAGE = "velmoran")$out
  score <- .C("grad_tot_GH1", par, p, X, y, n, nrow(X), csize, K, 0L, gl$nodes, gl$weights,
              as.integer(M), out = numeric(p + 1), PACKAGE = "velmoran")$out
  rows[[length(rows) + 1]] <- row_of("GH", M, lik, score, names_bin)
}
for (M in point_counts) {
  U <- qmc_1d(K, M)
  lik <- .C("lik_QMC1", par, p, X, y, n, nrow(X), csize, K, 0L, U, as.integer(M), out = 0,
            PACKAGE = "velmoran")$out
  score <- .C("grad_tot_QMC1", par, p, X, y, n, nrow(X), csize, K, 0L, U, as.integer(M),
              out = numeric(p + 1), PACKAGE = "velmoran")$out
  rows[[length(rows) + 1]] <- row_of("QMC", M, lik, score, names_bin)
}
show_table(sprintf(paste("Logistic random intercept, lme4's cbpp (%d herds, %d observations),",
                         "at the glmer estimate (nAGQ = 25); log-likelihood without binomial",
                         "coefficients and total score"), K, nrow(X)), rows)
gl <- gauss_legendre(50)
lik50 <- .C("lik_GH1", par, p, X, y, n, nrow(X), csize, K, 0L, gl$nodes, gl$weights, 50L,
            out = 0, PACKAGE = "velmoran")$out
exact <- by_integrate(drop(X %*% par[seq_len(p)]), par[p + 1], csize,
                      function(t, e) dbinom(y[t], n[t], plogis(e), log = TRUE))
cat(sprintf(paste("GH at M = 50 with the binomial coefficients added back: %.6f;",
                  "integrate() per herd: %.6f\n"), lik50 + sum(lchoose(n, y)), exact))

# ---- Counts: MASS's epil, seizures per two-week period by subject ----------

epil_sorted <- epil[order(epil$subject, epil$period), ]
Xc <- model.matrix(~ lbase * trt + lage + V4, epil_sorted)
yc <- epil_sorted$y
csize_c <- as.integer(table(epil_sorted$subject))
Kc <- length(csize_c)
pc <- ncol(Xc)
offset <- numeric(nrow(Xc))  # equal period lengths: no offset needed
fit_p <- glmer(y ~ lbase * trt + lage + V4 + (1 | subject), data = epil_sorted,
               family = poisson, nAGQ = 25)
par_p <- c(unname(fixef(fit_p)), unname(getME(fit_p, "theta")))
# Negative binomial at the Poisson estimate with theta = 10, a moderate
# overdispersion for seizure counts.
par_nb <- c(par_p, log(10))

# The per-cluster integrals of these counts lie far outside the double range
# (the factorials are left out), so the table shows log-likelihoods only: as
# returned, and with sum(lgamma(y + 1)) added back.
count_rows <- function(family, par_f) {
  rows <- list()
  for (rule in c("GH", "QMC")) {
    for (M in point_counts) {
      pts <- if (rule == "GH") gauss_legendre(M) else list(U = qmc_1d(Kc, M))
      tail_args <- if (rule == "GH") list(pts$nodes, pts$weights) else list(pts$U)
      head <- list(par_f, pc, Xc, yc, nrow(Xc), csize_c, Kc, 0L, offset)
      lik <- do.call(.C, c(paste0("lik_", family, "_", rule, "1"), head, tail_args,
                           list(as.integer(M), out = 0, PACKAGE = "velmoran")))$out
      rows[[length(rows) + 1]] <- data.frame(rule = rule, M = M,
                                             loglik = sprintf("%.8f", lik),
                                             with_factorials = sprintf("%.8f", lik - sum(lfactorial(yc))))
    }
  }
  rows
}
exact <- by_integrate(drop(Xc %*% par_p[seq_len(pc)]), par_p[pc + 1], csize_c,
                      function(t, e) dpois(yc[t], exp(e), log = TRUE))
show_table(sprintf(paste("Poisson random intercept, MASS's epil (%d subjects, %d counts),",
                         "at the glmer estimate (nAGQ = 25); log-likelihood without",
                         "lgamma(y + 1), and with it (integrate() per subject: %.6f)"),
                   Kc, nrow(Xc), exact), count_rows("pois", par_p))
show_table("Negative binomial, same data and beta, theta = 10", count_rows("nb", par_nb))

# ---- Two effects: simulated random intercept and slope ---------------------

K2 <- 60L
csize2 <- rep(8L, K2)
N2 <- sum(csize2)
time <- rep(seq(-1, 1, length.out = 8), K2)
X2 <- cbind(1, time, rnorm(N2))
Z2 <- cbind(1, time)
beta2 <- c(-0.5, 0.8, 0.4)
R2 <- c(0.9, -0.3, 0.5)  # R11, R21, R22: sd 0.9 and about 0.58, correlation about -0.51
Rm <- matrix(c(R2[1], R2[2], 0, R2[3]), 2, 2)
b2 <- t(Rm %*% matrix(rnorm(2 * K2), 2, K2))[rep(seq_len(K2), csize2), ]
trials2 <- rep(5L, N2)
y2 <- rbinom(N2, trials2, plogis(drop(X2 %*% beta2) + rowSums(Z2 * b2)))
par2 <- c(beta2, R2)
rows <- list()
for (M in c(5, 10, 20)) {
  gl <- gauss_legendre(M)
  lik <- .C("lik_GH2", par2, 3L, 3L, X2, Z2, y2, trials2, N2, csize2, K2, 0L, gl$nodes,
            gl$weights, as.integer(M), out = 0, PACKAGE = "velmoran")$out
  G <- matrix(.C("grad_GH2", par2, 3L, 3L, X2, Z2, y2, trials2, N2, csize2, K2, 0L, gl$nodes,
                 gl$weights, as.integer(M), out = numeric(K2 * 4), PACKAGE = "velmoran")$out,
              K2, 4)
  rows[[length(rows) + 1]] <- row_of("GH2", M^2, lik, colSums(G[, 1:3] / G[, 4]),
                                     c("d/dint", "d/dtime", "d/dx"))
}
for (M in c(25, 100, 400, 1600)) {
  U <- qmc_2d(K2, M)
  lik <- .C("lik_QMC2", par2, 3L, 3L, X2, Z2, y2, trials2, N2, csize2, K2, 0L, U,
            as.integer(M), out = 0, PACKAGE = "velmoran")$out
  G <- matrix(.C("grad_QMC2", par2, 3L, 3L, X2, Z2, y2, trials2, N2, csize2, K2, 0L, U,
                 as.integer(M), out = numeric(K2 * 4), PACKAGE = "velmoran")$out, K2, 4)
  rows[[length(rows) + 1]] <- row_of("QMC2", M, lik, colSums(G[, 1:3] / G[, 4]),
                                     c("d/dint", "d/dtime", "d/dx"))
}
show_table(paste("Two-effect logistic model (random intercept and slope in time), simulated:",
                 "60 clusters of 8, 5 trials each, at the true parameters; M is the number of",
                 "points or node pairs per cluster"), rows)

# ---- Two-part: simulated semicontinuous data -------------------------------

K3 <- 80L
csize3 <- as.integer(sample(3:10, K3, replace = TRUE))
N3 <- sum(csize3)
x3 <- rnorm(N3)
X31 <- cbind(1, x3)
X32 <- cbind(1, x3)
beta31 <- c(0.3, 0.7)
beta32 <- c(1.5, -0.4)
R3 <- c(0.8, 0.3, 0.4)  # occurrence sd 0.8; amount effect correlated with it
sigma_e <- 0.6
Rm3 <- matrix(c(R3[1], R3[2], 0, R3[3]), 2, 2)
b3 <- t(Rm3 %*% matrix(rnorm(2 * K3), 2, K3))[rep(seq_len(K3), csize3), ]
ybin <- rbinom(N3, 1, plogis(drop(X31 %*% beta31) + b3[, 1]))
# Amount on the log scale: log(amount) is normal given the amount effect.
ycont <- ifelse(ybin == 1, drop(X32 %*% beta32) + b3[, 2] + rnorm(N3, sd = sigma_e), 0)
par3 <- c(beta31, beta32, R3, sigma_e)
rows <- list()
for (M in point_counts) {
  gl <- gauss_legendre(M)
  lik <- .C("lik_tp_GH1", par3, length(par3), 3L, X31, 2L, X32, 2L, ybin, ycont, N3, csize3,
            K3, 0L, gl$nodes, gl$weights, as.integer(M), out = 0, PACKAGE = "velmoran")$out
  S <- matrix(.C("grad_tp_GH1", par3, length(par3), 3L, X31, 2L, X32, 2L, ybin, ycont, N3,
                 csize3, K3, 0L, gl$nodes, gl$weights, as.integer(M), out = numeric(K3 * 4),
                 PACKAGE = "velmoran")$out, K3, 4)
  rows[[length(rows) + 1]] <- row_of("GH", M, lik, colSums(S),
                                     c("d/docc_int", "d/docc_x", "d/damt_int", "d/damt_x"))
}
show_table(sprintf(paste("Two-part model, simulated (%d clusters, %d observations, %d",
                         "occurrences), at the true parameters; log-likelihood without",
                         "log(2 pi)/2 per amount, and scores"), K3, N3, sum(ybin)), rows)
