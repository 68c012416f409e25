// Negative binomial with variance mu (1 + alpha) (NB1): size theta =
// mu / alpha moves with the mean, and the success probability
// 1 / (1 + alpha) does not.  The extra parameter on the library's scale is
// log alpha.  The log density less lgamma(y + 1) is
//   lgamma(y + theta) - lgamma(theta) - theta log1p(alpha) + y log(alpha / (1 + alpha)).
// With R(theta) = lgamma(y + theta) - lgamma(theta) and the operator
// D = theta d/dtheta = d/deta (theta = exp(eta) / alpha), write
//   r0 = D R = theta (psi(y + theta) - psi(theta)),   D1 = r0 - y,
//   T = D^2 R,   U = D^3 R,   la = log1p(alpha),   p = alpha / (1 + alpha),
//   phi_a = la - p = log1p(alpha) - alpha / (1 + alpha)  (~ alpha^2 / 2),
// then
//   r = r0 - theta la,   w = theta la - T,   w3 = theta la - U,
//   d d / d log alpha = -D1 + theta phi_a - y p,
//   rx = theta phi_a - T,   wx = U - theta phi_a.
// w is negative where T > theta la (a small alpha and counts well above the
// mean): the log density is not concave in eta there, which the mode search
// meets with its gradient steps.
//
// As alpha -> 0 (the Poisson limit) theta grows and r0 -> y, T, U, D1 ->
// O(y^2 / theta) while each is a difference of terms of order theta log
// theta; three forms keep every one of them to a few ulp:
//  - theta < 10, y <= 32: the sums over j < y of
//      r0: theta / (theta + j),  D1: -j / (theta + j),
//      T: theta j / (theta + j)^2,  U: theta j (j - theta) / (theta + j)^3,
//    from D log(theta + j) and its powers; d in the ratio form above, with
//    R by log_gamma_ratio (negbin_terms.h), which at theta < 10 cancels
//    against nothing.
//  - theta >= 10 (any y): Stirling's series of R differentiated term by
//    term.  With u = y / theta, a = 1 / (theta + y), t = theta a and
//    s = y a = 1 - t, its main part M = (theta + y - 1/2) log(theta + y) -
//    (theta - 1/2) log theta - y has
//      D M   = theta log1p(u) + y a / 2,
//      D M - y = theta (log1p(u) - u) + y a / 2,
//      D^2 M = theta phi(s) - theta y a^2 / 2,            phi(s) = -log(1 - s) - s,
//      D^3 M = theta (phi(s) - s^2) + theta y a^2 (1/2 - s),
//    phi and log1p(u) - u by their own series (log_forms.h), so the large
//    parts cancel on paper; the correction terms c_k ((theta + y)^-n -
//    theta^-n), n = 2k - 1, have D^m(a^n) from D a = -t a, D t = t (1 - t):
//      D a^n = -n t a^n,  D^2 a^n = -n t a^n (1 - (n + 1) t),
//      D^3 a^n = -n t a^n (1 - 3 (n + 1) t + (n + 1) (n + 2) t^2),
//    and are below 1e-2 / theta in size, so their plain differences err by
//    far less than an ulp of the result.  The density there is
//    d = excess(y, theta) + y eta - (theta + y) la, with the excess of
//    negbin_terms.h (-> 0) and (theta + y) la -> mu.
//  - theta < 10, y > 32: R's polygamma functions, whose values at y + theta
//    exceed those at theta by psi(42) - psi(10) or more.  The combinations
//    psi(theta) + theta psi1(theta) and psi(theta) + 3 theta psi1(theta) +
//    theta^2 psi2(theta) of T and U have terms of order 1/theta that cancel
//    as theta -> 0; below theta = 1 they are taken at theta + 1 (the
//    recurrences remove the 1/theta terms exactly).
#ifndef VELMORAN_FAMILIES_NBINOM1_H
#define VELMORAN_FAMILIES_NBINOM1_H

#include "contract.h"

#include "../agq/prior.h"
#include "../negbin_terms.h"
#include "log_forms.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace velmoran {
namespace agq {

class NBinom1Terms {
public:
  using Response = int;
  static constexpr bool kUsesMean = true;
  static constexpr int kExtraScores = 1;
  static constexpr bool kDeferredLog = false;

  NBinom1Terms(const int *y, double log_alpha)
      : y_(y), alpha_(std::exp(log_alpha)), inv_alpha_(1.0 / alpha_), la_(std::log1p(alpha_)),
        p_(alpha_ / (1.0 + alpha_)),
        log_p_(alpha_ < 1.0 ? log_alpha - la_ : -std::log1p(inv_alpha_)),
        phi_a_(-forms::log1p_minus(-p_)) {}

  // What the derivatives in eta need of R at theta: D R, D R - y, D^2 R and
  // D^3 R (the last two only when asked).
  struct Ratio {
    double r0, D1, T, U;
  };

  static Ratio ratio(double y, double theta, bool second, bool third) {
    Ratio q{0.0, 0.0, 0.0, 0.0};
    if (y == 0.0)
      return q;
    if (theta < forms::kSeriesFrom && y <= static_cast<double>(nb_detail::kSummedCounts)) {
      // j = 0 adds 1 to r0 (its limit at theta = 0 too) and nothing else.
      q.r0 = 1.0;
      const int n = static_cast<int>(y);
      for (int j = 1; j < n; ++j) {
        const double jd = static_cast<double>(j), inv = 1.0 / (theta + jd);
        q.r0 = q.r0 + theta * inv;
        q.D1 = q.D1 - jd * inv;
        if (second)
          q.T = q.T + (theta * jd) * (inv * inv);
        if (third)
          q.U = q.U + (theta * jd) * (jd - theta) * (inv * inv * inv);
      }
      return q;
    }
    if (theta >= forms::kSeriesFrom)
      return series_ratio(y, theta, second, third);
    const double x1 = y + theta;
    const double psi_x1 = Rf_digamma(x1);
    q.r0 = theta * (psi_x1 - Rf_digamma(theta));
    q.D1 = q.r0 - y;
    const double low = theta < 1.0 ? theta + 1.0 : theta;
    if (second) {
      const double g = Rf_digamma(low) + theta * Rf_trigamma(low);
      q.T = theta * ((psi_x1 + theta * Rf_trigamma(x1)) - g);
    }
    if (third) {
      const double k =
          Rf_digamma(low) + 3.0 * theta * Rf_trigamma(low) + (theta * theta) * Rf_tetragamma(low);
      q.U = theta *
            ((psi_x1 + 3.0 * theta * Rf_trigamma(x1) + (theta * theta) * Rf_tetragamma(x1)) - k);
    }
    return q;
  }

  template <bool Curvature> Term term(Index t, double eta, double mu) const {
    const double yt = static_cast<double>(y_[t]);
    const double theta = mu * inv_alpha_;
    if (!(theta <= DBL_MAX)) {
      const double inf = std::numeric_limits<double>::infinity();
      return {-inf, -inf, inf, -inf, 1.0};
    }
    const Ratio q = ratio(yt, theta, Curvature, false);
    Term tm{0.0, q.r0 - theta * la_, 0.0, (theta * phi_a_ - q.D1) - yt * p_, 1.0};
    if (theta >= forms::kSeriesFrom)
      tm.d = nb_detail::stirling_excess(yt, theta) + yt * eta - (theta + yt) * la_;
    else
      tm.d = (log_gamma_ratio(yt, theta) - theta * la_) + (y_[t] != 0 ? yt * log_p_ : 0.0);
    if constexpr (Curvature)
      tm.w = theta * la_ - q.T;
    return tm;
  }

  Slopes slopes(Index t, double, double mu) const {
    const double theta = mu * inv_alpha_;
    const Ratio q = ratio(static_cast<double>(y_[t]), theta, true, true);
    const double tl = theta * la_, tp = theta * phi_a_;
    return {tl - q.T, tl - q.U, tp - q.T, q.U - tp};
  }

  template <class Run> static void with(const FamilyData &d, const Run &run) {
    run(NBinom1Terms(d.y, d.par[d.extra_at]), StandardNormal{});
  }

private:
  static Ratio series_ratio(double y, double theta, bool second, bool third) {
    static constexpr double c[7] = {1.0 / 12.0,   -1.0 / 360.0,      1.0 / 1260.0, -1.0 / 1680.0,
                                    1.0 / 1188.0, -691.0 / 360360.0, 1.0 / 156.0};
    const double u = y / theta, a = 1.0 / (theta + y), b = 1.0 / theta;
    const double t = theta * a, s = y * a;
    const double half_ya = 0.5 * s;
    Ratio q;
    double B1 = 0.0, B2 = 0.0, B3 = 0.0, an = a, bn = b;
    for (int k = 0; k < 7; ++k) {
      const double n = static_cast<double>(2 * k + 1);
      const double tan = t * an;
      B1 = B1 - c[k] * n * (tan - bn);
      if (second)
        B2 = B2 - c[k] * (n * tan * (1.0 - (n + 1.0) * t) + n * n * bn);
      if (third)
        B3 = B3 - c[k] * (n * tan * (1.0 - 3.0 * (n + 1.0) * t + (n + 1.0) * (n + 2.0) * (t * t)) -
                          n * n * n * bn);
      an = an * (a * a);
      bn = bn * (b * b);
    }
    q.r0 = (theta * std::log1p(u) + half_ya) + B1;
    q.D1 = (theta * forms::log1p_minus(u) + half_ya) + B1;
    const double phi = -forms::log1p_minus(-s);
    const double theta_ya2 = theta * (s * a);
    q.T = second ? (theta * phi - 0.5 * theta_ya2) + B2 : 0.0;
    q.U = third ? (theta * (phi - s * s) + theta_ya2 * (0.5 - s)) + B3 : 0.0;
    return q;
  }

  const int *y_;
  double alpha_, inv_alpha_, la_, p_, log_p_, phi_a_;
};

} // namespace agq
} // namespace velmoran

#endif
