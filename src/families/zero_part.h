// The logit zero part of the zero-inflated and hurdle counts: a chance pi_t
// of its own, logit(pi_t) = s_t = o_t + Z2_t gamma, the families' one side
// value (agq/side.h).  gamma follows the fixed effects in par; o_t is the
// zero part's offset (0 where none is given).  s does not move with the
// effects, so it is formed once per call.
#ifndef VELMORAN_FAMILIES_ZERO_PART_H
#define VELMORAN_FAMILIES_ZERO_PART_H

#include "contract.h"

#include "../agq/problem.h"

#include <cmath>

namespace velmoran {
namespace agq {

namespace zi_detail {

// log(1 + e^s).
inline double softplus(double s) {
  return (s > 0.0 ? s : 0.0) + std::log1p(std::exp(-std::fabs(s)));
}

// 1 / (1 + e^-s), from the side where e^-|s| <= 1.
inline double logistic(double s) {
  const double e = std::exp(-std::fabs(s));
  return s >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

} // namespace zi_detail

class LogitZeroPart {
public:
  // s: the predictor at every observation; Z2: its design.
  LogitZeroPart(const double *s, Design Z2) : s_(s), Z2_(Z2) {}

  // s formed from the data of the call (scratch from R_alloc).
  static LogitZeroPart of(const FamilyData &d) {
    double *s = scratch(d.N);
    linear_predictor(d.X2, d.par + d.p, d.side_offset, s);
    return LogitZeroPart(s, d.X2);
  }

  double at(Index t) const { return s_[t]; }

  // The coefficients of gamma in s_t: the row of Z2.
  template <class Add> void side_row(Index t, const Add &add) const {
    for (int j = 0; j < Z2_.p; ++j)
      add(static_cast<Index>(j), Z2_.at(t, j));
  }

private:
  const double *s_;
  Design Z2_;
};

} // namespace agq
} // namespace velmoran

#endif
