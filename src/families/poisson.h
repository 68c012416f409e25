#ifndef VELMORAN_FAMILIES_POISSON_H
#define VELMORAN_FAMILIES_POISSON_H

#include "contract.h"

#include "../simd/lanes.h"

#include "../agq/prior.h"

namespace velmoran {
namespace agq {

// Poisson: d = y eta - mu (y log mu is y eta, so no logarithm at all).
struct PoissonTerms {
  using Response = int;
  const int *y;

  static constexpr bool kUsesMean = true;
  static constexpr int kExtraScores = 0;
  static constexpr bool kDeferredLog = false;
  // Where the shift is shared, and on columns of two to six effects, the pass
  // runs in lanes (simd/lane_terms.h).
  static constexpr simd::LaneKernel simd::LaneKernels::*kLaneKernel = &simd::LaneKernels::poisson;
  static constexpr simd::PairKernel simd::LaneKernels::*kPairKernel =
      &simd::LaneKernels::poisson_pair;
  static constexpr simd::ColumnsKernel simd::LaneKernels::*kColumnsKernel =
      &simd::LaneKernels::poisson_columns;
  // With prior weights (Weighted, families/weighted.h), one effect.
  static constexpr simd::RowKernel simd::LaneKernels::*kWeightedKernel =
      &simd::LaneKernels::poisson_weighted;
  static constexpr simd::SlopeKernel simd::LaneKernels::*kSlopeKernel =
      &simd::LaneKernels::poisson_slopes;

  template <bool Curvature> Term term(Index t, double eta, double mu) const {
    const double yt = static_cast<double>(y[t]);
    Term tm{(y[t] != 0 ? yt * eta : 0.0) - mu, yt - mu, 0.0, 0.0, 1.0};
    if constexpr (Curvature)
      tm.w = mu;
    return tm;
  }

  Slopes slopes(Index, double, double mu) const { return {mu, mu, 0.0, 0.0}; }

  template <class Run> static void with(const FamilyData &d, const Run &run) {
    run(PoissonTerms{d.y}, StandardNormal{});
  }
};

} // namespace agq
} // namespace velmoran

#endif
