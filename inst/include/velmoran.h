/*
 * velmoran: marginal likelihoods and gradients of random-effects models for
 * clustered data, integrated cluster by cluster with caller-supplied points.
 *
 * Calling convention of the entry points (lik_*, grad_*): every argument is
 * the address of an array; a count is an int array of length 1.  Designs are
 * column-major with leading dimension N; observations are stored cluster by
 * cluster, cluster i owning csize[i] consecutive rows.  `reserved` is never
 * read.  Inputs are left unchanged; results go to `out`:
 *
 *   lik_*        out[0] = sum over clusters of log L_i (set, not added to);
 *   grad_*       K x (p + 1) matrix, leading dimension K: column j < p holds
 *                dL_i/dbeta_j, column p the cluster integral L_i (overwritten);
 *   grad_tot_*   p + 1 vector: the score in beta and sigma is ADDED to out;
 *   grad_tp_GH1  K x (p1 + p2) matrix of per-cluster scores (overwritten).
 *
 * Log-likelihoods leave out the terms free of par: binomial coefficients,
 * lgamma(y + 1) for counts, log(2 pi) / 2 per amount in the two-part model.
 *
 * Integration rules: QMC points U in (0, 1) (one-effect layout K x M,
 * U[i + K k]; two-effect layout M x 2K, U[k + M i] and U[k + M (K + i)]);
 * GH nodes in (-1, 1) with weights summing to 2, mapped to normal scores by
 * qnorm((x + 1) / 2).
 *
 * Sizes that disagree (negative counts, cluster sizes not adding up to N,
 * q other than 3 in the two-effect and two-part models) raise an R error and
 * write nothing.
 */
#ifndef VELMORAN_H
#define VELMORAN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Probability clip of the probit family, read at every use; 2.22e-15 at load. */
extern double eps;

/* ---- Logistic binomial, one random intercept --------------------------------
 * par = (beta_0 .. beta_{p-1}, sigma); y successes out of trials.
 */
void lik_QMC1(const double *par, const int *p, const double *X, const int *y,
              const int *trials, const int *N, const int *csize, const int *K,
              const void *reserved, const double *U, const int *M,
              double *out);
void lik_GH1(const double *par, const int *p, const double *X, const int *y,
             const int *trials, const int *N, const int *csize, const int *K,
             const void *reserved, const double *nodes, const double *weights,
             const int *M, double *out);
void grad_QMC1(const double *par, const int *p, const double *X, const int *y,
               const int *trials, const int *N, const int *csize,
               const int *K, const void *reserved, const double *U,
               const int *M, double *out);
void grad_GH1(const double *par, const int *p, const double *X, const int *y,
              const int *trials, const int *N, const int *csize, const int *K,
              const void *reserved, const double *nodes,
              const double *weights, const int *M, double *out);
void grad_tot_QMC1(const double *par, const int *p, const double *X,
                   const int *y, const int *trials, const int *N,
                   const int *csize, const int *K, const void *reserved,
                   const double *U, const int *M, double *out);
void grad_tot_GH1(const double *par, const int *p, const double *X,
                  const int *y, const int *trials, const int *N,
                  const int *csize, const int *K, const void *reserved,
                  const double *nodes, const double *weights, const int *M,
                  double *out);

/* ---- Probit binomial, one random intercept (GH only) ------------------------
 * As the logistic routines, with pi = Phi(eta) clipped into [eps, 1 - eps].
 */
void lik_GH1_probit(const double *par, const int *p, const double *X,
                    const int *y, const int *trials, const int *N,
                    const int *csize, const int *K, const void *reserved,
                    const double *nodes, const double *weights, const int *M,
                    double *out);
void grad_GH1_probit(const double *par, const int *p, const double *X,
                     const int *y, const int *trials, const int *N,
                     const int *csize, const int *K, const void *reserved,
                     const double *nodes, const double *weights,
                     const int *M, double *out);
void grad_tot_GH1_probit(const double *par, const int *p, const double *X,
                         const int *y, const int *trials, const int *N,
                         const int *csize, const int *K,
                         const void *reserved, const double *nodes,
                         const double *weights, const int *M, double *out);

/* ---- Poisson counts with offset, one random intercept -----------------------
 * par = (beta, sigma); mu = exp(offset + X beta + b).
 */
void lik_pois_QMC1(const double *par, const int *p, const double *X,
                   const int *y, const int *N, const int *csize, const int *K,
                   const void *reserved, const double *offset,
                   const double *U, const int *M, double *out);
void lik_pois_GH1(const double *par, const int *p, const double *X,
                  const int *y, const int *N, const int *csize, const int *K,
                  const void *reserved, const double *offset,
                  const double *nodes, const double *weights, const int *M,
                  double *out);
void grad_pois_QMC1(const double *par, const int *p, const double *X,
                    const int *y, const int *N, const int *csize,
                    const int *K, const void *reserved, const double *offset,
                    const double *U, const int *M, double *out);
void grad_pois_GH1(const double *par, const int *p, const double *X,
                   const int *y, const int *N, const int *csize, const int *K,
                   const void *reserved, const double *offset,
                   const double *nodes, const double *weights, const int *M,
                   double *out);

/* ---- Negative binomial counts with offset, one random intercept -------------
 * par = (beta, sigma, log theta); variance mu + mu^2 / theta.
 */
void lik_nb_QMC1(const double *par, const int *p, const double *X,
                 const int *y, const int *N, const int *csize, const int *K,
                 const void *reserved, const double *offset, const double *U,
                 const int *M, double *out);
void lik_nb_GH1(const double *par, const int *p, const double *X,
                const int *y, const int *N, const int *csize, const int *K,
                const void *reserved, const double *offset,
                const double *nodes, const double *weights, const int *M,
                double *out);
void grad_nb_QMC1(const double *par, const int *p, const double *X,
                  const int *y, const int *N, const int *csize, const int *K,
                  const void *reserved, const double *offset,
                  const double *U, const int *M, double *out);
void grad_nb_GH1(const double *par, const int *p, const double *X,
                 const int *y, const int *N, const int *csize, const int *K,
                 const void *reserved, const double *offset,
                 const double *nodes, const double *weights, const int *M,
                 double *out);

/* ---- Logistic binomial, two correlated random effects -----------------------
 * par = (beta, R11, R21, R22), q = 3; b = R z acts on the two columns of Z
 * (N x 2).  GH integrates over the M^2 node pairs.
 */
void lik_QMC2(const double *par, const int *p, const int *q, const double *X,
              const double *Z, const int *y, const int *trials, const int *N,
              const int *csize, const int *K, const void *reserved,
              const double *U, const int *M, double *out);
void lik_GH2(const double *par, const int *p, const int *q, const double *X,
             const double *Z, const int *y, const int *trials, const int *N,
             const int *csize, const int *K, const void *reserved,
             const double *nodes, const double *weights, const int *M,
             double *out);
void grad_QMC2(const double *par, const int *p, const int *q, const double *X,
               const double *Z, const int *y, const int *trials, const int *N,
               const int *csize, const int *K, const void *reserved,
               const double *U, const int *M, double *out);
void grad_GH2(const double *par, const int *p, const int *q, const double *X,
              const double *Z, const int *y, const int *trials, const int *N,
              const int *csize, const int *K, const void *reserved,
              const double *nodes, const double *weights, const int *M,
              double *out);

/* ---- Two-part model: occurrence (logit) and normal amount -------------------
 * par = (beta1 [p1], beta2 [p2], R11, R21, R22, ..., sigma_e = par[plen-1]).
 */
void lik_tp_GH1(const double *par, const int *plen, const int *q,
                const double *X1, const int *p1, const double *X2,
                const int *p2, const int *ybin, const double *ycont,
                const int *N, const int *csize, const int *K,
                const void *reserved, const double *nodes,
                const double *weights, const int *M, double *out);
void grad_tp_GH1(const double *par, const int *plen, const int *q,
                 const double *X1, const int *p1, const double *X2,
                 const int *p2, const int *ybin, const double *ycont,
                 const int *N, const int *csize, const int *K,
                 const void *reserved, const double *nodes,
                 const double *weights, const int *M, double *out);

/* ---- Matrix helpers (sizes by value, column-major) --------------------------
 */
/* x[0 .. n-1] = 0. */
void iniz(double *x, int n);
/* C (nrA x ncB) = A (nrA x ncA) B (nrB x ncB); prints a message and leaves C
 * alone when ncA != nrB. */
void matprod(const double *A, const double *B, int nrA, int ncA, int nrB,
             int ncB, double *C);
/* At (nc x nr) = transpose of A (nr x nc). */
void trasp(const double *A, int nr, int nc, double *At);
/* Unpack q packed entries (column by column from the diagonal down) into the
 * lower triangle of the d x d factor R, d the largest with d(d+1)/2 <= q. */
void getRt(const double *v, int q, double *R);

#ifdef __cplusplus
}
#endif

#endif /* VELMORAN_H */
