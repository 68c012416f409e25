// The motion of the rule's points with the parameters, for the exact
// gradient.  The points z_k = zhat + L x_k move with zhat through the mode
// equation g(zhat) = 0 (dzhat = H^-1 dg) and with L through H (linalg.h),
// which adds to each parameter's score
//   d log|L| + E[g(z_k)]^T dzhat + sum_(a>=c) E[g_a(z_k) x_kc] dL_ac,
// so that the gradient is the exact derivative of the returned
// log-likelihood at any number of nodes; without it the two agree only to
// the accuracy of the rule (skewed clusters at 10 nodes: 1e-4 and worse),
// which would leave an optimiser's gradient and objective at odds.
//
// Every parameter's direct moves of g = F^T S(F z) - z and
// H = I + F^T W(F z) F come from the sums of pass.h's gather_slopes at the
// mode: the fixed effects through eta, the factor entries F_ac through b =
// F z and the congruence, the family's extra parameter through r and w.
#ifndef VELMORAN_AGQ_MOTION_H
#define VELMORAN_AGQ_MOTION_H

#include "linalg.h"
#include "pass.h"

namespace velmoran {
namespace agq {

// Where every parameter sits in par.
struct Layout {
  int p;
  Index npar, effect_at, extra_at;
  bool extra;
};

template <int Q> struct Motion {
  const SlopeSums<Q> &s;
  double F[Q][Q];
  double Hinv[Q][Q];
  double Hz[Q][Q][Q]; // dH/dz_c
  const double *L, *zhat, *Eg, *Egx;

  Motion(const SlopeSums<Q> &sums, const double *Fp, const double *Lp, const double *z,
         const double *eg, const double *egx)
      : s(sums), F{}, Hinv{}, Hz{}, L(Lp), zhat(z), Eg(eg), Egx(egx) {
    unpack_lower<Q>(Fp, F);
    double Lf[Q][Q];
    unpack_lower<Q>(L, Lf);
    for (int a = 0; a < Q; ++a)
      for (int c = 0; c < Q; ++c) {
        double v = 0.0;
        for (int e = 0; e < Q; ++e)
          v = v + Lf[a][e] * Lf[c][e];
        Hinv[a][c] = v;
      }
    // dH/dz_c' = F^T (sum_a T[.][.][a] F[a][c']) F.
    for (int cp = 0; cp < Q; ++cp) {
      double M[Q][Q];
      for (int m = 0; m < Q; ++m)
        for (int n = 0; n < Q; ++n) {
          double v = 0.0;
          for (int a = 0; a < Q; ++a)
            v = v + s.T[m][n][a] * F[a][cp];
          M[m][n] = v;
        }
      congruence<Q>(F, M, Hz[cp]);
    }
  }

  // One parameter's score correction from its direct moves dg and dH.
  double correction(const double *dg, const double *dHdirect) const {
    double dz[Q];
    for (int a = 0; a < Q; ++a) {
      double v = 0.0;
      for (int c = 0; c < Q; ++c)
        v = v + Hinv[a][c] * dg[c];
      dz[a] = v;
    }
    double dH[Q][Q];
    for (int m = 0; m < Q; ++m)
      for (int n = 0; n < Q; ++n) {
        double v = dHdirect[m * Q + n];
        for (int c = 0; c < Q; ++c)
          v = v + Hz[c][m][n] * dz[c];
        dH[m][n] = v;
      }
    double dL[packed<Q>];
    double v = inverse_factor_derivative<Q>(L, dH, dL);
    for (int a = 0; a < Q; ++a)
      v = v + Eg[a] * dz[a];
    for (int k = 0; k < packed<Q>; ++k)
      v = v + Egx[k] * dL[k];
    return v;
  }

  void store(const double (*M)[Q], double *out) const {
    for (int m = 0; m < Q * Q; ++m)
      out[m] = M[m / Q][m % Q];
  }

  // The direct moves of every parameter (DG: npar x Q, DH: npar x Q x Q,
  // zeroed here), before the prior adds its own.
  void direct(const Layout &lay, double *DG, double *DH) const {
    for (Index k = 0; k < lay.npar * (Q + Q * Q); ++k)
      DG[k] = 0.0;
    for (int j = 0; j < lay.p; ++j) {
      const double *Aj = s.A + static_cast<Index>(j) * Q, *Bj = s.B + static_cast<Index>(j) * Q * Q;
      double *dg = DG + static_cast<Index>(j) * Q;
      for (int c = 0; c < Q; ++c) {
        double v = 0.0;
        for (int a = 0; a < Q; ++a)
          v = v + F[a][c] * Aj[a];
        dg[c] = -v;
      }
      double M[Q][Q], dHd[Q][Q];
      for (int a = 0; a < Q; ++a)
        for (int c = 0; c < Q; ++c)
          M[a][c] = Bj[a * Q + c];
      congruence<Q>(F, M, dHd);
      store(dHd, DH + static_cast<Index>(j) * Q * Q);
    }
    // Factor entries F_ac (a >= c), in packed order.
    int k = 0;
    for (int c = 0; c < Q; ++c)
      for (int a = c; a < Q; ++a, ++k) {
        const Index at_k = lay.effect_at + static_cast<Index>(k);
        double *dg = DG + at_k * Q;
        for (int e = 0; e < Q; ++e) {
          double v = e == c ? s.S[a] : 0.0;
          for (int bi = 0; bi < Q; ++bi)
            v = v - F[bi][e] * s.W[bi][a] * zhat[c];
          dg[e] = v;
        }
        double Ta[Q][Q], dHd[Q][Q];
        for (int m = 0; m < Q; ++m)
          for (int n = 0; n < Q; ++n)
            Ta[m][n] = s.T[m][n][a] * zhat[c];
        congruence<Q>(F, Ta, dHd);
        // E^T W F + F^T W E with E = e_a e_c^T: row and column c get (W F)[a][.].
        for (int n = 0; n < Q; ++n) {
          double wf = 0.0;
          for (int bi = 0; bi < Q; ++bi)
            wf = wf + s.W[a][bi] * F[bi][n];
          dHd[c][n] = dHd[c][n] + wf;
          dHd[n][c] = dHd[n][c] + wf;
        }
        store(dHd, DH + at_k * Q * Q);
      }
    if (lay.extra) {
      double *dg = DG + lay.extra_at * Q;
      for (int c = 0; c < Q; ++c) {
        double v = 0.0;
        for (int a = 0; a < Q; ++a)
          v = v + F[a][c] * s.Rx[a];
        dg[c] = v;
      }
      double dHd[Q][Q];
      congruence<Q>(F, s.Wx, dHd);
      store(dHd, DH + lay.extra_at * Q * Q);
    }
  }
};

} // namespace agq
} // namespace velmoran

#endif
