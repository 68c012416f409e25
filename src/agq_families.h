// Log-density terms of the adaptive routines' families, with what Newton's
// method on the random effects needs: for one observation at linear
// predictor eta (and, for the families that use it, mu = exp(eta) formed by
// the caller) a Term holds
//   d  the log-density term (constants free of the parameters left out),
//   r  the score factor d d / d eta,
//   w  the curvature -d^2 d / d eta^2 (only when Curvature is set),
//   x  the family's extra parameter score (negative binomial: d d / d log theta).
// Every form is taken on the log scale and stays finite for any finite eta:
// the terms of a cluster of thousands of observations or of counts in the
// millions are summed as they are, without exp of a sum.
#ifndef VELMORAN_AGQ_FAMILIES_H
#define VELMORAN_AGQ_FAMILIES_H

#include "adaptive.h"
#include "logit.h"
#include "negbin_terms.h"

#include <cstdint>
#include <cstring>

extern "C" double Rf_digamma(double x);

namespace velmoran {
namespace agq {

// a if c, else b, by masks rather than a branch.
inline double select(bool c, double a, double b) {
  std::uint64_t ua, ub;
  std::memcpy(&ua, &a, sizeof ua);
  std::memcpy(&ub, &b, sizeof ub);
  const std::uint64_t mask = ~(static_cast<std::uint64_t>(c) - 1u);
  const std::uint64_t u = (ua & mask) | (ub & ~mask);
  double out;
  std::memcpy(&out, &u, sizeof out);
  return out;
}

// Binomial successes y out of n with logit link.  With mu = exp(eta),
//   d = y eta - n log(1 + mu)   (y log pi + (n - y) log(1 - pi)).
// For a single trial the factor 1 + mu goes to the pass's deferred product
// (one logarithm per many terms); for n trials n log(1 + mu) is taken per
// term, by log1p below mu = 1/4 (where log(1 + mu) would lose the relative
// digits that n may magnify).  Where mu passes kMaxDeferred, log(1 + mu) =
// eta + log1p(exp(-eta)) directly.  The score y - n pi is formed as
// (y - n) + n (1 - pi) above pi = 1/2, so that n pi never cancels against y
// there; 1 - pi = 1 / (1 + mu) and pi = mu / (1 + mu) are accurate to an
// ulp or two for every finite mu, and pi = 1 where mu passed kMaxDeferred.
template <class Trials> struct LogitTerms {
  const int *y;
  Trials n;

  static constexpr bool kUsesMean = true;
  static constexpr int kExtraScores = 0;
  static constexpr bool kDeferredLog = true;
  static constexpr bool kHasQuadratic = false;

  template <bool Curvature> Term term(Index t, double eta, double mu) const {
    const double yt = static_cast<double>(y[t]), nt = static_cast<double>(n[t]);
    const double q = 1.0 / (1.0 + mu);
    const double pi = mu <= kMaxDeferred ? mu * q : 1.0;
    Term tm{yt * eta, 0.0, 0.0, 0.0, 1.0};
    if (!(mu <= kMaxDeferred)) {
      tm.d = tm.d - nt * (eta + std::log1p(std::exp(-eta)));
    } else if (n[t] == 1) {
      tm.g = 1.0 + mu;
    } else {
      tm.d = tm.d - nt * (mu < 0.25 ? std::log1p(mu) : std::log(1.0 + mu));
    }
    // Both forms are computed and one is selected without a branch: binary
    // responses put pi on either side of 1/2 unpredictably.
    tm.r = select(mu > 1.0, count_difference(y[t], n[t]) + nt * q, yt - nt * pi);
    if constexpr (Curvature)
      tm.w = nt * (pi * q);
    return tm;
  }

  // w and dw/deta = n pi (1 - pi) (1 - 2 pi), with 1 - 2 pi = q - pi.
  Slopes slopes(Index t, double, double mu) const {
    const double nt = static_cast<double>(n[t]);
    const double q = 1.0 / (1.0 + mu);
    const double pi = mu <= kMaxDeferred ? mu * q : 1.0;
    const double w = nt * (pi * q);
    return {w, w * (q - pi), 0.0, 0.0};
  }
};

// Binomial with probit link, without a clip on the probabilities: each
// needed tail comes as log Phi(x), the ratio lambda(x) = phi(x) / Phi(x) and
// its curvature lambda(x) (x + lambda(x)), where x = eta for the successes
// and -eta for the failures.  A zero count adds nothing, so binary data pay
// one tail per term.
struct ProbitTerms {
  const int *y;
  TrialCounts n;

  static constexpr bool kUsesMean = false;
  static constexpr int kExtraScores = 0;
  static constexpr bool kDeferredLog = false;
  static constexpr bool kHasQuadratic = false;

  struct Tail {
    double log_cdf, ratio, curvature;
  };

  // Below x = -kMillsFrom, log Phi, lambda and x + lambda all come from the
  // continued fraction 1 / m(u) = u + 1/(u + 2/(u + 3/(u + ...))) of the
  // Mills ratio at u = -x: lambda = u + c and x + lambda = c exactly, where c
  // is the fraction after the leading u, so the small x + lambda is never
  // the difference of two large numbers.  kMillsTerms terms reach double
  // precision from u = 10 on.  Above the cut Phi(x) = erfc(-x / sqrt 2) / 2
  // is a normal double accurate to a few ulp (the upper tail through
  // log1p of the complement), lambda = phi / Phi, and x + lambda loses at
  // most log2(100) bits.
  static constexpr double kMillsFrom = 10.0;
  static constexpr int kMillsTerms = 40;
  static constexpr double kLogSqrt2Pi = 0.918938533204672741780329736406;
  static constexpr double kInvSqrt2Pi = 0.398942280401432677939946059934;
  static constexpr double kInvSqrt2 = 0.707106781186547524400844362105;

  static Tail tail(double x) {
    if (x < -kMillsFrom) {
      const double u = -x;
      double c = 0.0;
      for (int k = kMillsTerms; k >= 1; --k)
        c = static_cast<double>(k) / (u + c);
      const double ratio = u + c;
      return {-0.5 * (u * u) - kLogSqrt2Pi - std::log(ratio), ratio, ratio * c};
    }
    double cdf, log_cdf;
    if (x > 0.0) {
      const double upper = 0.5 * std::erfc(x * kInvSqrt2);
      cdf = 1.0 - upper;
      log_cdf = std::log1p(-upper);
    } else {
      cdf = 0.5 * std::erfc(-x * kInvSqrt2);
      log_cdf = std::log(cdf);
    }
    const double ratio = (kInvSqrt2Pi * std::exp(-0.5 * (x * x))) / cdf;
    return {log_cdf, ratio, ratio * (x + ratio)};
  }

  template <bool Curvature> Term term(Index t, double eta, double) const {
    Term tm{0.0, 0.0, 0.0, 0.0, 1.0};
    if (y[t] != 0) {
      const double yt = static_cast<double>(y[t]);
      const Tail a = tail(eta);
      tm.d = yt * a.log_cdf;
      tm.r = yt * a.ratio;
      if constexpr (Curvature)
        tm.w = yt * a.curvature;
    }
    const double fails = count_difference(n[t], y[t]);
    if (fails != 0.0) {
      const Tail b = tail(-eta);
      tm.d = tm.d + fails * b.log_cdf;
      tm.r = tm.r - fails * b.ratio;
      if constexpr (Curvature)
        tm.w = tm.w + fails * b.curvature;
    }
    return tm;
  }

  // kappa = lambda (x + lambda) has kappa' = lambda - kappa (x + 2 lambda),
  // so dw/deta = y kappa'(eta) - (n - y) kappa'(-eta).
  Slopes slopes(Index t, double eta, double) const {
    Slopes sl{0.0, 0.0, 0.0, 0.0};
    if (y[t] != 0) {
      const double yt = static_cast<double>(y[t]);
      const Tail a = tail(eta);
      sl.w = yt * a.curvature;
      sl.w3 = yt * (a.ratio - a.curvature * (eta + 2.0 * a.ratio));
    }
    const double fails = count_difference(n[t], y[t]);
    if (fails != 0.0) {
      const Tail b = tail(-eta);
      sl.w = sl.w + fails * b.curvature;
      sl.w3 = sl.w3 - fails * (b.ratio - b.curvature * (2.0 * b.ratio - eta));
    }
    return sl;
  }
};

// Poisson: d = y eta - mu (y log mu is y eta, so no logarithm at all).
struct PoissonTerms {
  const int *y;

  static constexpr bool kUsesMean = true;
  static constexpr int kExtraScores = 0;
  static constexpr bool kDeferredLog = false;
  static constexpr bool kHasQuadratic = false;

  template <bool Curvature> Term term(Index t, double eta, double mu) const {
    const double yt = static_cast<double>(y[t]);
    Term tm{(y[t] != 0 ? yt * eta : 0.0) - mu, yt - mu, 0.0, 0.0, 1.0};
    if constexpr (Curvature)
      tm.w = mu;
    return tm;
  }

  Slopes slopes(Index, double, double mu) const { return {mu, mu, 0.0, 0.0}; }
};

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
  static constexpr bool kUsesMean = true;
  static constexpr int kExtraScores = 1;
  static constexpr bool kDeferredLog = false;
  static constexpr bool kHasQuadratic = false;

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

private:
  static constexpr double kSeriesBelow = 0.01;

  const int *y_;
  double theta_, log_theta_, inv_theta_;
  double *excess_, *digamma_;
};

} // namespace agq
} // namespace velmoran

#endif
