// Dense linear algebra of the adaptive rule in Q dimensions (Q a compile-time
// constant, 1..6), on symmetric and lower-triangular matrices packed column
// by column: (0, 0), (1, 0), .., (Q-1, 0), (1, 1), .., (Q-1, Q-1).  The loops
// have constant trip counts, so Q = 1 and 2 compile to straight-line code.
//
// The rule places its nodes at z = zhat + L x with L L^T = H^-1 and L lower
// triangular.  L comes from the factorisation H = U D U^T with U unit upper
// triangular ("from the bottom right"): then H^-1 = U^-T D^-1 U^-1, so
// L = U^-T D^-1/2 is lower triangular and log|L| = -sum log(d_j) / 2 reads
// the pivots before any square root (in one dimension L = 1 / sqrt(H) and
// log|L| = -log(H) / 2 exactly).
//
// Its derivative: with X = Phi(L^T dH L), Phi the upper triangle with the
// diagonal halved, dL = -L X^T, and d log|L| = -trace(X) = -tr(H^-1 dH) / 2.
// (From H = V V^T, V = U D^1/2 = L^-T: V^-1 dH V^-T = V^-1 dV + (V^-1 dV)^T
// with V^-1 dV upper triangular, so V^-1 dV = Phi(L^T dH L), and
// dL = d(V^-T) = -V^-T dV^T V^-T = -L (V X)^T L = -L X^T.)
#ifndef VELMORAN_AGQ_LINALG_H
#define VELMORAN_AGQ_LINALG_H

#include <cmath>

namespace velmoran {
namespace agq {

constexpr int kMaxDims = 6;

template <int Q> constexpr int packed = Q *(Q + 1) / 2;

// Position of (a, c), a >= c, in the packed lower triangle.
template <int Q> constexpr int at(int a, int c) {
  return c * Q - c * (c - 1) / 2 + (a - c);
}

template <int Q> inline void unpack_symmetric(const double *P, double (*S)[Q]) {
  for (int c = 0; c < Q; ++c)
    for (int a = c; a < Q; ++a)
      S[a][c] = S[c][a] = P[at<Q>(a, c)];
}

template <int Q> inline void unpack_lower(const double *P, double (*T)[Q]) {
  for (int c = 0; c < Q; ++c)
    for (int a = 0; a < Q; ++a)
      T[a][c] = a >= c ? P[at<Q>(a, c)] : 0.0;
}

// Lower Cholesky factor C of the packed symmetric H; false unless H is
// positive definite with finite entries.
template <int Q> inline bool cholesky(const double *H, double *C) {
  for (int c = 0; c < Q; ++c) {
    double d = H[at<Q>(c, c)];
    for (int k = 0; k < c; ++k)
      d = d - C[at<Q>(c, k)] * C[at<Q>(c, k)];
    if (!(d > 0.0) || !std::isfinite(d))
      return false;
    const double root = std::sqrt(d);
    C[at<Q>(c, c)] = root;
    for (int a = c + 1; a < Q; ++a) {
      double v = H[at<Q>(a, c)];
      for (int k = 0; k < c; ++k)
        v = v - C[at<Q>(a, k)] * C[at<Q>(c, k)];
      v = v / root;
      if (!std::isfinite(v))
        return false;
      C[at<Q>(a, c)] = v;
    }
  }
  return true;
}

// s = H^-1 g from the Cholesky factor C of H.
template <int Q> inline void cholesky_solve(const double *C, const double *g, double *s) {
  if constexpr (Q == 1) {
    s[0] = g[0] / (C[0] * C[0]);
  } else {
    double u[Q];
    for (int a = 0; a < Q; ++a) {
      double v = g[a];
      for (int k = 0; k < a; ++k)
        v = v - C[at<Q>(a, k)] * u[k];
      u[a] = v / C[at<Q>(a, a)];
    }
    for (int a = Q - 1; a >= 0; --a) {
      double v = u[a];
      for (int k = a + 1; k < Q; ++k)
        v = v - C[at<Q>(k, a)] * s[k];
      s[a] = v / C[at<Q>(a, a)];
    }
  }
}

// The lower-triangular L with L L^T = H^-1 (packed), for H positive
// definite; returns log|L|.
template <int Q> inline double inverse_factor(const double *H, double *L) {
  if constexpr (Q == 1) {
    L[0] = 1.0 / std::sqrt(H[0]);
    return -0.5 * std::log(H[0]);
  } else {
    // H = U D U^T, U unit upper: pivots from the last row up.
    double S[Q][Q], U[Q][Q] = {}, d[Q];
    unpack_symmetric<Q>(H, S);
    for (int j = Q - 1; j >= 0; --j) {
      // W[i] = U[i][j] d[j] for i < j, formed from the rows below j.
      double dj = S[j][j];
      for (int k = j + 1; k < Q; ++k)
        dj = dj - U[j][k] * (U[j][k] * d[k]);
      d[j] = dj;
      U[j][j] = 1.0;
      for (int i = 0; i < j; ++i) {
        double v = S[i][j];
        for (int k = j + 1; k < Q; ++k)
          v = v - U[i][k] * (U[j][k] * d[k]);
        U[i][j] = v / dj;
      }
    }
    // L = U^-T D^-1/2: U^-T is unit lower, solved column by column.
    double log_det = 0.0;
    for (int c = 0; c < Q; ++c) {
      const double scale = 1.0 / std::sqrt(d[c]);
      double col[Q] = {};
      col[c] = 1.0;
      for (int a = c + 1; a < Q; ++a) {
        double v = 0.0;
        for (int k = c; k < a; ++k)
          v = v - U[k][a] * col[k];
        col[a] = v;
      }
      for (int a = c; a < Q; ++a)
        L[at<Q>(a, c)] = col[a] * scale;
      log_det = log_det + std::log(d[c]);
    }
    return -0.5 * log_det;
  }
}

// The derivative dL of the inverse factor for a symmetric change dH (full
// Q x Q), and d log|L| as the return value (see the head of the file).
template <int Q>
inline double inverse_factor_derivative(const double *L, const double (*dH)[Q], double *dL) {
  double Lf[Q][Q];
  unpack_lower<Q>(L, Lf);
  // M = L^T dH L.
  double dHL[Q][Q], M[Q][Q];
  for (int a = 0; a < Q; ++a)
    for (int c = 0; c < Q; ++c) {
      double v = 0.0;
      for (int k = c; k < Q; ++k)
        v = v + dH[a][k] * Lf[k][c];
      dHL[a][c] = v;
    }
  for (int a = 0; a < Q; ++a)
    for (int c = a; c < Q; ++c) {
      double v = 0.0;
      for (int k = a; k < Q; ++k)
        v = v + Lf[k][a] * dHL[k][c];
      M[a][c] = v;
    }
  // X = Phi(M) upper; dL = -L X^T, lower: dL[a][c] = -sum_k L[a][k] X[c][k], c <= k <= a.
  double trace = 0.0;
  for (int a = 0; a < Q; ++a)
    trace = trace + 0.5 * M[a][a];
  for (int c = 0; c < Q; ++c)
    for (int a = c; a < Q; ++a) {
      double v = 0.0;
      for (int k = c; k <= a; ++k)
        v = v + Lf[a][k] * (k == c ? 0.5 * M[c][c] : M[c][k]);
      dL[at<Q>(a, c)] = -v;
    }
  return -trace;
}

// F^T S F for a full symmetric S and the lower-triangular F (full).
template <int Q>
inline void congruence(const double (*F)[Q], const double (*S)[Q], double (*out)[Q]) {
  double SF[Q][Q];
  for (int a = 0; a < Q; ++a)
    for (int n = 0; n < Q; ++n) {
      double v = S[a][n] * F[n][n];
      for (int c = n + 1; c < Q; ++c)
        v = v + S[a][c] * F[c][n];
      SF[a][n] = v;
    }
  for (int m = 0; m < Q; ++m)
    for (int n = 0; n <= m; ++n) {
      double v = F[m][m] * SF[m][n];
      for (int a = m + 1; a < Q; ++a)
        v = v + F[a][m] * SF[a][n];
      out[m][n] = out[n][m] = v;
    }
}

// b = F z for the packed lower factor F.
template <int Q> inline void factor_times(const double *F, const double *z, double *b) {
  for (int a = 0; a < Q; ++a) {
    double v = F[at<Q>(a, 0)] * z[0];
    for (int c = 1; c <= a; ++c)
      v = v + F[at<Q>(a, c)] * z[c];
    b[a] = v;
  }
}

} // namespace agq
} // namespace velmoran

#endif
