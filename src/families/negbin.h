#ifndef VELMORAN_FAMILIES_NEGBIN_H
#define VELMORAN_FAMILIES_NEGBIN_H

#include "../negbin_terms.h"
#include "contract.h"

#include "../agq/prior.h"
#include "../simd/lanes.h"

extern "C" double Rf_digamma(double x);

namespace velmoran {
namespace agq {

// Negative binomial with size theta, in the split of negbin_terms.h:
//   d = excess(y, theta) + y eta - (y + theta) L,   L = log(1 + x),  x = mu / theta,
// with excess = lgamma(y + theta) - lgamma(theta) - y log theta formed once
// per observation and one log1p per term.  Below x = 1, with q = 1 / (1 + x)
// and p = x q:
//   r = (y - mu) q,   w = (y + theta) p q,
//   d d / d log theta = [theta (psi(y + theta) - psi(theta)) - y]
//                       - theta (L - x) + (y - mu) p,
// each bracket small when theta is large, so the score keeps its digits all
// the way to the Poisson limit.  Above x = 1 the same quantities come from
// v = theta / mu = 1 / x, which stays finite where mu overflows:
// L = (eta - log theta) + log1p(v), r = theta (y / mu - 1) / (1 + v).
class NegBinTerms {
public:
  using Response = int;
  static constexpr bool kUsesMean = true;
  static constexpr int kExtraScores = 1;
  static constexpr bool kDeferredLog = false;
  // Where the shift is shared the pass runs in lanes (simd/count_lanes.h).
  static constexpr simd::CountKernel simd::LaneKernels::*kCountKernel = &simd::LaneKernels::negbin;

  // Per-observation constants, taken from R_alloc on the calling thread.
  NegBinTerms(const int *y, Index N, double log_theta)
      : y_(y), theta_(std::exp(log_theta)), log_theta_(log_theta), inv_theta_(1.0 / theta_),
        excess_(scratch(N)), digamma_(scratch(N)) {
    // Counts repeat: both constants are evaluated once per distinct small
    // count.
    const int tabled = tabled_counts(y_, N);
    double *table = scratch(2 * static_cast<Index>(tabled));
    for (int v = 0; v < tabled; ++v) {
      table[2 * v] = log_gamma_excess(v, theta_);
      table[2 * v + 1] = digamma_excess(v, theta_);
    }
    for (Index t = 0; t < N; ++t) {
      const bool in_table = y_[t] >= 0 && y_[t] < tabled;
      const double yt = static_cast<double>(y_[t]);
      excess_[t] = in_table ? table[2 * y_[t]] : log_gamma_excess(yt, theta_);
      digamma_[t] = in_table ? table[2 * y_[t] + 1] : digamma_excess(yt, theta_);
    }
  }

  // theta (psi(y + theta) - psi(theta)) - y, which tends to 0 like
  // -y (y - 1) / (2 theta):
  //  - whole y up to 32: -sum_{j < y} j / (theta + j), positive terms;
  //  - theta >= 10: the asymptotic series of psi, its differences written as
  //    multiples of y as in negbin_terms.h's Stirling difference:
  //      theta (log1p(u) - u) + y / (2 (theta + y)) + y a sum_k c_k h_(2k-1),
  //    u = y / theta, a = 1 / (theta + y), c_k = B_2k / (2k), h_n = sum_i
  //    a^(n-i) theta^-i;
  //  - otherwise R's digamma, whose two values differ by at least psi(42) -
  //    psi(10) there, so nothing cancels.
  static double digamma_excess(double y, double theta) {
    if (y == 0.0)
      return 0.0;
    if (y <= 32.0 && y == std::floor(y)) {
      double s = 0.0;
      for (int j = 1; j < static_cast<int>(y); ++j)
        s = s - static_cast<double>(j) / (theta + static_cast<double>(j));
      return s;
    }
    if (theta >= 10.0) {
      static constexpr double c[7] = {1.0 / 12.0,  -1.0 / 120.0,     1.0 / 252.0, -1.0 / 240.0,
                                      1.0 / 132.0, -691.0 / 32760.0, 1.0 / 12.0};
      const double a = 1.0 / (theta + y), b = 1.0 / theta;
      // h_1 = a + b, then h_(n+2) by two steps of h_n = a h_(n-1) + b^n.
      double bpow = b, h = a + b, sum = c[0] * h;
      for (int k = 1; k < 7; ++k) {
        bpow = bpow * b;
        h = a * h + bpow;
        bpow = bpow * b;
        h = a * h + bpow;
        sum = sum + c[k] * h;
      }
      const double u = y / theta;
      return theta * nb_detail::log1p_minus(u) + y / (2.0 * (theta + y)) + y * a * sum;
    }
    return theta * (Rf_digamma(y + theta) - Rf_digamma(theta)) - y;
  }

  template <bool Curvature> Term term(Index t, double eta, double mu) const {
    const double yt = static_cast<double>(y_[t]);
    const double x = mu * inv_theta_;
    Term tm{0.0, 0.0, 0.0, 0.0, 1.0};
    double L;
    if (x <= 1.0) {
      // log(1 + x) is exact to an ulp of 1; (y + theta) magnifies that, so
      // log1p keeps the relative digits where x is small.
      L = x < 0.25 ? std::log1p(x) : std::log(1.0 + x);
      const double q = 1.0 / (1.0 + x), p = x * q;
      tm.r = (yt - mu) * q;
      if constexpr (Curvature)
        tm.w = (yt + theta_) * (p * q);
      // L - x directly loses at most 2 / x ulp relative above kSeriesBelow.
      const double L_minus_x = x < kSeriesBelow ? nb_detail::log1p_minus(x) : L - x;
      tm.x = digamma_[t] - theta_ * L_minus_x + (yt - mu) * p;
    } else {
      const double v = theta_ / mu;
      L = v < 0.25 ? (eta - log_theta_) + std::log1p(v) : std::log(1.0 + x);
      const double p = 1.0 / (1.0 + v), q = v * p;
      tm.r = theta_ * (yt / mu - 1.0) * p;
      if constexpr (Curvature)
        tm.w = (yt + theta_) * (p * q);
      tm.x = (digamma_[t] + yt) - theta_ * L - tm.r;
    }
    tm.d = excess_[t] + (y_[t] != 0 ? yt * eta : 0.0) - (yt + theta_) * L;
    return tm;
  }

  // With p = mu / (theta + mu) and q = 1 - p: dp/deta = p q, dp/dlog theta
  // = -p q, so w = (y + theta) p q has dw/deta = w (q - p) and dw/dlog theta
  // = theta p q + w (p - q); r = (y - mu) q has dr/dlog theta = (y - mu) p q.
  Slopes slopes(Index t, double, double mu) const {
    const double yt = static_cast<double>(y_[t]);
    const double x = mu * inv_theta_;
    double p, q, y_minus_mu_q;
    if (x <= 1.0) {
      q = 1.0 / (1.0 + x);
      p = x * q;
      y_minus_mu_q = (yt - mu) * q;
    } else {
      const double v = theta_ / mu;
      p = 1.0 / (1.0 + v);
      q = v * p;
      y_minus_mu_q = theta_ * (yt / mu - 1.0) * p;
    }
    const double pq = p * q, w = (yt + theta_) * pq;
    return {w, w * (q - p), y_minus_mu_q * p, theta_ * pq + w * (p - q)};
  }

  // The lanes' inputs at rows start ..: eta, mean, b and B are the pass's.
  simd::CountRun lane_run(Index start) const {
    return {y_ + start,
            nullptr,
            nullptr,
            excess_ + start,
            digamma_ + start,
            theta_,
            log_theta_,
            inv_theta_,
            0.0,
            0.0,
            0,
            nullptr};
  }

  // par[extra_at] = log theta.
  template <class Run> static void with(const FamilyData &d, const Run &run) {
    run(NegBinTerms(d.y, d.N, d.par[d.extra_at]), StandardNormal{});
  }

private:
  static constexpr double kSeriesBelow = 0.01;

  const int *y_;
  double theta_, log_theta_, inv_theta_;
  double *excess_, *digamma_;
};

} // namespace agq
} // namespace velmoran

#endif
