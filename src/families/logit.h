#ifndef VELMORAN_FAMILIES_LOGIT_H
#define VELMORAN_FAMILIES_LOGIT_H

#include "../logit.h"
#include "contract.h"

#include "../agq/prior.h"
#include "../simd/lanes.h"

#include <type_traits>

namespace velmoran {
namespace agq {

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
  using Response = int;
  const int *y;
  Trials n;

  static constexpr bool kUsesMean = true;
  static constexpr int kExtraScores = 0;
  static constexpr bool kDeferredLog = true;
  // Single trials run in lanes where the shift is shared and on columns of
  // two to six effects (simd/lane_terms.h); trial counts take their
  // logarithm per term in lanes at one effect (simd/row_lanes.h).
  static constexpr simd::LaneKernel simd::LaneKernels::*kLaneKernel =
      std::is_same<Trials, SingleTrial>::value ? &simd::LaneKernels::logit_binary : nullptr;
  static constexpr simd::PairKernel simd::LaneKernels::*kPairKernel =
      std::is_same<Trials, SingleTrial>::value ? &simd::LaneKernels::logit_binary_pair : nullptr;
  static constexpr simd::ColumnsKernel simd::LaneKernels::*kColumnsKernel =
      std::is_same<Trials, SingleTrial>::value ? &simd::LaneKernels::logit_binary_columns : nullptr;
  static constexpr simd::RowKernel simd::LaneKernels::*kRowKernel =
      std::is_same<Trials, TrialCounts>::value ? &simd::LaneKernels::logit_counts : nullptr;
  const int *lane_responses() const { return y; }
  const int *lane_trials() const {
    if constexpr (std::is_same<Trials, TrialCounts>::value)
      return n.n;
    else
      return nullptr;
  }
  static constexpr simd::SlopeKernel simd::LaneKernels::*kSlopeKernel =
      std::is_same<Trials, SingleTrial>::value ? &simd::LaneKernels::logit_binary_slopes : nullptr;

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

  // Binary responses (every trial count 1, the common case) take the terms
  // with the count fixed at compile time: the same arithmetic, bit for bit,
  // without the per-term branch on the count and its conversions.
  template <class Run> static void with(const FamilyData &d, const Run &run) {
    if (single_trials(d))
      run(LogitTerms<SingleTrial>{d.y, {}}, StandardNormal{});
    else
      run(LogitTerms<TrialCounts>{d.y, {d.trials}}, StandardNormal{});
  }
};

} // namespace agq
} // namespace velmoran

#endif
