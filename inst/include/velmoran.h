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

/* ---- Adaptive Gauss-Hermite quadrature (agq_*) --------------------------------
 * One call returns the log-likelihood and its gradient in every parameter at
 * one parameter vector, and on request per-cluster results.  Per cluster the
 * rule finds the mode of the joint log density of the standardized effects z
 * (b = sigma z, or b = R z with R lower triangular) by safeguarded Newton
 * steps, and places the caller's nodes at the mode plus the Cholesky factor
 * of the inverse curvature times the node (the product rule over M^2 node
 * pairs for two effects).  M = 1 with node 0 and weight 1 is the Laplace
 * approximation.  Results are bit-identical at any thread count.
 *
 * Arrays and counts are passed by address as above; arrays marked optional
 * may be NULL.
 *   par      parameter vector (layout per model below; npar entries).
 *   p        number of fixed effects; X is N x p, column-major.
 *   Z        effect covariates.  One effect: NULL for a random intercept, or
 *            a column of N values for a single effect on that covariate.
 *            Two effects: required, N x 2 column-major; the linear predictor
 *            is eta_t + Z[t,1] b1 + Z[t,2] b2.
 *   y        responses (successes or counts), N values; trials: N values.
 *   offset   optional, N values added to the linear predictor (counts).
 *   N, csize, K  observations stored cluster by cluster, csize[i] rows each.
 *   nodes, weights  M Gauss-Hermite nodes and weights for the STANDARD
 *            NORMAL density (weights sum to 1: E f(z) ~ sum_k w_k f(z_k)).
 *   M        number of nodes, at least 1.
 *   control  optional, 2 values: the Newton tolerance on the step, measured
 *            in posterior standard deviations of z (sqrt(s^T H s) for step
 *            s and curvature H; default 1e-10), and the iteration cap per
 *            cluster (default 50).
 *   modes    optional in/out, K x d column-major: the standardized modes z
 *            at which Newton starts (NaN: start at 0); overwritten with the
 *            converged modes.  The result does not depend on the start
 *            beyond the tolerance.
 *   loglik   optional out, 1 value: the sum over clusters of log L_i, summed
 *            from 0.0 in cluster order.
 *   grad     optional out, npar values: grad[j] is the sum from 0.0 in
 *            cluster order of cluster_score[i, j], the exact derivative of
 *            loglik in par[j] at the given nodes: the expectation over the
 *            adapted nodes of the complete-data score plus the terms from
 *            the mode and the curvature moving with par.
 *   cluster_loglik  optional out, K values: log L_i.
 *   cluster_score   optional out, K x npar column-major.
 *   cluster_re      optional out, K x (d + d(d+1)/2) column-major: the mode
 *            of b (d columns), then its conditional covariance R H^-1 R^T at
 *            the mode: var for one effect; v11, v21, v22 for two.
 *   info     optional out, 2 values: total Newton iterations over all
 *            clusters, and the number of clusters where Newton hit the cap
 *            or fell back to the prior curvature.
 * The log-likelihoods leave out the same constants as the routines above.
 * Negative counts, cluster sizes not adding up to N, M < 1, a bad control
 * value or a missing required array raise an R error and write nothing.
 *
 * Parameter vectors:
 *   agq_*1:  (beta_0 .. beta_{p-1}, sigma)              npar = p + 1
 *   agq_nb1: (beta, sigma, log theta)                    npar = p + 2
 *   agq_*2:  (beta, R11, R21, R22)                       npar = p + 3
 *   agq_nb2: (beta, R11, R21, R22, log theta)            npar = p + 4
 * Binomial: logit or probit link (the probit without a probability clip).
 * Counts: mu = exp(offset + X beta + Z b); negative binomial size theta =
 * exp(log theta), variance mu + mu^2 / theta.
 */
void agq_logit1(const double *par, const int *p, const double *X,
                const double *Z, const int *y, const int *trials,
                const int *N, const int *csize, const int *K,
                const double *nodes, const double *weights, const int *M,
                const double *control, double *modes, double *loglik,
                double *grad, double *cluster_loglik, double *cluster_score,
                double *cluster_re, double *info);
void agq_probit1(const double *par, const int *p, const double *X,
                 const double *Z, const int *y, const int *trials,
                 const int *N, const int *csize, const int *K,
                 const double *nodes, const double *weights, const int *M,
                 const double *control, double *modes, double *loglik,
                 double *grad, double *cluster_loglik, double *cluster_score,
                 double *cluster_re, double *info);
void agq_logit2(const double *par, const int *p, const double *X,
                const double *Z, const int *y, const int *trials,
                const int *N, const int *csize, const int *K,
                const double *nodes, const double *weights, const int *M,
                const double *control, double *modes, double *loglik,
                double *grad, double *cluster_loglik, double *cluster_score,
                double *cluster_re, double *info);
void agq_probit2(const double *par, const int *p, const double *X,
                 const double *Z, const int *y, const int *trials,
                 const int *N, const int *csize, const int *K,
                 const double *nodes, const double *weights, const int *M,
                 const double *control, double *modes, double *loglik,
                 double *grad, double *cluster_loglik, double *cluster_score,
                 double *cluster_re, double *info);
void agq_pois1(const double *par, const int *p, const double *X,
               const double *Z, const int *y, const int *N,
               const int *csize, const int *K, const double *offset,
               const double *nodes, const double *weights, const int *M,
               const double *control, double *modes, double *loglik,
               double *grad, double *cluster_loglik, double *cluster_score,
               double *cluster_re, double *info);
void agq_nb1(const double *par, const int *p, const double *X,
             const double *Z, const int *y, const int *N, const int *csize,
             const int *K, const double *offset, const double *nodes,
             const double *weights, const int *M, const double *control,
             double *modes, double *loglik, double *grad,
             double *cluster_loglik, double *cluster_score,
             double *cluster_re, double *info);
void agq_pois2(const double *par, const int *p, const double *X,
               const double *Z, const int *y, const int *N,
               const int *csize, const int *K, const double *offset,
               const double *nodes, const double *weights, const int *M,
               const double *control, double *modes, double *loglik,
               double *grad, double *cluster_loglik, double *cluster_score,
               double *cluster_re, double *info);
void agq_nb2(const double *par, const int *p, const double *X,
             const double *Z, const int *y, const int *N, const int *csize,
             const int *K, const double *offset, const double *nodes,
             const double *weights, const int *M, const double *control,
             double *modes, double *loglik, double *grad,
             double *cluster_loglik, double *cluster_score,
             double *cluster_re, double *info);

/* ---- Adaptive two-part model: occurrence (logit) and normal amount ----------
 * Arguments as for the agq_* routines above, with these differences.
 *   par      (beta1 [p1], beta2 [p2], R11, R21, R22, sigma_e), npar =
 *            p1 + p2 + 4.  (b, g) = R z, z ~ N(0, I); logit P(ybin_t = 1) =
 *            X1_t beta1 + b; where ybin_t = 1 the amount ycont_t ~
 *            N(X2_t beta2 + g, sigma_e^2).  Defined for any R11, R21, R22
 *            (zero included) and sigma_e != 0.
 *   X1, X2   N x p1 and N x p2 designs, column-major; no offset.
 *   ybin     N indicators, 0 or 1; ycont: N amounts, read where ybin_t = 1.
 *   modes    optional in/out, K values: the standardized occurrence modes z1
 *            (b = R11 z1).  The amount effect is integrated in closed form
 *            given z1, so only z1 takes Newton steps and nodes.
 *   loglik   sum over clusters of log L_i + (m_i / 2) log(2 pi), m_i the
 *            cluster's occurrences: the constant of each amount's normal
 *            density is left out, as in lik_tp_GH1.
 *   cluster_re  optional out, K x 5 column-major: the joint conditional mode
 *            of (b, g), then its covariance v11, v21, v22 at the mode.
 */
void agq_tp1(const double *par, const double *X1, const int *p1,
             const double *X2, const int *p2, const int *ybin,
             const double *ycont, const int *N, const int *csize,
             const int *K, const double *nodes, const double *weights,
             const int *M, const double *control, double *modes,
             double *loglik, double *grad, double *cluster_loglik,
             double *cluster_score, double *cluster_re, double *info);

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
