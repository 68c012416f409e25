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
    constexpr int order = Curvature ? 1 : 0;
    const Shape sa = shape<order>(p.a), sb = shape<order>(p.b);
    const double kappa = kappa_of(p, sa, sb);
    Term tm{density(t, p, sa, sb), 0.0, 0.0, 0.0, 1.0};
    tm.r = phi_ * p.m * kappa + (p.a < 1.0 ? p.q : 0.0) - (p.b < 1.0 ? p.mu : 0.0);
    tm.x = phi_ * p.kl + (h(p.a, sa) + h(p.b, sb) - h_phi_);
    if constexpr (Curvature)
      tm.w = curvature(p, sa, sb, kappa);
    return tm;
  }

  Slopes slopes(Index t, double eta, double) const {
    const Point p = at(t, eta);
    const Shape sa = shape<2>(p.a), sb = shape<2>(p.b);
    const double kappa = kappa_of(p, sa, sb);
    const double pm = phi_ * p.m, pm2 = pm * pm;
    const double one_m2mu = p.q - p.mu;
    const double small = (p.a < 1.0 ? 1.0 : 0.0) + (p.b < 1.0 ? 1.0 : 0.0);
    const double P1 = sa.psi1 + sb.psi1;
    const double moved = kappa + (p.b * sb.psi1 - p.a * sa.psi1);
    Slopes sl;
    sl.w = curvature(p, sa, sb, kappa);
    sl.w3 = 3.0 * pm2 * one_m2mu * P1 + pm2 * pm * (sa.psi2 - sb.psi2) -
            pm * kappa * (1.0 - 6.0 * p.m) + p.m * one_m2mu * small;
    sl.rx = pm * moved;
    sl.wx = pm2 * (2.0 * P1 + p.a * sa.psi2 + p.b * sb.psi2) - pm * one_m2mu * moved;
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

  // G, psi1 and psi2 of one shape x, shifted by one below 1 (see above),
  // and, below kSeriesFrom, lgamma(x + n) and the product x (x + 1) ...
  // (x + n - 1) of its recurrence (forms::log_gamma): log_gamma(x) is top
  // - log(product).  One pass of the recurrence gives every function
  // (one division per shift, where the separate functions took one per
  // shift each, and G took psi twice), and the density takes the log of
  // both shapes' products at once.  Order 0 leaves psi1 and psi2 out, 1
  // psi2.
  struct Shape {
    double g, psi1, psi2, top, product;
  };

  template <int Order> static Shape shape(double x) {
    Shape s{0.0, 0.0, 0.0, 0.0, 1.0};
    const int n = forms::detail::shifts_below_series(x);
    if (n == 0) {
      // x >= kSeriesFrom, or outside the domain (NaN from the series).
      s.g = x < 1.0 ? std::log(x) - forms::digamma(x + 1.0) : forms::log_minus_digamma(x);
      if constexpr (Order >= 1)
        s.psi1 = forms::trigamma(x < 1.0 ? x + 1.0 : x);
      if constexpr (Order >= 2)
        s.psi2 = forms::tetragamma(x < 1.0 ? x + 1.0 : x);
      return s;
    }
    const double y = x + static_cast<double>(n), ly = std::log(y);
    const double v = 1.0 / y;
    s.top = ((y - 0.5) * ly - y) + (0.5 * forms::kLogTwoPi + forms::stirling_series(v));
    // The sums from the smallest term up, as in forms::digamma; below 1 the
    // term of x itself is left out (the shift by one).
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, product = 1.0;
    const int last = x < 1.0 ? 1 : 0;
    for (int i = n - 1; i >= last; --i) {
      const double xi = x + static_cast<double>(i), u = 1.0 / xi;
      s1 = s1 + u;
      if constexpr (Order >= 1)
        s2 = s2 + u * u;
      if constexpr (Order >= 2)
        s3 = s3 + 2.0 * (u * u * u);
      product = product * xi;
    }
    s.product = last == 1 ? product * x : product;
    s.g = std::log(x) - (forms::digamma_of_series(ly, v) - s1);
    if constexpr (Order >= 1)
      s.psi1 = forms::trigamma_of_series(v) + s2;
    if constexpr (Order >= 2)
      s.psi2 = forms::tetragamma_of_series(v) - s3;
    return s;
  }

  static double kappa_of(const Point &p, const Shape &sa, const Shape &sb) {
    return (p.log_ratio_1 - p.log_ratio_2) + (sa.g - sb.g);
  }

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
    // Near 0 the series gives L(z) = log1p(z) - z <= 0, and log1p(z) = z +
    // L(z) from it: for z < 0 both parts are negative, for z > 0 |L| < 0.2
    // z, so the sum loses nothing.
    double L1, L2;
    if (std::fabs(z1) <= 0.5) {
      L1 = forms::log1p_minus(z1);
      p.log_ratio_1 = z1 + L1;
    } else {
      p.log_ratio_1 = ly - p.log_mu;
      L1 = p.log_ratio_1 - z1;
    }
    if (std::fabs(z2) <= 0.5) {
      L2 = forms::log1p_minus(z2);
      p.log_ratio_2 = z2 + L2;
    } else {
      p.log_ratio_2 = l1y - p.log_q;
      L2 = p.log_ratio_2 - z2;
    }
    p.kl = p.mu * L1 + p.q * L2;
    return p;
  }

  double density(Index t, const Point &p, const Shape &sa, const Shape &sb) const {
    const double ly = logs_[3 * t], l1y = logs_[3 * t + 1];
    if (p.a >= forms::kSeriesFrom && p.b >= forms::kSeriesFrom)
      return phi_ * p.kl + 0.5 * ((log_phi_ + p.log_mu + p.log_q) - forms::kLogTwoPi) +
             (correction_phi_ - forms::stirling_correction(p.a) - forms::stirling_correction(p.b));
    const double linear = p.a * ly + p.b * l1y;
    if (p.b >= forms::kSeriesFrom)
      return (log_gamma_ratio(p.a, p.b) - log_gamma(p.a, sa)) + linear;
    if (p.a >= forms::kSeriesFrom)
      return (log_gamma_ratio(p.b, p.a) - log_gamma(p.b, sb)) + linear;
    if (!(p.a > 0.0 && p.b > 0.0))
      return (lgamma_phi_ - log_gamma(p.a, sa) - log_gamma(p.b, sb)) + linear;
    // Both products are below 10^10: one logarithm for the two.
    return (lgamma_phi_ - (sa.top + sb.top) + std::log(sa.product * sb.product)) + linear;
  }

  // lgamma(x) from its shape below kSeriesFrom, else (and outside the
  // domain) forms::log_gamma.
  static double log_gamma(double x, const Shape &s) {
    return x > 0.0 && x < forms::kSeriesFrom ? s.top - std::log(s.product) : forms::log_gamma(x);
  }

  // H(x) = x G(x); below 1, x G(x) = x (log x - psi(x + 1)) + 1.
  static double h(double x, const Shape &s) { return x < 1.0 ? x * s.g + 1.0 : x * s.g; }

  double curvature(const Point &p, const Shape &sa, const Shape &sb, double kappa) const {
    const double pm = phi_ * p.m;
    const double small = (p.a < 1.0 ? 1.0 : 0.0) + (p.b < 1.0 ? 1.0 : 0.0);
    return (pm * pm) * (sa.psi1 + sb.psi1) - pm * (p.q - p.mu) * kappa + p.m * small;
  }

  const double *y_;
  double phi_, log_phi_, lgamma_phi_, correction_phi_, h_phi_;
  double *logs_;
};

} // namespace agq
} // namespace velmoran

#endif
