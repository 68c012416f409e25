// The rule's running sums on the log scale:
//   log sum_k w_k exp(l_k)  =  shift + log sum_k w_k exp(l_k - shift),
// with l_k = h(z_k) + |x_k|^2 / 2 and the shift starting at the mode's
// value h(zhat), so that no cluster size, count or parameter under- or
// overflows the sum.  Beside the total the caller keeps accumulators of
// e_k v_k (moments and scores at the points), which are rescaled with the
// total whenever the shift moves.  Weights may be negative (sparse grids);
// a total that is not positive is reported by positive() and the cluster
// flagged by the caller.
#ifndef VELMORAN_AGQ_SUMS_H
#define VELMORAN_AGQ_SUMS_H

#include "../frame.h"

#include <cfloat>

namespace velmoran {
namespace agq {

// Point weights exp(l_k - shift) stay below exp(kRescaleAbove); only a
// start far from the mode can reach it, and then the shift moves up.
constexpr double kRescaleAbove = 600.0;

class ShiftedSums {
public:
  // acc: n accumulators, rbar: m more (the per-observation mean scores);
  // both zeroed by the caller.
  ShiftedSums(double shift, double *acc, Index n, double *rbar, Index m)
      : shift_(shift), acc_(acc), n_(n), rbar_(rbar), m_(m) {}

  // The factor e_k = w exp(l_k - shift) with which the caller adds the
  // point's values to its accumulators, after any rescaling; 0 for a point
  // that adds nothing.
  double weight(double h, double half_xx, double w) {
    double exponent = (h - shift_) + half_xx;
    if (!summed_ && exponent < -kRescaleAbove && exponent > -DBL_MAX && w != 0.0) {
      // Nothing summed yet and this point would underflow: Newton stopped
      // short of the mode (at its cap or a coarse tolerance), so the value
      // there is no shift for the sum; this point's is.  The sums are all
      // zero, nothing needs rescaling.
      shift_ = shift_ + exponent;
      exponent = 0.0;
    }
    if (exponent > kRescaleAbove) {
      // Far above the mode's value: move the shift so that nothing overflows.
      const double c = std::exp(-exponent);
      total_ = total_ * c;
      for (Index j = 0; j < n_; ++j)
        acc_[j] = acc_[j] * c;
      for (Index t = 0; t < m_; ++t)
        rbar_[t] = rbar_[t] * c;
      shift_ = shift_ + exponent;
      exponent = 0.0;
    }
    const double e = w * std::exp(exponent);
    // A point of no weight adds exactly 0; its terms (which may have
    // overflowed where the weight underflowed) never meet it as 0 * Inf.
    if (e == 0.0)
      return 0.0;
    summed_ = true;
    total_ = total_ + e;
    return e;
  }

  double total() const { return total_; }
  bool positive() const { return total_ > 0.0; }
  // log sum_k w_k exp(l_k).
  double log_total() const { return shift_ + std::log(total_); }

private:
  double shift_;
  double total_ = 0.0;
  bool summed_ = false;
  double *acc_;
  Index n_;
  double *rbar_;
  Index m_;
};

} // namespace agq
} // namespace velmoran

#endif
