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

/* ---- Adaptive Gauss-Hermite quadrature (agq_eval) ----------------------------
 * One family-generic entry point.  One call returns the log-likelihood and
 * its gradient in every parameter at one parameter vector, and on request
 * per-cluster results.  The random effects of a cluster are b = F z,
 * z ~ N(0, I_q), F lower triangular (q = 1: sigma).  Per cluster the rule
 * finds the mode of the joint log density of z by safeguarded Newton steps
 * and places the rule's points at the mode plus L x, L the lower-triangular
 * factor with L L^T = H^-1 (H the curvature at the mode).  M = 1 with node 0
 * and weight 1 is the Laplace approximation.  Results are bit-identical at
 * any thread count.
 *
 * Arrays and counts are passed by address; arrays marked optional, and those
 * the family does not read (which are left unread), may be NULL.
 *   family   the family's name, a C string (through .C: a character
 *            vector of length 1): "logit", "probit" (binomial successes y
 *            out of trials), "poisson", "negbin" (counts with offset; size
 *            theta = exp(log theta), variance mu + mu^2 / theta), "twopart"
 *            (below), and any family added to the library's registry since
 *            (the .Call families() lists them with what each reads).
 *   dims     q, the number of correlated effects, 1 to the family's maximum
 *            (6; the two-part model: 1).
 *   par      parameter vector: beta (p), the packed lower factor F column by
 *            column (q(q+1)/2 entries F11, F21, .., Fq1, F22, .., Fqq; q = 1:
 *            sigma), then the family's extra parameters (negbin: log theta).
 *   p        number of fixed effects; X is N x p, column-major.
 *   Z        effect covariates.  q = 1: NULL for a random intercept, or a
 *            column of N values for a single effect on that covariate.
 *            q >= 2: required, N x q column-major; the linear predictor is
 *            eta_t + sum_a Z[t,a] b_a.
 *   y        integer responses (successes or counts), N values, for the
 *            families with integer responses; ydouble: N double responses
 *            for those with double responses.  trials: N values (binomial).
 *   offset   optional, N values added to the linear predictor (families
 *            that take an offset).
 *   X2, p2   the two-part model's amount design; for a family with side
 *            values (the .Call families() field sides) their N x p2 design
 *            (the zero part of the zero-inflated and hurdle counts), or,
 *            where the family reads none (field side_design FALSE: the
 *            ordinal thresholds, p2 = J - 1), p2 alone and X2 may be NULL;
 *            else NULL.  The families whose zero part has a random
 *            intercept (field side_effect TRUE, the "_re" forms) take it as
 *            the last of the q effects, with a column of 0 in Z.
 *   N, csize, K  observations stored cluster by cluster, csize[i] rows each.
 *   nodes, weights, M, grid  the rule for the STANDARD NORMAL density
 *            (weights sum to 1: E f(z) ~ sum_k w_k f(z_k)).  grid = 0: M
 *            1-D nodes and weights, taken as the product rule over the q
 *            dimensions (M^q points); grid = 1: an explicit rule of M points
 *            in q dimensions, nodes M x q column-major, weights M values
 *            (which may be negative, as in a sparse grid; a cluster whose
 *            weighted sum is not positive counts in info[1]).
 *   control  optional, 2 values: the Newton tolerance on the step, measured
 *            in posterior standard deviations of z (sqrt(s^T H s) for step
 *            s and curvature H; default 1e-10), and the iteration cap per
 *            cluster (default 50).
 *   modes    optional in/out, K x q column-major: the standardized modes z
 *            at which Newton starts (NaN: start at 0); overwritten with the
 *            converged modes.  The result does not depend on the start
 *            beyond the tolerance.
 *   loglik   optional out, 1 value: the sum over clusters of log L_i, summed
 *            from 0.0 in cluster order.
 *   grad     optional out, npar values: grad[j] is the sum from 0.0 in
 *            cluster order of cluster_score[i, j], the exact derivative of
 *            loglik in par[j] at the given rule: the expectation over the
 *            adapted points of the complete-data score plus the terms from
 *            the mode and the curvature moving with par.
 *   cluster_loglik  optional out, K values: log L_i.
 *   cluster_score   optional out, K x npar column-major.
 *   cluster_re      optional out, K x (q + q(q+1)/2) column-major: the mode
 *            of b (q columns), then its conditional covariance F H^-1 F^T at
 *            the mode, packed lower column by column.
 *   info     optional out, 2 values: total Newton iterations over all
 *            clusters, and the number of clusters where Newton hit the cap
 *            or fell back to the prior curvature.
 * The log-likelihoods leave out the same constants as the routines above.
 * An unknown family, dims out of range, negative counts, cluster sizes not
 * adding up to N, M < 1, a bad control value or a missing required array
 * raise an R error and write nothing.
 *
 * Two-part model ("twopart", q = 1, a random intercept: Z is not read): par = (beta1 [p], beta2 [p2],
 * R11, R21, R22, sigma_e).  (b, g) = R z, z ~ N(0, I_2); logit P(y_t = 1) =
 * X_t beta1 + b; where y_t = 1 the amount ydouble_t ~ N(X2_t beta2 + g,
 * sigma_e^2).  Defined for any R11, R21, R22 (zero included) and
 * sigma_e != 0.  modes: the standardized occurrence modes z1 (the amount
 * effect is integrated in closed form given z1).  loglik leaves out
 * (m_i / 2) log(2 pi) per cluster, m_i its occurrences, as lik_tp_GH1.
 * cluster_re: K x 5, the joint conditional mode of (b, g), then its
 * covariance v11, v21, v22.
 */
void agq_eval(const char *const *family, const int *dims, const double *par,
              const int *p, const double *X, const double *Z, const int *y,
              const double *ydouble, const int *trials, const double *offset,
              const double *X2, const int *p2, const int *N, const int *csize,
              const int *K, const double *nodes, const double *weights,
              const int *M, const int *grid, const double *control,
              double *modes, double *loglik, double *grad,
              double *cluster_loglik, double *cluster_score,
              double *cluster_re, double *info);

/* The path of the vectorised per-observation terms: "scalar" (the reference
 * loop), "baseline", "avx2" or "avx512".  Chosen at load, the widest this
 * processor supports, unless the environment variable VELMORAN_SIMD names
 * another.  A non-NULL path switches to it (*status 0), or leaves the active
 * path where it is no path (*status 1) or needs instructions this processor
 * or build lacks (*status 2); NULL only reports it (*status 0).  Returns the
 * active path's name.  Not for use while an evaluation runs. */
const char *agq_simd(const char *path, int *status);

/* ---- Nested adaptive quadrature (agq_nested_eval) -----------------------------
 * Two levels of random intercepts, inner groups nested in top-level groups:
 * eta_t = offset_t + X_t beta + F_out u_a + F_in v_j, u_a and v_j standard
 * normal.  The likelihood factorises over the top-level groups; each is
 * integrated by the outer rule in u_a and, at each of its nodes, each inner
 * group by the adaptive rule in v_j given it (as agq_eval integrates one
 * cluster).  The outer rule of group a is centred at anchor[a] and scaled by
 * anchor[a + K1] (in units of u): chosen afresh where adapt is 1 (the joint
 * mode of u_a and its v_j, by Newton from the modes in anchor_in where given,
 * else from 0, and the Laplace scale of u_a given the v_j profiled out) and
 * written to `anchor`, or held at anchor_in where adapt is 0.  For held
 * anchors the gradient is the exact derivative of the returned
 * log-likelihood; the caller re-chooses them as the parameters move.  With
 * one node at both levels the value is the joint Laplace approximation.
 * Bit-identical at any thread count.  (Vector effects and more levels are
 * reached through R's .Call interface.)
 *   family   as for agq_eval, any family but "twopart".
 *   par      p fixed effects, F_in, F_out, then the family's extra parameter.
 *   X, y / ydouble, trials, offset, N, p
 *            as for agq_eval (rows ordered by inner group, inner groups by
 *            top-level group).
 *   inner_size  K2 row counts, one per inner group.
 *   inner_count K1 counts of inner groups, one per top-level group.
 *   outer_nodes, outer_weights, M1; inner_nodes, inner_weights, M2
 *            1-D rules for the standard normal (Gauss-Hermite).
 *   anchor_in   K1 x 2 or NULL (required where adapt is 0); anchor: K1 x 2 out.
 *   control  NULL or (Newton tolerance, iteration cap) of both mode searches.
 * Optional outputs (NULL: not computed): loglik (1), grad (npar), top_loglik
 * (K1), top_score (K1 x npar), top_re (K1 x 2: posterior mean and variance of
 * F_out u_a), inner_re (K2 x 2: of F_in v_j), info (2: inner Newton steps,
 * top-level groups whose search hit its cap or fell back).
 */
void agq_nested_eval(const char *const *family, const double *par, const int *p,
                     const double *X, const int *y, const double *ydouble,
                     const int *trials, const double *offset, const int *N,
                     const int *inner_size, const int *K2, const int *inner_count,
                     const int *K1, const double *outer_nodes,
                     const double *outer_weights, const int *M1,
                     const double *inner_nodes, const double *inner_weights,
                     const int *M2, const double *anchor_in, const int *adapt,
                     const double *control, double *anchor, double *loglik,
                     double *grad, double *top_loglik, double *top_score,
                     double *top_re, double *inner_re, double *info);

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
