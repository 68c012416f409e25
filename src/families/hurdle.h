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

template <class Count> class Hurdle {
public:
  using Positive = ZeroTruncated<Count>;
  using Response = int;
  static constexpr bool kUsesMean = Count::kUsesMean;
  static constexpr int kExtraScores = Count::kExtraScores;
  static constexpr bool kDeferredLog = false;
  static constexpr int kSides = 1;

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

} // namespace agq
} // namespace velmoran

#endif
