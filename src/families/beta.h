// Beta responses 0 < y < 1 with logit link, mean mu = 1 / (1 + exp(-eta))
// and precision phi (the extra parameter on the library's scale is
// log phi; the variance is mu (1 - mu) / (1 + phi)).  With a = mu phi,
// b = (1 - mu) phi, the log density less the constant -log y - log(1 - y) is
//   d = lgamma(phi) - lgamma(a) - lgamma(b) + a log y + b log(1 - y).
// Every quantity is formed from q = 1 - mu, log mu and log(1 - mu) taken
// from eta on the side where exp cannot overflow, so mu near 0 or 1 keeps
// its relative digits (eta = -30 and 30 alike).
//
// Large precision.  With a, b >= 10 the gamma functions cancel to
// -a log mu - b log q + (log(phi mu q) - log 2 pi) / 2 + corrections, and
// the rest is phi times the Kullback-Leibler-like sum
//   mu log(y / mu) + q log((1 - y) / q) = mu L(z1) + q L(z2),
//   z1 = (y - mu) / mu,  z2 = -(y - mu) / q,  L(z) = log1p(z) - z,
// where the linear terms mu z1 + q z2 = 0 cancel exactly on paper: both
// L are <= 0, so nothing cancels in floating point and d keeps its digits
// at phi = 1e8 (the plain sum of lgamma values near 1e9 keeps none).  y - mu
// is formed on the side of 1/2 where it is a difference of two accurate
// numbers (q - (1 - y) above), and where |z| > 1/2 the logarithms are taken
// as differences of log y and log mu, so y far from mu loses nothing to the
// rounding of y / mu.  With one of a, b below 10 the larger one's lgamma
// cancels against lgamma(phi) through log_gamma_ratio (negbin_terms.h).
//
// Derivatives, with m = mu q = d mu / d eta, G(x) = log x - psi(x) and
// kappa = log(y / mu) - log((1 - y) / q) + G(a) - G(b) (the score y* - mu*
// of the beta regression literature, written without its large parts):
//   r  = phi m kappa,
//   w  = phi^2 m^2 (psi1(a) + psi1(b)) - phi m (1 - 2 mu) kappa,
//   w3 = 3 phi^2 m^2 (1 - 2 mu) P1 + phi^3 m^3 (psi2(a) - psi2(b))
//        - phi m kappa (1 - 6 m),                 P1 = psi1(a) + psi1(b),
//   x  = d d / d log phi = phi (mu L(z1) + q L(z2)) + H(a) + H(b) - H(phi),
//        H(x) = x G(x) (-> 1/2 as x grows),
//   rx = phi m (kappa + b psi1(b) - a psi1(a)),
//   wx = phi^2 m^2 (2 P1 + a psi2(a) + b psi2(b))
//        - phi m (1 - 2 mu) (kappa + b psi1(b) - a psi1(a)).
// Small shape.  Where a -> 0 (mu -> 0 at fixed phi) psi1(a) ~ 1/a^2,
// psi2(a) ~ -2/a^3 and G(a) ~ 1/a, and the terms of w, w3 and wx of order 1
// cancel (w itself tends to m).  Below a = 1 each is therefore written with
// psi(a + 1), psi1(a + 1), psi2(a + 1) (the recurrences psi(a) = psi(a + 1)
// - 1/a etc.) and the 1/a parts summed on paper: they add m to w,
// m (1 - 2 mu) to w3, q to r and nothing to rx and wx; likewise for b.
#ifndef VELMORAN_FAMILIES_BETA_H
#define VELMORAN_FAMILIES_BETA_H

#include "contract.h"

#include "../agq/prior.h"
#include "../negbin_terms.h"
#include "log_forms.h"

#include <cmath>

namespace velmoran {
namespace agq {

class BetaTerms {
public:
  using Response = double;
  static constexpr bool kUsesMean = false;
  static constexpr int kExtraScores = 1;
  static constexpr bool kDeferredLog = false;

  // log y, log(1 - y) and 1 - y per observation, from R_alloc on the
  // calling thread.
  BetaTerms(const double *y, Index N, double log_precision)
      : y_(y), phi_(std::exp(log_precision)), log_phi_(log_precision),
        lgamma_phi_(Rf_lgammafn(phi_)),
        correction_phi_(phi_ >= forms::kSeriesFrom ? forms::stirling_correction(phi_) : 0.0),
        h_phi_(phi_ * forms::log_minus_digamma(phi_)), logs_(scratch(3 * N)) {
    for (Index t = 0; t < N; ++t) {
      logs_[3 * t] = std::log(y[t]);
      logs_[3 * t + 1] = std::log1p(-y[t]);
      logs_[3 * t + 2] = 1.0 - y[t];
    }
  }

  template <bool Curvature> Term term(Index t, double eta, double) const {
    const Point p = at(t, eta);
    const Shapes s = shapes(p, Curvature, false);
    Term tm{density(t, p), 0.0, 0.0, 0.0, 1.0};
    tm.r = phi_ * p.m * s.kappa + (p.a < 1.0 ? p.q : 0.0) - (p.b < 1.0 ? p.mu : 0.0);
    tm.x = phi_ * p.kl + (h(p.a) + h(p.b) - h_phi_);
    if constexpr (Curvature)
      tm.w = curvature(p, s);
    return tm;
  }

  Slopes slopes(Index t, double eta, double) const {
    const Point p = at(t, eta);
    const Shapes s = shapes(p, true, true);
    const double pm = phi_ * p.m, pm2 = pm * pm;
    const double one_m2mu = p.q - p.mu;
    const double small = (p.a < 1.0 ? 1.0 : 0.0) + (p.b < 1.0 ? 1.0 : 0.0);
    const double moved = s.kappa + (p.b * s.psi1_b - p.a * s.psi1_a);
    Slopes sl;
    sl.w = curvature(p, s);
    sl.w3 = 3.0 * pm2 * one_m2mu * s.P1 + pm2 * pm * (s.psi2_a - s.psi2_b) -
            pm * s.kappa * (1.0 - 6.0 * p.m) + p.m * one_m2mu * small;
    sl.rx = pm * moved;
    sl.wx = pm2 * (2.0 * s.P1 + p.a * s.psi2_a + p.b * s.psi2_b) - pm * one_m2mu * moved;
    return sl;
  }

  template <class Run> static void with(const FamilyData &d, const Run &run) {
    run(BetaTerms(d.ydouble, d.N, d.par[d.extra_at]), StandardNormal{});
  }

private:
  // The mean and what is derived from it alone (and y).
  struct Point {
    double mu, q, log_mu, log_q, m, a, b;
    double log_ratio_1, log_ratio_2; // log(y / mu), log((1 - y) / q)
    double kl;                       // mu L(z1) + q L(z2)
  };

  // The polygamma parts, shifted by one below 1 (see above).
  struct Shapes {
    double kappa, P1, psi1_a, psi1_b, psi2_a, psi2_b;
  };

  Point at(Index t, double eta) const {
    Point p;
    const double e = std::exp(-std::fabs(eta)), l = std::log1p(e);
    const double big = 1.0 / (1.0 + e), small = e / (1.0 + e);
    if (eta >= 0.0) {
      p.mu = big;
      p.q = small;
      p.log_mu = -l;
      p.log_q = -eta - l;
    } else {
      p.mu = small;
      p.q = big;
      p.log_mu = eta - l;
      p.log_q = -l;
    }
    p.m = p.mu * p.q;
    p.a = phi_ * p.mu;
    p.b = phi_ * p.q;
    const double ly = logs_[3 * t], l1y = logs_[3 * t + 1], omy = logs_[3 * t + 2];
    const double delta = p.mu <= 0.5 ? y_[t] - p.mu : p.q - omy;
    const double z1 = delta / p.mu, z2 = -delta / p.q;
    const bool near1 = std::fabs(z1) <= 0.5, near2 = std::fabs(z2) <= 0.5;
    p.log_ratio_1 = near1 ? std::log1p(z1) : ly - p.log_mu;
    p.log_ratio_2 = near2 ? std::log1p(z2) : l1y - p.log_q;
    const double L1 = near1 ? forms::log1p_minus(z1) : p.log_ratio_1 - z1;
    const double L2 = near2 ? forms::log1p_minus(z2) : p.log_ratio_2 - z2;
    p.kl = p.mu * L1 + p.q * L2;
    return p;
  }

  double density(Index t, const Point &p) const {
    const double ly = logs_[3 * t], l1y = logs_[3 * t + 1];
    if (p.a >= forms::kSeriesFrom && p.b >= forms::kSeriesFrom)
      return phi_ * p.kl + 0.5 * ((log_phi_ + p.log_mu + p.log_q) - forms::kLogTwoPi) +
             (correction_phi_ - forms::stirling_correction(p.a) - forms::stirling_correction(p.b));
    const double linear = p.a * ly + p.b * l1y;
    if (p.b >= forms::kSeriesFrom)
      return (log_gamma_ratio(p.a, p.b) - forms::log_gamma(p.a)) + linear;
    if (p.a >= forms::kSeriesFrom)
      return (log_gamma_ratio(p.b, p.a) - forms::log_gamma(p.b)) + linear;
    return (lgamma_phi_ - forms::log_gamma(p.a) - forms::log_gamma(p.b)) + linear;
  }

  // G(x) = log x - psi(x) less 1/x below x = 1.
  static double shifted_g(double x) {
    return x < 1.0 ? std::log(x) - forms::digamma(x + 1.0) : forms::log_minus_digamma(x);
  }
  // H(x) = x G(x); below 1, x G(x) = x (log x - psi(x + 1)) + 1.
  static double h(double x) { return x < 1.0 ? x * shifted_g(x) + 1.0 : x * shifted_g(x); }
  static double shifted_trigamma(double x) { return forms::trigamma(x < 1.0 ? x + 1.0 : x); }
  static double shifted_tetragamma(double x) { return forms::tetragamma(x < 1.0 ? x + 1.0 : x); }

  Shapes shapes(const Point &p, bool trigamma, bool tetragamma) const {
    Shapes s{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    s.kappa = (p.log_ratio_1 - p.log_ratio_2) + (shifted_g(p.a) - shifted_g(p.b));
    if (trigamma) {
      s.psi1_a = shifted_trigamma(p.a);
      s.psi1_b = shifted_trigamma(p.b);
      s.P1 = s.psi1_a + s.psi1_b;
    }
    if (tetragamma) {
      s.psi2_a = shifted_tetragamma(p.a);
      s.psi2_b = shifted_tetragamma(p.b);
    }
    return s;
  }

  double curvature(const Point &p, const Shapes &s) const {
    const double pm = phi_ * p.m;
    const double small = (p.a < 1.0 ? 1.0 : 0.0) + (p.b < 1.0 ? 1.0 : 0.0);
    return (pm * pm) * s.P1 - pm * (p.q - p.mu) * s.kappa + p.m * small;
  }

  const double *y_;
  double phi_, log_phi_, lgamma_phi_, correction_phi_, h_phi_;
  double *logs_;
};

} // namespace agq
} // namespace velmoran

#endif
