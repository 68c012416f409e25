// Reference evaluations of the two-effect logistic routines and of the
// two-part model, for the native tests.
//
// vref::two holds a plain scalar evaluation of the formulas with the same
// argument lists as the library's entry points: every operation in the order
// the formulas state, the factor unpacked with getRt into a cleared 2 x 2
// array and applied or multiplied out with matprod and trasp, std::vector
// scratch, nothing hoisted, no guard.  On inputs where the direct arithmetic
// is usable the library must agree with it bit for bit.
//
// vref::two::wide is an independent long double oracle for both models
// where the direct arithmetic breaks down: stable log-sigmoid terms (a zero
// count adds exactly 0) and a log-sum-exp over the points, shifted by the
// largest exponent.
//
// The rest builds fixtures and calls either implementation through one
// function, so that a test can run both rules from a table.
#ifndef VELMORAN_TESTS_REFERENCE_TWO_H
#define VELMORAN_TESTS_REFERENCE_TWO_H

// R's normal quantile under the name libR exports (Rmath.h reaches it only
// through macros that rename common identifiers).
extern "C" {
// The calls below pass mu 0, sigma 1, lower_tail 1 and log_p 0, so p is a plain lower-tail
// probability: 0.5 gives 0, and exactly 0 or 1 gives an infinity.
double Rf_qnorm5(double p, double mu, double sigma, int lower_tail, int log_p);
}

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "r_session.h"
#include "velmoran.h"

namespace vref {
namespace two {

// In the two-effect model QMC uses M points per cluster and GH all M * M pairs of M nodes. The
// two-part model integrates over one effect only and uses the M nodes directly.
enum class Rule { QMC, GH };

// Logistic log-density term and probability, as the one-effect family forms them.
inline double logistic_prob(double eta) {
  // Holds while exp(eta) is finite, that is for eta up to about 709; beyond that the quotient is
  // no longer a number.
  const double e = std::exp(eta);
  return e / (e + 1.0);
}
// The binomial coefficient is left out, so results are log-likelihoods up to a constant free of
// the parameters. Both logs are always taken, so pi must lie strictly between 0 and 1 even when
// one count is zero.
inline double logistic_term(int y, int n, double pi) {
  return static_cast<double>(y) * std::log(pi) + static_cast<double>(n - y) * std::log(1.0 - pi);
}

// The q factor entries follow the p coefficients in par. They are copied so that getRt works on
// its own buffer, and R is cleared first so that an entry getRt does not write reads as zero.
inline void unpack_factor(const double *par, int p, int q, double R[4]) {
  for (int c = 0; c < 4; ++c)
    R[c] = 0.0;
  std::vector<double> packed(par + p, par + p + q);
  getRt(packed.data(), q, R);
}

// Two-effect logistic model: lik writes out[0] = sum log L_i, grad the
// K x (p + 1) matrix of dL_i/dbeta_j and L_i.
inline void two_effect(Rule rule, bool grad, const double *par, int p, int q, const double *X,
                       const double *Z, const int *y, const int *trials, int N, const int *csize,
                       int K, const double *U, const double *nodes, const double *weights, int M,
                       double *out) {
  double R[4];
  unpack_factor(par, p, q, R);
  std::vector<double> zn(static_cast<size_t>(M));
  // A node x on (-1, 1) becomes the probability (x + 1) / 2 and then a normal quantile, so x = 0
  // gives z = 0. This turns the integral against the normal density into a plain one over (-1, 1),
  // with a factor 1/2 per dimension.
  if (rule == Rule::GH)
    for (int k = 0; k < M; ++k)
      zn[k] = Rf_qnorm5((nodes[k] + 1.0) * 0.5, 0.0, 1.0, 1, 0);
  // Only the likelihood accumulates into out, so only it needs a start value; the gradient assigns
  // each of its cells once. With K = 0 the likelihood is 0 and the gradient writes nothing.
  if (!grad)
    out[0] = 0.0;
  std::vector<double> eta(static_cast<size_t>(N));
  // The fixed part of the predictor does not depend on the point, so it is formed once per row. X
  // is column-major, N x p.
  for (int t = 0; t < N; ++t) {
    double s = 0.0;
    for (int j = 0; j < p; ++j)
      s = s + X[t + N * j] * par[j];
    eta[t] = s;
  }
  std::vector<double> S(static_cast<size_t>(p)), G(static_cast<size_t>(p));
  // Rows of a cluster are contiguous: start is the first row of cluster i and moves on by
  // csize[i], so the sizes must not add up to more than N.
  int start = 0;
  for (int i = 0; i < K; ++i) {
    double L = 0.0;
    for (int j = 0; j < p; ++j)
      G[j] = 0.0;
    const int npairs = rule == Rule::QMC ? M : M * M;
    for (int a = 0; a < npairs; ++a) {
      double z[2];
      if (rule == Rule::QMC) {
        // U is M x 2K: column i holds the first coordinates of cluster i and column K + i the
        // second. With M = 4, K = 3, i = 1 and a = 2 the two cells are 6 and 18.
        z[0] = Rf_qnorm5(U[a + M * i], 0.0, 1.0, 1, 0);
        z[1] = Rf_qnorm5(U[a + M * (K + i)], 0.0, 1.0, 1, 0);
      } else {
        // The pair index splits into two node indices with the first effect varying slowest: for M
        // = 3, a = 7 means nodes 2 and 1. The weights below must be split the same way.
        z[0] = zn[a / M];
        z[1] = zn[a % M];
      }
      double b[2];
      // b = R z gives the two random effects the covariance R R' when z is standard normal.
      matprod(R, z, 2, 2, 2, 1, b);
      double ell = 0.0;
      for (int j = 0; j < p; ++j)
        S[j] = 0.0;
      for (int t = start; t < start + csize[i]; ++t) {
        // The random part is summed before eta is added. The grouping matters, because another
        // order can change the last bits and the comparison with the library is exact.
        const double lin = (Z[t] * b[0] + Z[t + N] * b[1]) + eta[t];
        const double pi = logistic_prob(lin);
        ell = logistic_term(y[t], trials[t], pi) + ell;
        // y - n pi is the derivative of the row's log term in its linear predictor, so S ends up
        // as the derivative of ell in beta.
        const double r = static_cast<double>(y[t]) - static_cast<double>(trials[t]) * pi;
        for (int j = 0; j < p; ++j)
          S[j] = X[t + N * j] * r + S[j];
      }
      // No shift is applied: once ell falls below about -745 this is 0 in double. wide::two_effect
      // subtracts the largest exponent for such clusters.
      const double e = std::exp(ell);
      if (rule == Rule::QMC) {
        // Dividing each term by M, rather than the finished sum, is part of the order of
        // operations being compared. G weights each point's score S by its likelihood e, since dL
        // = e dell.
        L = L + e / static_cast<double>(M);
        for (int j = 0; j < p; ++j)
          G[j] = (e * S[j]) / static_cast<double>(M) + G[j];
      } else {
        // The 0.25 is 1/2 for each dimension, because Gauss-Legendre weights add up to 2. With one
        // node of weight 2 the product is 2 * 2 * 0.25 = 1.
        const double w = (weights[a / M] * weights[a % M]) * 0.25;
        L = L + e * w;
        for (int j = 0; j < p; ++j)
          G[j] = (e * w) * S[j] + G[j];
      }
    }
    // Columns 0 to p - 1 hold derivatives of L_i, not of log L_i; dividing by column p gives the
    // latter. For K = 5, p = 2 and i = 3, L goes to cell 13.
    if (grad) {
      out[i + K * p] = L;
      for (int j = 0; j < p; ++j)
        out[i + K * j] = G[j];
    } else {
      // An empty cluster has ell = 0 at each point, so L is the sum of the weights, 1 up to
      // rounding, and adds about 0.
      out[0] = std::log(L) + out[0];
    }
    start += csize[i];
  }
}

// The four entry points below only dereference the scalar arguments and select rule and output.
// The unnamed pointer keeps the argument list in step with the library and is never read; nullptr
// stands in for inputs the chosen rule does not touch.
inline void lik_QMC2(const double *par, const int *p, const int *q, const double *X,
                     const double *Z, const int *y, const int *trials, const int *N,
                     const int *csize, const int *K, const void *, const double *U, const int *M,
                     double *out) {
  two_effect(Rule::QMC, false, par, *p, *q, X, Z, y, trials, *N, csize, *K, U, nullptr, nullptr, *M,
             out);
}
inline void lik_GH2(const double *par, const int *p, const int *q, const double *X, const double *Z,
                    const int *y, const int *trials, const int *N, const int *csize, const int *K,
                    const void *, const double *nodes, const double *weights, const int *M,
                    double *out) {
  two_effect(Rule::GH, false, par, *p, *q, X, Z, y, trials, *N, csize, *K, nullptr, nodes, weights,
             *M, out);
}
// out must have room for K * (p + 1) doubles here and in grad_GH2, against a single one for the
// likelihoods.
inline void grad_QMC2(const double *par, const int *p, const int *q, const double *X,
                      const double *Z, const int *y, const int *trials, const int *N,
                      const int *csize, const int *K, const void *, const double *U, const int *M,
                      double *out) {
  two_effect(Rule::QMC, true, par, *p, *q, X, Z, y, trials, *N, csize, *K, U, nullptr, nullptr, *M,
             out);
}
inline void grad_GH2(const double *par, const int *p, const int *q, const double *X,
                     const double *Z, const int *y, const int *trials, const int *N,
                     const int *csize, const int *K, const void *, const double *nodes,
                     const double *weights, const int *M, double *out) {
  two_effect(Rule::GH, true, par, *p, *q, X, Z, y, trials, *N, csize, *K, nullptr, nodes, weights,
             *M, out);
}

// Two-part model.  Set-up shared by the likelihood and the score routine.
struct TwoPartSetup {
  // S11, S12 and S22 are the covariance of the two effects. Given the first effect b, the second
  // is normal with mean lambda * b and variance tau2; s2 is the residual variance of the amounts
  // and kappa = s2 / tau2.
  double S11, S12, S22, sigma_e, s2, lambda, tau2, kappa;
  std::vector<double> b;  // node values
  std::vector<double> b2; // copy of the amount coefficients
};

// par is laid out as p1 occurrence coefficients, p2 amount coefficients, q factor entries and, at
// plen - 1, sigma_e. S11 and tau2 are divisors, so the factor must be nonsingular.
inline TwoPartSetup two_part_setup(const double *par, int plen, int q, int p1, int p2,
                                   const double *nodes, int M) {
  TwoPartSetup s;
  std::vector<double> packed(par + p1 + p2, par + p1 + p2 + q);
  s.b2.assign(par + p1, par + p1 + p2);
  double R[4] = {0.0, 0.0, 0.0, 0.0}, Rt[4] = {0.0, 0.0, 0.0, 0.0};
  double Sig[4] = {0.0, 0.0, 0.0, 0.0};
  getRt(packed.data(), q, R);
  trasp(R, 2, 2, Rt);
  matprod(R, Rt, 2, 2, 2, 2, Sig);
  s.S11 = Sig[0];
  // R R' is symmetric, so either off-diagonal cell would give S12.
  s.S12 = Sig[2];
  s.S22 = Sig[3];
  s.sigma_e = par[plen - 1];
  s.b.resize(static_cast<size_t>(M));
  // Scaling by sqrt(S11) makes b[k] the value of the first effect itself at node k, so the sums
  // over nodes need no further factor.
  for (int k = 0; k < M; ++k)
    s.b[k] = Rf_qnorm5((nodes[k] + 1.0) * 0.5, 0.0, 1.0, 1, 0) * std::sqrt(s.S11);
  s.s2 = s.sigma_e * s.sigma_e;
  // For factor entries 0.8, 0.35, 0.6 and sigma_e 0.45: S11 = 0.64, S12 = 0.28, S22 = 0.4825, so
  // lambda = 0.4375, tau2 = 0.4825 - 0.1225 = 0.36 and kappa = 0.2025 / 0.36 = 0.5625.
  s.lambda = s.S12 / s.S11;
  s.tau2 = s.S22 - (s.S12 * s.S12) / s.S11;
  s.kappa = s.s2 / s.tau2;
  return s;
}

// Both logs are taken even though one is multiplied by 0, so pi must not have rounded to 0 or 1.
// The factors stand in a different order than in logistic_term.
inline double occurrence_term(int ybin, double pi) {
  return std::log(pi) * static_cast<double>(ybin) +
         std::log(1.0 - pi) * static_cast<double>(1 - ybin);
}

// The second effect is integrated out in closed form, because the amounts are normal given the
// first. That leaves a one-dimensional integral G over the first effect, and a term A free of it,
// so each cluster adds log(G) + A.
inline void lik_tp_GH1(const double *par, const int *plen, const int *q, const double *X1,
                       const int *p1, const double *X2, const int *p2, const int *ybin,
                       const double *ycont, const int *N, const int *csize, const int *K,
                       const void *, const double *nodes, const double *weights, const int *M,
                       double *out) {
  const int n = *N, P1 = *p1, P2 = *p2, nk = *M;
  const TwoPartSetup s = two_part_setup(par, *plen, *q, P1, P2, nodes, nk);
  out[0] = 0.0;
  std::vector<double> eta1(static_cast<size_t>(n));
  for (int t = 0; t < n; ++t) {
    double e = 0.0;
    for (int j = 0; j < P1; ++j)
      e = e + X1[t + n * j] * par[j];
    eta1[t] = e;
  }
  std::vector<double> ell(static_cast<size_t>(nk));
  int start = 0;
  for (int i = 0; i < *K; ++i) {
    int m = 0;
    double S1 = 0.0, S2 = 0.0;
    for (int t = start; t < start + csize[i]; ++t) {
      double eta2 = 0.0;
      for (int j = 0; j < P2; ++j)
        eta2 = eta2 + X2[t + n * j] * s.b2[j];
      // Multiplying by ybin removes rows without an occurrence from S1 and S2. Their amounts must
      // still be finite, since 0 times an infinity is not a number.
      const double d = (ycont[t] - eta2) * static_cast<double>(ybin[t]);
      m += ybin[t];
      S1 = S1 + d;
      S2 = S2 + d * d;
    }
    const double md = static_cast<double>(m);
    // Completing the square in the second effect leaves exp(b * a1 - b^2 * a2 / 2) as the amounts'
    // dependence on the first effect b. With kappa = 0.5625, m = 2, lambda = 0.4375 and tau2 =
    // 0.36, C = 2.5625 and a2 is about 0.415.
    const double C = s.kappa + md;
    const double a1 = (s.lambda * S1) / (s.tau2 * C);
    const double a2 = ((s.lambda * md) * s.lambda) / (s.tau2 * C);
    double G = 0.0;
    for (int k = 0; k < nk; ++k) {
      ell[k] = 0.0;
      for (int t = start; t < start + csize[i]; ++t)
        ell[k] = ell[k] + occurrence_term(ybin[t], logistic_prob(eta1[t] + s.b[k]));
      const double bk = s.b[k];
      // The 0.5 is the single-dimension counterpart of the 0.25 in two_effect.
      G = G + (std::exp(bk * a1 + ell[k] - ((bk * 0.5) * bk) * a2) * weights[k]) * 0.5;
    }
    // A collects what does not depend on b: the determinant of the amounts' covariance and their
    // quadratic form, without the 2 pi constant. For m = 0 it reduces to -0.5 log(tau2) + 0.5
    // log(s2 / kappa), which is 0 up to rounding.
    const double A = -0.5 * std::log(s.tau2) - (md * 0.5) * std::log(s.s2) +
                     0.5 * std::log(s.s2 / C) - ((S2 - S1 * S1 / C) * 0.5) / s.s2;
    out[0] = (std::log(G) + A) + out[0];
    start += csize[i];
  }
}

// Writes a K x (p1 + p2) matrix of derivatives of log L_i, already divided by G, unlike the
// two-effect gradient. The factor and sigma_e get no columns.
inline void grad_tp_GH1(const double *par, const int *plen, const int *q, const double *X1,
                        const int *p1, const double *X2, const int *p2, const int *ybin,
                        const double *ycont, const int *N, const int *csize, const int *K,
                        const void *, const double *nodes, const double *weights, const int *M,
                        double *out) {
  const int n = *N, P1 = *p1, P2 = *p2, nk = *M, nc = *K;
  const TwoPartSetup s = two_part_setup(par, *plen, *q, P1, P2, nodes, nk);
  std::vector<double> eta1(static_cast<size_t>(n)), d(static_cast<size_t>(n));
  for (int t = 0; t < n; ++t) {
    double e1 = 0.0, e2 = 0.0;
    for (int j = 0; j < P1; ++j)
      e1 = e1 + X1[t + n * j] * par[j];
    for (int j = 0; j < P2; ++j)
      e2 = e2 + X2[t + n * j] * s.b2[j];
    eta1[t] = e1;
    d[t] = (ycont[t] - e2) * static_cast<double>(ybin[t]);
  }
  if (nc <= 0)
    return;
  std::vector<double> ell(static_cast<size_t>(nk));
  // Column k of D holds the derivative of ell[k] in the occurrence coefficients, so with P1 = 2
  // the entry for j = 1 and k = 3 is cell 7.
  std::vector<double> D(static_cast<size_t>(P1) * static_cast<size_t>(nk));
  std::vector<double> V(static_cast<size_t>(P1 + P2)), g(static_cast<size_t>(P2)),
      h(static_cast<size_t>(P2));
  int start = 0;
  for (int i = 0; i < nc; ++i) {
    // g sums the amount covariates over the rows with an occurrence and h sums them times the
    // residual. Hence dS1 = -g and dS2 = -2h in the amount coefficients, and a cluster without
    // occurrences has zero scores there.
    for (int j = 0; j < P2; ++j)
      g[j] = h[j] = 0.0;
    double S1 = 0.0;
    int m = 0;
    for (int t = start; t < start + csize[i]; ++t) {
      m += ybin[t];
      for (int j = 0; j < P2; ++j) {
        g[j] = g[j] + X2[t + n * j] * static_cast<double>(ybin[t]);
        h[j] = h[j] + d[t] * X2[t + n * j];
      }
      S1 = S1 + d[t];
    }
    const double md = static_cast<double>(m);
    const double C = s.kappa + md;
    const double a1 = (S1 * s.lambda) / (s.tau2 * C);
    const double a2 = ((md * s.lambda) * s.lambda) / (s.tau2 * C);
    for (int k = 0; k < nk; ++k) {
      ell[k] = 0.0;
      for (int j = 0; j < P1; ++j)
        D[j + P1 * k] = 0.0;
      for (int t = start; t < start + csize[i]; ++t) {
        const double pi = logistic_prob(eta1[t] + s.b[k]);
        ell[k] = ell[k] + occurrence_term(ybin[t], pi);
        for (int j = 0; j < P1; ++j)
          D[j + P1 * k] = D[j + P1 * k] + X1[t + n * j] * (static_cast<double>(ybin[t]) - pi);
      }
    }
    for (int j = 0; j < P1 + P2; ++j)
      V[j] = 0.0;
    double G = 0.0;
    for (int k = 0; k < nk; ++k) {
      const double bk = s.b[k];
      // The same integrand as in lik_tp_GH1. It must be weighted alike in G and V, because the
      // scores are ratios of the two.
      const double E = std::exp(bk * a1 + ell[k] - ((bk * 0.5) * bk) * a2);
      G = G + (E * weights[k]) * 0.5;
      for (int j = 0; j < P1; ++j)
        V[j] = V[j] + ((E * D[j + P1 * k]) * weights[k]) * 0.5;
      for (int j = 0; j < P2; ++j) {
        // c is the derivative of a1 in amount coefficient j. Multiplied by bk it is the derivative
        // of the exponent, as a2 does not involve the coefficients.
        const double c = ((-g[j]) * s.lambda) / (s.tau2 * C);
        V[P1 + j] = V[P1 + j] + (((E * bk) * c) * weights[k]) * 0.5;
      }
    }
    for (int j = 0; j < P1; ++j)
      out[i + nc * j] = V[j] / G;
    // The first term is the derivative of log(G); the bracket is the derivative of A, from -(S2 -
    // S1^2 / C) / (2 s2).
    for (int j = 0; j < P2; ++j)
      out[i + nc * (P1 + j)] = V[P1 + j] / G + (h[j] / s.s2 - (g[j] * S1) / (s.s2 * C));
    start += csize[i];
  }
}

namespace wide {

using ld = long double;

// log(sigmoid(x)) and log(1 - sigmoid(x)) without cancellation or overflow.
inline ld log_sigmoid(ld x) {
  // Each branch exponentiates a number that is not positive, so exp stays at or below 1. For x =
  // 1000 the result is practically 0, and for x = -1000 it is practically -1000.
  return x > 0 ? -std::log1p(std::exp(-x)) : x - std::log1p(std::exp(x));
}
inline ld log_one_minus_sigmoid(ld x) {
  // Uses 1 - sigmoid(x) = sigmoid(-x), so the subtraction from 1 is never carried out.
  return log_sigmoid(-x);
}

// Per-cluster log-likelihood contribution (log G_i + A_i) and scores of the
// two-part model, evaluated from scratch in long double.
struct TwoPartCluster {
  // Summed over the clusters, the contributions are the counterpart of out[0] from lik_tp_GH1,
  // while score matches one row of grad_tp_GH1.
  ld contribution;
  std::vector<ld> score; // p1 + p2 entries
};

inline std::vector<TwoPartCluster> two_part(const double *par, int plen, int p1, int p2,
                                            const double *X1, const double *X2, const int *ybin,
                                            const double *ycont, int N, const int *csize, int K,
                                            const double *nodes, const double *weights, int M) {
  // The factor is read straight from par as a lower triangle, without getRt, trasp or matprod, so
  // an error in those helpers cannot cancel out in a comparison.
  const ld R11 = par[p1 + p2], R21 = par[p1 + p2 + 1], R22 = par[p1 + p2 + 2];
  const ld se = par[plen - 1];
  const ld S11 = R11 * R11, S12 = R11 * R21, S22 = R21 * R21 + R22 * R22;
  const ld s2 = se * se, lambda = S12 / S11, tau2 = S22 - S12 * S12 / S11, kappa = s2 / tau2;
  std::vector<ld> b(static_cast<size_t>(M));
  // The quantile itself is computed in double, as in two_part_setup, so both evaluations share the
  // same points and differ only in the arithmetic that follows.
  for (int k = 0; k < M; ++k)
    b[k] = static_cast<ld>(Rf_qnorm5((nodes[k] + 1.0) * 0.5, 0.0, 1.0, 1, 0)) * std::sqrt(S11);
  std::vector<TwoPartCluster> res(static_cast<size_t>(K));
  int start = 0;
  for (int i = 0; i < K; ++i) {
    const int end = start + csize[i];
    ld m = 0, S1 = 0, S2 = 0;
    std::vector<ld> g(static_cast<size_t>(p2), 0.0L), h(static_cast<size_t>(p2), 0.0L);
    for (int t = start; t < end; ++t) {
      ld eta2 = 0;
      for (int j = 0; j < p2; ++j)
        eta2 += static_cast<ld>(X2[t + N * j]) * par[p1 + j];
      // A branch instead of a multiplication by ybin: the amount of a row without an occurrence is
      // not read at all.
      const ld dt = ybin[t] ? ycont[t] - eta2 : 0.0L;
      m += ybin[t];
      S1 += dt;
      S2 += dt * dt;
      for (int j = 0; j < p2; ++j) {
        g[j] += ybin[t] * static_cast<ld>(X2[t + N * j]);
        h[j] += dt * X2[t + N * j];
      }
    }
    const ld C = kappa + m, a1 = lambda * S1 / (tau2 * C), a2 = lambda * lambda * m / (tau2 * C);
    std::vector<ld> ex(static_cast<size_t>(M)), D(static_cast<size_t>(M) * p1, 0.0L);
    ld top = -std::numeric_limits<ld>::infinity();
    for (int k = 0; k < M; ++k) {
      ld ell = 0;
      for (int t = start; t < end; ++t) {
        ld eta1 = 0;
        for (int j = 0; j < p1; ++j)
          eta1 += static_cast<ld>(X1[t + N * j]) * par[j];
        const ld x = eta1 + b[k];
        ell += ybin[t] ? log_sigmoid(x) : log_one_minus_sigmoid(x);
        const ld pi = 1.0L / (1.0L + std::exp(-x));
        for (int j = 0; j < p1; ++j)
          D[j + p1 * k] += X1[t + N * j] * (ybin[t] - pi);
      }
      // The log of the weight is folded into the exponent, so weights must be positive. top then
      // accounts for each point's full share of the integral.
      ex[k] =
          b[k] * a1 + ell - 0.5L * a2 * b[k] * b[k] + std::log(static_cast<ld>(weights[k]) * 0.5L);
      top = std::fmax(top, ex[k]);
    }
    ld sum = 0;
    std::vector<ld> V(static_cast<size_t>(p1 + p2), 0.0L);
    for (int k = 0; k < M; ++k) {
      // The largest point gets w = 1, so sum is at least 1 when the exponents are finite.
      // Exponents -2000 and -2001 give w = 1 and 0.368, and top + log(sum) is about -1999.69,
      // where a direct exp in double would give 0.
      const ld w = std::exp(ex[k] - top);
      sum += w;
      for (int j = 0; j < p1; ++j)
        V[j] += w * D[j + p1 * k];
      for (int j = 0; j < p2; ++j)
        V[p1 + j] += w * b[k] * (-g[j] * lambda / (tau2 * C));
    }
    const ld A = -0.5L * std::log(tau2) - m * 0.5L * std::log(s2) + 0.5L * std::log(s2 / C) -
                 (S2 - S1 * S1 / C) * 0.5L / s2;
    res[i].contribution = top + std::log(sum) + A;
    res[i].score.resize(static_cast<size_t>(p1 + p2));
    // The shift by top is common to V and sum and cancels in the ratio, so it needs no undoing
    // here.
    for (int j = 0; j < p1; ++j)
      res[i].score[j] = V[j] / sum;
    for (int j = 0; j < p2; ++j)
      res[i].score[p1 + j] = V[p1 + j] / sum + (h[j] - g[j] * S1 / C) / s2;
    start = end;
  }
  return res;
}

// Two-effect logistic model in long double: per-cluster log L_i and the
// derivatives of log L_i in beta, with stable log-sigmoid terms (a zero
// count adds exactly 0) and a log-sum-exp over the points.
struct TwoEffectCluster {
  // dlog is the derivative of log L_i; the direct gradient routines give dL_i and L_i, so divide
  // those before comparing.
  ld log_L;
  std::vector<ld> dlog;
};

inline std::vector<TwoEffectCluster> two_effect(Rule rule, const double *par, int p,
                                                const double *X, const double *Z, const int *y,
                                                const int *trials, int N, const int *csize, int K,
                                                const double *U, const double *nodes,
                                                const double *weights, int M) {
  const ld R11 = par[p], R21 = par[p + 1], R22 = par[p + 2];
  std::vector<TwoEffectCluster> res(static_cast<size_t>(K));
  const int npts = rule == Rule::QMC ? M : M * M;
  int start = 0;
  for (int i = 0; i < K; ++i) {
    const int end = start + csize[i];
    // S is stored point by point, with p scores for each, so the entry for point a and coefficient
    // j is a * p + j.
    std::vector<ld> ex(static_cast<size_t>(npts)), S(static_cast<size_t>(npts) * p, 0.0L);
    ld top = -std::numeric_limits<ld>::infinity();
    for (int a = 0; a < npts; ++a) {
      ld z1, z2, logw;
      if (rule == Rule::QMC) {
        z1 = Rf_qnorm5(U[a + M * i], 0.0, 1.0, 1, 0);
        z2 = Rf_qnorm5(U[a + M * (K + i)], 0.0, 1.0, 1, 0);
        // Equal weights 1 / M enter as a log, as do the product weights of the other rule, so that
        // ex holds the whole term before the shift.
        logw = -std::log(static_cast<ld>(M));
      } else {
        z1 = Rf_qnorm5((nodes[a / M] + 1.0) * 0.5, 0.0, 1.0, 1, 0);
        z2 = Rf_qnorm5((nodes[a % M] + 1.0) * 0.5, 0.0, 1.0, 1, 0);
        logw = std::log(static_cast<ld>(weights[a / M]) * weights[a % M] * 0.25L);
      }
      // b = R z written out for a lower triangular R with entries R11, R21 and R22.
      const ld b1 = R11 * z1, b2 = R21 * z1 + R22 * z2;
      ld ell = 0;
      for (int t = start; t < end; ++t) {
        ld x = Z[t] * b1 + Z[t + N] * b2;
        for (int j = 0; j < p; ++j)
          x += static_cast<ld>(X[t + N * j]) * par[j];
        const int fails = trials[t] - y[t];
        if (y[t] != 0)
          ell += y[t] * log_sigmoid(x);
        if (fails != 0)
          ell += fails * log_one_minus_sigmoid(x);
        const ld pi = 1.0L / (1.0L + std::exp(-x));
        // In both rules this is the derivative of ell in beta at point a; it is weighted only
        // after top is known.
        for (int j = 0; j < p; ++j)
          S[a * p + j] += X[t + N * j] * (y[t] - trials[t] * pi);
      }
      ex[a] = ell + logw;
      top = std::fmax(top, ex[a]);
    }
    ld sum = 0;
    std::vector<ld> num(static_cast<size_t>(p), 0.0L);
    for (int a = 0; a < npts; ++a) {
      const ld w = std::exp(ex[a] - top);
      sum += w;
      for (int j = 0; j < p; ++j)
        num[j] += w * S[a * p + j];
    }
    res[i].log_L = top + std::log(sum);
    res[i].dlog.resize(static_cast<size_t>(p));
    for (int j = 0; j < p; ++j)
      res[i].dlog[j] = num[j] / sum;
    start = end;
  }
  return res;
}

} // namespace wide

// ---- Calling the routines -------------------------------------------------

template <class T> const T *data_or_dummy(const std::vector<T> &v) {
  // An empty vector may return a null data pointer, so callers get the address of a real element
  // instead. It is static so that the pointer outlives the call, and its value carries no data.
  static const T dummy{};
  return v.empty() ? &dummy : v.data();
}

enum class Impl { Library, Reference };

// Integration points of either rule: U in the two-effect layout (M x 2K) or
// Gauss-Legendre nodes and weights.
struct Points {
  // M counts points per cluster for QMC and nodes per dimension for GH. make_points fills either U
  // or the nodes and weights and leaves the others empty.
  Rule rule = Rule::GH;
  int M = 0;
  std::vector<double> U, nodes, weights;
};

// The two-effect layout from the one-effect points (point k of cluster i at
// U1[i + K k]) as first coordinates, and `second` as second coordinates.
inline std::vector<double> two_effect_layout(const std::vector<double> &U1,
                                             const std::vector<double> &second, int K, int M) {
  std::vector<double> U(2 * static_cast<size_t>(K) * static_cast<size_t>(M));
  for (int i = 0; i < K; ++i)
    for (int k = 0; k < M; ++k) {
      // Turns K x M input into M x 2K. With K = 2, M = 3, i = 0 and k = 1, cell 2 of each input
      // goes to cell 1 for the first coordinate and cell 7 for the second.
      U[static_cast<size_t>(k + M * i)] = U1[static_cast<size_t>(i + K * k)];
      U[static_cast<size_t>(k + M * (K + i))] = second[static_cast<size_t>(i + K * k)];
    }
  return U;
}

// The two coordinates come from seed and seed + 1, by default 11 and 12. K and the seed have no
// effect under GH.
inline Points make_points(Rule rule, int K, int M, unsigned seed = 11) {
  Points pts;
  pts.rule = rule;
  pts.M = M;
  if (rule == Rule::GH)
    vtest::gauss_legendre(M, &pts.nodes, &pts.weights);
  else
    pts.U =
        two_effect_layout(vtest::qmc_points(K, M, seed), vtest::qmc_points(K, M, seed + 1), K, M);
  return pts;
}

struct TwoEffectProblem {
  // q is 3 for the entries of a 2 x 2 triangular factor, so par has p + 3 values. N and K follow
  // from y and csize; X, Z and trials must be sized to match.
  int p = 0, q = 3;
  std::vector<double> X, Z; // N x p and N x 2, column-major
  std::vector<int> y, trials, csize;
  std::vector<double> par; // beta, R11, R21, R22
  int N() const { return static_cast<int>(y.size()); }
  int K() const { return static_cast<int>(csize.size()); }
};

// Runs one routine on a problem with either rule. The reference is called directly and returns
// true; the library goes through run_catching_r_error, whose result and message are handed back.
// out must be sized by the caller.
inline bool call(Impl impl, bool grad, const TwoEffectProblem &pb, const Points &pts, double *out,
                 std::string *message = nullptr) {
  using Q = void (*)(const double *, const int *, const int *, const double *, const double *,
                     const int *, const int *, const int *, const int *, const int *, const void *,
                     const double *, const int *, double *);
  using G = void (*)(const double *, const int *, const int *, const double *, const double *,
                     const int *, const int *, const int *, const int *, const int *, const void *,
                     const double *, const double *, const int *, double *);
  const bool lib = impl == Impl::Library;
  Q qf = nullptr;
  G gf = nullptr;
  // The library and the reference use the same function names, so the :: and two:: qualifiers
  // decide which is taken. Just one of qf and gf is set, and run tests qf to tell the argument
  // lists apart.
  if (pts.rule == Rule::QMC)
    qf = lib ? (grad ? ::grad_QMC2 : ::lik_QMC2) : (grad ? two::grad_QMC2 : two::lik_QMC2);
  else
    gf = lib ? (grad ? ::grad_GH2 : ::lik_GH2) : (grad ? two::grad_GH2 : two::lik_GH2);
  const int p = pb.p, q = pb.q, N = pb.N(), K = pb.K(), M = pts.M;
  const double *par = data_or_dummy(pb.par), *X = data_or_dummy(pb.X), *Z = data_or_dummy(pb.Z);
  const int *y = data_or_dummy(pb.y), *n = data_or_dummy(pb.trials), *cs = data_or_dummy(pb.csize);
  const double *U = data_or_dummy(pts.U), *nd = data_or_dummy(pts.nodes),
               *wt = data_or_dummy(pts.weights);
  // Passed in the place of the reference's unnamed pointer, so these values cannot affect a
  // reference result.
  const double reserved[2] = {-1.0, 1e300};
  auto run = [&] {
    if (qf != nullptr)
      qf(par, &p, &q, X, Z, y, n, &N, cs, &K, reserved, U, &M, out);
    else
      gf(par, &p, &q, X, Z, y, n, &N, cs, &K, reserved, nd, wt, &M, out);
  };
  if (!lib) {
    run();
    return true;
  }
  return vtest::run_catching_r_error(run, message);
}

// A fixture of uneven clusters (one empty) with binomial counts; Z has a
// column of ones and a covariate, X an intercept and p - 1 covariates.
inline TwoEffectProblem uneven_two_effect(int p, std::vector<int> csize = {4, 1, 0, 6, 3}) {
  TwoEffectProblem pb;
  pb.p = p;
  pb.csize = csize;
  int N = 0;
  for (int c : csize)
    N += c;
  pb.X.resize(static_cast<size_t>(N) * static_cast<size_t>(p));
  pb.Z.resize(2 * static_cast<size_t>(N));
  for (int t = 0; t < N; ++t) {
    for (int j = 0; j < p; ++j)
      pb.X[static_cast<size_t>(t + N * j)] = j == 0 ? 1.0 : std::cos(0.9 * t + 0.4 * j);
    pb.Z[static_cast<size_t>(t)] = 1.0;
    pb.Z[static_cast<size_t>(t + N)] = std::sin(0.5 * t) * 1.5;
    // Trials cycle through 1, 2, 3, 4, and the modulus keeps y within 0 to trials. Row 0 gets 0 of
    // 1 and row 3 gets 4 of 4, so both zero successes and zero failures occur.
    pb.trials.push_back(1 + (t * 5) % 4);
    pb.y.push_back((t * 3) % (pb.trials.back() + 1));
  }
  for (int j = 0; j < p; ++j)
    pb.par.push_back(j == 0 ? -0.3 : 0.5 / j);
  // The factor entries give a first variance of 0.81 and a covariance of 0.9 * -0.4 = -0.36, so
  // the effects are negatively correlated.
  pb.par.insert(pb.par.end(), {0.9, -0.4, 0.7});
  return pb;
}

struct TwoPartProblem {
  // plen must equal p1 + p2 + q + 1, because sigma_e is read from position plen - 1.
  int plen = 0, q = 3, p1 = 0, p2 = 0;
  std::vector<double> X1, X2, ycont;
  std::vector<int> ybin, csize;
  std::vector<double> par; // beta1, beta2, R11, R21, R22, sigma_e
  int N() const { return static_cast<int>(ybin.size()); }
  int K() const { return static_cast<int>(csize.size()); }
};

// pts must come from the GH rule, since only nodes and weights are passed on. As in the overload
// above, the reference runs directly and the library under run_catching_r_error.
inline bool call(Impl impl, bool grad, const TwoPartProblem &pb, const Points &pts, double *out,
                 std::string *message = nullptr) {
  using F =
      void (*)(const double *, const int *, const int *, const double *, const int *,
               const double *, const int *, const int *, const double *, const int *, const int *,
               const int *, const void *, const double *, const double *, const int *, double *);
  const bool lib = impl == Impl::Library;
  const F f =
      lib ? (grad ? ::grad_tp_GH1 : ::lik_tp_GH1) : (grad ? two::grad_tp_GH1 : two::lik_tp_GH1);
  const int plen = pb.plen, q = pb.q, p1 = pb.p1, p2 = pb.p2, N = pb.N(), K = pb.K(), M = pts.M;
  const double *par = data_or_dummy(pb.par), *X1 = data_or_dummy(pb.X1), *X2 = data_or_dummy(pb.X2),
               *yc = data_or_dummy(pb.ycont);
  const int *yb = data_or_dummy(pb.ybin), *cs = data_or_dummy(pb.csize);
  const double *nd = data_or_dummy(pts.nodes), *wt = data_or_dummy(pts.weights);
  const int reserved[1] = {42};
  auto run = [&] {
    f(par, &plen, &q, X1, &p1, X2, &p2, yb, yc, &N, cs, &K, reserved, nd, wt, &M, out);
  };
  if (!lib) {
    run();
    return true;
  }
  return vtest::run_catching_r_error(run, message);
}

// Uneven clusters (one empty, one without occurrences); X1 and X2 each an
// intercept and covariates.
inline TwoPartProblem uneven_two_part(int p1, int p2, std::vector<int> csize = {5, 0, 3, 8, 2, 4}) {
  TwoPartProblem pb;
  pb.p1 = p1;
  pb.p2 = p2;
  pb.csize = csize;
  int N = 0;
  for (int c : csize)
    N += c;
  pb.X1.resize(static_cast<size_t>(N) * static_cast<size_t>(p1));
  pb.X2.resize(static_cast<size_t>(N) * static_cast<size_t>(p2));
  for (int t = 0; t < N; ++t) {
    for (int j = 0; j < p1; ++j)
      pb.X1[static_cast<size_t>(t + N * j)] = j == 0 ? 1.0 : std::sin(0.8 * t + j);
    for (int j = 0; j < p2; ++j)
      pb.X2[static_cast<size_t>(t + N * j)] = j == 0 ? 1.0 : std::cos(0.6 * t - j);
    // Every third row, starting with row 0, has no occurrence. The amount is chosen from this
    // first value, so rows 5 and 7, cleared further down in the default layout, keep ordinary
    // amounts while row 6 has 1e6.
    pb.ybin.push_back((t * 7) % 3 != 0 ? 1 : 0);
    // Amounts where ybin = 0 are arbitrary finite values: they must not count.
    pb.ycont.push_back(pb.ybin.back() ? 1.0 + 0.8 * std::sin(1.7 * t) : 1e6);
  }
  // Cluster 2 (rows 5..7) without occurrences.
  if (csize.size() > 2 && csize[0] == 5 && csize[1] == 0)
    for (int t = 5; t < 5 + csize[2]; ++t)
      pb.ybin[static_cast<size_t>(t)] = 0;
  for (int j = 0; j < p1; ++j)
    pb.par.push_back(j == 0 ? 0.4 : -0.3 / j);
  for (int j = 0; j < p2; ++j)
    pb.par.push_back(j == 0 ? 0.9 : 0.2 * j);
  pb.par.insert(pb.par.end(), {0.8, 0.35, 0.6, 0.45});
  // Taken after the four trailing entries are in place, so plen is p1 + p2 + 4; p1 = 2 and p2 = 3
  // give 9.
  pb.plen = static_cast<int>(pb.par.size());
  return pb;
}
} // namespace two
} // namespace vref

#endif // VELMORAN_TESTS_REFERENCE_TWO_H
