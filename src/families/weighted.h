// Prior weights: observation t's log-density term counts a_t times, as a_t
// copies of the row would (a_t = 2 is a duplicated row).  Every quantity of
// the contract is a derivative of that term, so each is scaled by a_t:
// d, r, w, x, the side scores ds and the slopes w, w3, rx, wx, rs, ws.  A
// dispersion enters as glm's weighted fit has it: the mean's score is
// a_t (y - mu) / V(mu) over the dispersion, i.e. the dispersion of row t
// is phi / a_t.
//
// The weighted fit is this wrapper around the family, chosen once per call
// where weights are given, so an unweighted fit runs the family's own terms
// with no multiply and no load.  A family whose term defers a logarithm
// (the term's log-density is d - log g, g taken once per product of many)
// has it taken here, row by row, before the weight scales it: a_t log g is
// no factor of a product unless a_t is whole.  The unweighted fit keeps the
// deferred logarithm.
#ifndef VELMORAN_FAMILIES_WEIGHTED_H
#define VELMORAN_FAMILIES_WEIGHTED_H

#include "contract.h"

#include "../agq/problem.h"
#include "../agq/side.h"
#include "../simd/lanes.h"

#include <cmath>
#include <type_traits>

namespace velmoran {
namespace agq {

// Family::kWeightedKernel, the lane form of the weighted terms, where the
// family declares one, else null.
template <class Family, class = void> struct WeightedKernelOf {
  static constexpr simd::RowKernel simd::LaneKernels::*value = nullptr;
};
template <class Family>
struct WeightedKernelOf<Family, std::void_t<decltype(Family::kWeightedKernel)>> {
  static constexpr simd::RowKernel simd::LaneKernels::*value = Family::kWeightedKernel;
};

template <class Family> class Weighted {
public:
  using Response = typename Family::Response;
  static constexpr bool kUsesMean = Family::kUsesMean;
  static constexpr int kExtraScores = Family::kExtraScores;
  static constexpr bool kDeferredLog = false;
  static constexpr int kSides = side_count<Family>;
  static constexpr simd::RowKernel simd::LaneKernels::*kRowKernel = WeightedKernelOf<Family>::value;

  Weighted(const Family &family, const double *weight) : family_(family), weight_(weight) {}

  template <bool Curvature> Term term(Index t, double eta, double mu, double *ds) const {
    const double a = weight_[t];
    Term tm = family_term<Curvature>(family_, t, eta, mu, ds);
    if constexpr (deferred_log<Family>) {
      tm.d = tm.d - std::log(tm.g);
      tm.g = 1.0;
    }
    tm.d = a * tm.d;
    tm.r = a * tm.r;
    tm.x = a * tm.x;
    if constexpr (Curvature)
      tm.w = a * tm.w;
    for (int m = 0; m < kSides; ++m)
      ds[m] = a * ds[m];
    return tm;
  }

  template <bool Curvature> Term term(Index t, double eta, double mu) const {
    return term<Curvature>(t, eta, mu, nullptr);
  }

  Slopes slopes(Index t, double eta, double mu, SideSlopes &ss) const {
    const double a = weight_[t];
    const Slopes s = family_slopes(family_, t, eta, mu, ss);
    for (int m = 0; m < kSides; ++m) {
      ss.rs[m] = a * ss.rs[m];
      ss.ws[m] = a * ss.ws[m];
    }
    return {a * s.w, a * s.w3, a * s.rx, a * s.wx};
  }

  Slopes slopes(Index t, double eta, double mu) const {
    SideSlopes unused;
    return slopes(t, eta, mu, unused);
  }

  // A side value moving with the last effect (side.h): its curvature and
  // slopes are derivatives of the term too.
  static constexpr bool kSideEffect = moving_side<Family>;

  template <bool Curvature>
  Term term(Index t, double eta, double mu, double u, double *ds, SideCurvature &sc) const {
    const double a = weight_[t];
    Term tm = moving_term<Curvature>(family_, t, eta, mu, u, ds, sc);
    tm.d = a * tm.d;
    tm.r = a * tm.r;
    tm.x = a * tm.x;
    if constexpr (Curvature) {
      tm.w = a * tm.w;
      sc.es = a * sc.es;
      sc.ss = a * sc.ss;
    }
    ds[0] = a * ds[0];
    return tm;
  }

  Slopes slopes(Index t, double eta, double mu, double u, SideSlopes &ss, MovingSlopes &ms) const {
    const double a = weight_[t];
    const Slopes s = moving_slopes(family_, t, eta, mu, u, ss, ms);
    ss.rs[0] = a * ss.rs[0];
    ss.ws[0] = a * ss.ws[0];
    ms = {a * ms.ess, a * ms.sss, a * ms.sx, a * ms.esx, a * ms.ssx};
    return {a * s.w, a * s.w3, a * s.rx, a * s.wx};
  }
  // The lane form's inputs (called only where kRowKernel is set).
  const int *lane_responses() const { return family_.y; }
  const double *lane_weights() const { return weight_; }

  template <class Add> void side_row(Index t, int m, const Add &add) const {
    if constexpr (kSides > 0)
      family_.side_row(t, m, add);
  }

private:
  Family family_;
  const double *weight_;
};

} // namespace agq
} // namespace velmoran

#endif
