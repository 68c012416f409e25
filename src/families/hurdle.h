// A hurdle count model: y_t = 0 with probability pi_t (the logit zero part,
// zero_part.h, s_t its predictor), else a draw of the zero-truncated count
// family (zero_truncated.h):
//   y = 0:  d = log pi = -softplus(-s),           dd/ds = 1 - pi,
//   y > 0:  d = -softplus(s) + the truncated term,  dd/ds = -pi.
// The zeros carry no eta, so the likelihood is the zero part's logistic
// one times the truncated counts': the rule integrates only the latter's
// effects, and the two sets of parameters do not meet in any derivative.
#ifndef VELMORAN_FAMILIES_HURDLE_H
#define VELMORAN_FAMILIES_HURDLE_H

#include "../agq/side.h"
#include "zero_part.h"
#include "zero_truncated.h"

namespace velmoran {
namespace agq {

template <class Count, bool Joint = false> class Hurdle {
public:
  using Positive = ZeroTruncated<Count>;
  using Response = int;
  static constexpr bool kUsesMean = Count::kUsesMean;
  static constexpr int kExtraScores = Count::kExtraScores;
  static constexpr bool kDeferredLog = false;
  static constexpr int kSides = 1;
  static constexpr bool kSideEffect = Joint;

  Hurdle(const Positive &positive, const int *y, const LogitZeroPart &zero)
      : positive_(positive), y_(y), zero_(zero) {}

  template <bool Curvature> Term term(Index t, double eta, double mu, double *ds) const {
    const double s = zero_.at(t);
    if (y_[t] == 0) {
      ds[0] = zi_detail::logistic(-s);
      return {-zi_detail::softplus(-s), 0.0, 0.0, 0.0, 1.0};
    }
    Term c = positive_.template term<Curvature>(t, eta, mu);
    c.d = c.d - zi_detail::softplus(s);
    ds[0] = -zi_detail::logistic(s);
    return c;
  }

  Slopes slopes(Index t, double eta, double mu, SideSlopes &ss) const {
    ss.rs[0] = 0.0;
    ss.ws[0] = 0.0;
    if (y_[t] == 0)
      return {0.0, 0.0, 0.0, 0.0};
    return positive_.slopes(t, eta, mu);
  }

  // With the zero part's random intercept u in s (side.h) the two parts
  // meet through the effects' joint density alone: s's terms are
  // logistic ones, W2 = (0, pp) and its slopes (ess, sss) = (0, (1 - 2 pi)
  // pp) with pp = pi (1 - pi), none of them in eta or the extra parameter.
  template <bool Curvature>
  Term term(Index t, double eta, double mu, double u, double *ds, SideCurvature &sc) const {
    const double s = zero_.at(t) + u;
    if constexpr (Curvature)
      sc = {0.0, zi_detail::logistic(s) * zi_detail::logistic(-s)};
    if (y_[t] == 0) {
      ds[0] = zi_detail::logistic(-s);
      return {-zi_detail::softplus(-s), 0.0, 0.0, 0.0, 1.0};
    }
    Term c = positive_.template term<Curvature>(t, eta, mu);
    c.d = c.d - zi_detail::softplus(s);
    ds[0] = -zi_detail::logistic(s);
    return c;
  }

  Slopes slopes(Index t, double eta, double mu, double u, SideSlopes &ss, MovingSlopes &ms) const {
    const double s = zero_.at(t) + u;
    const double pi = zi_detail::logistic(s), not_pi = zi_detail::logistic(-s);
    ms = {0.0, (pi * not_pi) * (not_pi - pi), 0.0, 0.0, 0.0};
    return slopes(t, eta, mu, ss);
  }

  template <class Add> void side_row(Index t, int, const Add &add) const { zero_.side_row(t, add); }

  template <class Run> static void with(const FamilyData &d, const Run &run) {
    const LogitZeroPart zero = LogitZeroPart::of(d);
    Positive::with(d, [&](const auto &positive, const auto &prior) {
      run(Hurdle(positive, d.y, zero), prior);
    });
  }

private:
  Positive positive_;
  const int *y_;
  LogitZeroPart zero_;
};

// The hurdle counts with a random intercept in the zero part, the last of
// the cluster's correlated effects.
template <class Count> using HurdleJoint = Hurdle<Count, true>;

} // namespace agq
} // namespace velmoran

#endif
