#ifndef VELMORAN_FAMILIES_PROBIT_H
#define VELMORAN_FAMILIES_PROBIT_H

#include "../logit.h"
#include "contract.h"

#include "../agq/prior.h"
#include "../simd/lanes.h"

namespace velmoran {
namespace agq {

// Binomial with probit link, without a clip on the probabilities: each
// needed tail comes as log Phi(x), the ratio lambda(x) = phi(x) / Phi(x) and
// its curvature lambda(x) (x + lambda(x)), where x = eta for the successes
// and -eta for the failures.  A zero count adds nothing, so binary data pay
// one tail per term.
struct ProbitTerms {
  using Response = int;
  const int *y;
  TrialCounts n;

  static constexpr bool kUsesMean = false;
  static constexpr int kExtraScores = 0;
  static constexpr bool kDeferredLog = false;
  // Where the shift is shared the pass runs in lanes (simd/probit_lanes.h).
  static constexpr simd::RowKernel simd::LaneKernels::*kRowKernel = &simd::LaneKernels::probit;
  const int *lane_responses() const { return y; }
  const int *lane_trials() const { return n.n; }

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
  static constexpr double kMillsFrom = simd::kProbitFractionFrom;
  static constexpr int kMillsTerms = simd::kProbitFractionTerms;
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

  template <class Run> static void with(const FamilyData &d, const Run &run) {
    run(ProbitTerms{d.y, {d.trials}}, StandardNormal{});
  }
};

} // namespace agq
} // namespace velmoran

#endif
