// Ordered categories y = 1 .. J with a cumulative link: P(y <= j | eta) =
// F(theta_j - eta) for the thresholds theta_1 < .. < theta_{J-1}, so that
// category y has chance P = F(U) - F(L), U = theta_y - eta, L = theta_{y-1}
// - eta, with U absent (F = 1) for y = J and L absent (F = 0) for y = 1.
// The linear predictor has no intercept: the thresholds take its place.
//
// The thresholds are the family's two side values (agq/side.h), the upper
// U + eta and the lower L + eta, and their parameters follow the fixed
// effects in par on an unconstrained scale: a_1 = theta_1 and a_j =
// log(theta_j - theta_{j-1}), so every finite par gives ordered thresholds.
// theta_k = a_1 + sum_{i=2..k} e^(a_i) is not linear in a, but the rule
// needs only its first derivatives in a (the side scores and the motion of
// the mode and curvature are first-order), and side_row() lists those: 1
// for a_1 and e^(a_i) for a_2 .. a_k.
//
// With g_U = f(U) / P and g_L = f(L) / P (0 at an absent end), h = f' / f
// and h' its derivative at each end (the link's shape),
//   r = dd/deta = g_L - g_U,   dd/dtheta_upper = g_U,  dd/dtheta_lower = -g_L,
//   dr/dtheta_upper = -g_U (h_U + r),  dr/dtheta_lower = g_L (h_L + r),
//   w = -d2d/deta2 = their sum,
//   dw/dtheta_upper = -g_U ((h_U + r)^2 + h'_U + w),
//   dw/dtheta_lower =  g_L ((h_L + r)^2 + h'_L + w),
//   dw/deta = -(their sum),
// all from dg_U/deta = -g_U (h_U + r), dg_L/deta = -g_L (h_L + r) and d
// depending on eta only through U and L.  Each link gives log P and the
// ratios g from its own cancellation-free forms (Interval below), so a
// category far in either tail keeps its digits.  An absent end is a flag,
// never an infinite threshold: nothing is evaluated there.
#ifndef VELMORAN_FAMILIES_ORDINAL_H
#define VELMORAN_FAMILIES_ORDINAL_H

#include "../logit.h"
#include "contract.h"

#include "../agq/prior.h"
#include "../agq/problem.h"
#include "../agq/side.h"

#include <cmath>
#include <limits>

namespace velmoran {
namespace agq {

// What the terms need of one category's interval: its log chance, as
// log_p + log(1 / inv_p) (inv_p = 1 / P for the pass's deferred product
// where P >= 1 / kMaxDeferred, log_p = 0 then; else inv_p = 1 and log_p =
// log P), the ratios g_U = f(U) / P and g_L = f(L) / P, and the shape h =
// f' / f and h' at each end (all 0 at an absent end).
struct Interval {
  double log_p, inv_p, gu, gl, hu, hl, dhu, dhl;
};

// The logistic F(x) = 1 / (1 + e^-x), each end from e = e^-|x|: F and 1 - F
// as 1 / (1 + e) and e / (1 + e) (whichever side x is on), each to an ulp.
// With f = F (1 - F) the interval factors as P = F(U) (1 - F(L)) m, m = 1 -
// e^(L - U) (as -expm1), three factors below 1 formed without
// cancellation, and the ratios need no density: g_U = (1 - F(U)) / ((1 -
// F(L)) m), g_L = F(L) / (F(U) m); with one end, g_U = 1 - F(U) and g_L =
// F(L).  So a term costs two exponentials and an expm1, and its logarithm
// is deferred.  Where P falls below 1 / kMaxDeferred (a factor may
// underflow) everything comes from the logarithms instead: log F(x) =
// -(max(-x, 0) + log1p(e)), log(1 - F(x)) = -(max(x, 0) + log1p(e)), and
// the ratios as exponentials of their differences.  h = (1 - F) - F, h' =
// -2 F (1 - F).
struct LogisticLink {
  struct End {
    double x, e, F, Fc;
    double log_F() const { return -((x >= 0.0 ? 0.0 : -x) + std::log1p(e)); }
    double log_Fc() const { return -((x >= 0.0 ? x : 0.0) + std::log1p(e)); }
  };
  static End end(double x) {
    const double e = std::exp(-std::fabs(x));
    const double inv = 1.0 / (1.0 + e);
    return x >= 0.0 ? End{x, e, inv, e * inv} : End{x, e, e * inv, inv};
  }
  static Interval interval(bool upper, bool lower, double u, double l) {
    Interval iv{0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    if (upper && lower) {
      const End U = end(u), L = end(l);
      const double m = -std::expm1(l - u);
      const double p = (U.F * L.Fc) * m;
      if (p >= 1.0 / kMaxDeferred) {
        iv.inv_p = 1.0 / p;
        iv.gu = U.Fc / (L.Fc * m);
        iv.gl = L.F / (U.F * m);
      } else {
        const double log_m = std::log(m);
        iv.log_p = (U.log_F() + L.log_Fc()) + log_m;
        iv.gu = std::exp((U.log_Fc() - L.log_Fc()) - log_m);
        iv.gl = std::exp((L.log_F() - U.log_F()) - log_m);
      }
      shape(U, iv.hu, iv.dhu);
      shape(L, iv.hl, iv.dhl);
    } else if (upper) {
      one_end(end(u), true, iv, iv.gu, iv.hu, iv.dhu);
    } else if (lower) {
      one_end(end(l), false, iv, iv.gl, iv.hl, iv.dhl);
    }
    return iv;
  }
  // A category with one end: its chance is the share of F on its side of
  // that end, F(U) below an upper end and 1 - F(L) above a lower one, and
  // the ratio g there is the other share.
  static void one_end(const End &x, bool upper, Interval &iv, double &g, double &h, double &dh) {
    const double P = upper ? x.F : x.Fc;
    if (P >= 1.0 / kMaxDeferred)
      iv.inv_p = 1.0 / P;
    else
      iv.log_p = upper ? x.log_F() : x.log_Fc();
    g = upper ? x.Fc : x.F;
    shape(x, h, dh);
  }
  static void shape(const End &x, double &h, double &dh) {
    h = x.Fc - x.F;
    dh = -2.0 * (x.F * x.Fc);
  }
};

// The normal F = Phi, its tails from R's pnorm on the log scale.  Both ends
// in one tail: P is the difference of the two tail areas, log P = log A +
// log(1 - B / A) with A the larger; ends on both sides of 0: P = (erf(u /
// sqrt 2) + erf(-l / sqrt 2)) / 2, two positive terms.  g = exp(log phi -
// log P), h = -x, h' = -1.
struct NormalLink {
  static constexpr double kLogSqrt2Pi = 0.918938533204672741780329736406;
  static constexpr double kInvSqrt2 = 0.707106781186547524400844362105;
  static double log_cdf(double x) { return Rf_pnorm5(x, 0.0, 1.0, 1, 1); }
  static double log_upper(double x) { return Rf_pnorm5(x, 0.0, 1.0, 0, 1); }
  static double log_interval(double l, double u) {
    if (l >= 0.0) {
      const double a = log_upper(l), b = log_upper(u);
      return a + std::log(-std::expm1(b - a));
    }
    if (u <= 0.0) {
      const double a = log_cdf(u), b = log_cdf(l);
      return a + std::log(-std::expm1(b - a));
    }
    return std::log(0.5 * (std::erf(u * kInvSqrt2) + std::erf(-l * kInvSqrt2)));
  }
  static double log_density(double x) { return -0.5 * (x * x) - kLogSqrt2Pi; }
  static Interval interval(bool upper, bool lower, double u, double l) {
    Interval iv{0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    if (upper && lower)
      iv.log_p = log_interval(l, u);
    else if (upper)
      iv.log_p = log_cdf(u);
    else if (lower)
      iv.log_p = log_upper(l);
    if (upper) {
      iv.gu = std::exp(log_density(u) - iv.log_p);
      iv.hu = -u;
      iv.dhu = -1.0;
    }
    if (lower) {
      iv.gl = std::exp(log_density(l) - iv.log_p);
      iv.hl = -l;
      iv.dhl = -1.0;
    }
    return iv;
  }
};

template <class Link> class OrdinalTerms {
public:
  using Response = int;
  static constexpr bool kUsesMean = false;
  static constexpr int kExtraScores = 0;
  static constexpr bool kDeferredLog = true; // the logistic's 1 / P (Interval)
  static constexpr int kSides = 2;           // 0: the upper threshold, 1: the lower
  static constexpr bool kSideDesign = false; // the category gives side_row()

  // theta: the J - 1 thresholds; step[i] = e^(a_i), the i-th increment
  // (step[0] unused).
  OrdinalTerms(const int *y, int J, const double *theta, const double *step)
      : y_(y), J_(J), theta_(theta), step_(step) {}

  template <bool Curvature> Term term(Index t, double eta, double, double *ds) const {
    const Interval e = ends(t, eta);
    const double r = e.gl - e.gu;
    ds[0] = e.gu;
    ds[1] = -e.gl;
    Term tm{e.log_p, r, 0.0, 0.0, e.inv_p};
    if constexpr (Curvature)
      tm.w = -e.gu * (e.hu + r) + e.gl * (e.hl + r);
    return tm;
  }

  Slopes slopes(Index t, double eta, double, SideSlopes &ss) const {
    const Interval e = ends(t, eta);
    const double r = e.gl - e.gu;
    const double su = e.hu + r, sl = e.hl + r;
    ss.rs[0] = -e.gu * su;
    ss.rs[1] = e.gl * sl;
    const double w = ss.rs[0] + ss.rs[1];
    ss.ws[0] = -e.gu * ((su * su + e.dhu) + w);
    ss.ws[1] = e.gl * ((sl * sl + e.dhl) + w);
    return {w, -(ss.ws[0] + ss.ws[1]), 0.0, 0.0};
  }

  // d theta_k / d a: 1 for a_1, e^(a_i) for a_2 .. a_k (k 1-based).
  template <class Add> void side_row(Index t, int m, const Add &add) const {
    const int y = category(t);
    const int k = m == 0 ? y : y - 1; // the threshold's 1-based index
    if (k < 1 || k > J_ - 1)
      return;
    add(0, 1.0);
    for (int i = 1; i < k; ++i)
      add(static_cast<Index>(i), step_[i]);
  }

  // J - 1 = p2 threshold parameters after the fixed effects.  A category
  // outside 1 .. J makes every threshold NaN (the log-likelihood with it),
  // and reads are clamped to 1 .. J, so no value of y is read outside the
  // thresholds.
  template <class Run> static void with(const FamilyData &d, const Run &run) {
    const int J = d.X2.p + 1;
    const double *a = d.par + d.p;
    double *theta = scratch(static_cast<Index>(J));
    double *step = scratch(static_cast<Index>(J));
    bool valid = true;
    for (Index t = 0; t < d.N; ++t)
      valid = valid && d.y[t] >= 1 && d.y[t] <= J;
    step[0] = 0.0;
    if (J > 1)
      theta[0] = a[0];
    for (int i = 1; i < J - 1; ++i) {
      step[i] = std::exp(a[i]);
      theta[i] = theta[i - 1] + step[i];
    }
    if (!valid)
      for (int i = 0; i < J - 1; ++i)
        theta[i] = std::numeric_limits<double>::quiet_NaN();
    run(OrdinalTerms(d.y, J, theta, step), StandardNormal{});
  }

private:
  int category(Index t) const {
    const int y = y_[t];
    return y < 1 ? 1 : (y > J_ ? J_ : y);
  }

  Interval ends(Index t, double eta) const {
    const int y = category(t);
    const bool upper = y < J_;
    const bool lower = y > 1;
    const double u = upper ? theta_[y - 1] - eta : 0.0;
    const double l = lower ? theta_[y - 2] - eta : 0.0;
    return Link::interval(upper, lower, u, l);
  }

  const int *y_;
  int J_;
  const double *theta_, *step_;
};

} // namespace agq
} // namespace velmoran

#endif
