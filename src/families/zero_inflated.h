// A count family inflated by structural zeros: y_t = 0 with probability
// pi_t (the logit zero part, zero_part.h), else a draw of the count family.  With c(y) the count
// family's log density and softplus(s) = log(1 + e^s) = -log(1 - pi),
//   y > 0:  d = c(y) - softplus(s),
//   y = 0:  d = log(e^s + e^c0) - softplus(s),   c0 = c(0),
// the zero's taken as log1p(-(1 - pi)(1 - e^c0)) where that argument is
// below 1/2 in size and as (max(s, c0) - max(s, 0)) + (log1p(e^-|s - c0|) -
// log1p(e^-|s|)) elsewhere, so that neither the structural nor the count
// side loses its digits where the other dominates.  At a zero, with
// q = 1 / (1 + e^(s - c0)) the conditional chance that the count part made
// it and v = q (1 - q) (1 - q taken as its own logistic, not by
// subtraction), the derivatives of the count family's r0, w0, w3_0 (in eta)
// and x0, rx0, wx0 (in its extra parameter) give
//   r = q r0,  w = q w0 - v r0^2,  w3 = q w3_0 + 3 v r0 w0 - (1 - 2q) v r0^3,
//   x = q x0,  rx = q rx0 + v r0 x0,
//   wx = q wx0 + v x0 w0 - (1 - 2q) v x0 r0^2 - 2 v r0 rx0,
//   dd/ds = (1 - q) - pi,  dr/ds = -v r0,  dw/ds = v ((1 - 2q) r0^2 - w0),
// from dq/deta = v r0, dq/dx = v x0 and dq/ds = -v.  Where the count's
// zero has no mass at all (its mean overflowed) q is 0 and only the
// structural zero is left: every count derivative is dropped there rather
// than multiplied by 0.
#ifndef VELMORAN_FAMILIES_ZERO_INFLATED_H
#define VELMORAN_FAMILIES_ZERO_INFLATED_H

#include "contract.h"

#include "../agq/problem.h"
#include "../agq/side.h"
#include "zero_part.h"

#include <cmath>
#include <type_traits>

namespace velmoran {
namespace agq {

template <class Count, bool Joint = false> class ZeroInflated {
public:
  using Response = int;
  static constexpr bool kUsesMean = Count::kUsesMean;
  static constexpr int kExtraScores = Count::kExtraScores;
  static constexpr bool kDeferredLog = false;
  static constexpr int kSides = 1;
  static constexpr bool kSideEffect = Joint;
  static_assert(!deferred_log<Count>, "the zero's mixture needs the count's whole log density");
  static_assert(std::is_same_v<typename Count::Response, int>, "counts are integers");

  ZeroInflated(const Count &count, const int *y, const LogitZeroPart &zero)
      : count_(count), y_(y), zero_(zero) {}

  template <bool Curvature> Term term(Index t, double eta, double mu, double *ds) const {
    return at<Curvature>(t, eta, mu, zero_.at(t), ds, nullptr);
  }

  Slopes slopes(Index t, double eta, double mu, SideSlopes &ss) const {
    return slopes_at(t, eta, mu, zero_.at(t), ss, nullptr);
  }

  // The zero part's random intercept u moves s (side.h): with pi (1 - pi)
  // = pp, W2 = -(d2d/deta ds, d2d/ds2) is (0, pp) at a count above 0 and
  // (v r0, pp - v) at a zero, from d2/ds2 log(e^s + e^c0) = v and
  // d2/ds dc0 = -v.
  template <bool Curvature>
  Term term(Index t, double eta, double mu, double u, double *ds, SideCurvature &sc) const {
    return at<Curvature>(t, eta, mu, zero_.at(t) + u, ds, &sc);
  }

  // Their slopes, from dv/ds = -(1 - 2q) v, dv/dc0 = (1 - 2q) v and
  // d(pp)/ds = (1 - 2 pi) pp:
  //   ess = -(1 - 2q) v r0,  sss = (1 - 2 pi) pp + (1 - 2q) v,
  //   sx = -v x0,  esx = (1 - 2q) v x0 r0 + v rx0,  ssx = -(1 - 2q) v x0.
  Slopes slopes(Index t, double eta, double mu, double u, SideSlopes &ss, MovingSlopes &ms) const {
    return slopes_at(t, eta, mu, zero_.at(t) + u, ss, &ms);
  }

  template <class Add> void side_row(Index t, int, const Add &add) const { zero_.side_row(t, add); }

  template <class Run> static void with(const FamilyData &d, const Run &run) {
    const LogitZeroPart zero = LogitZeroPart::of(d);
    Count::with(d, [&](const auto &count, const auto &prior) {
      run(ZeroInflated(count, d.y, zero), prior);
    });
  }

private:
  template <bool Curvature>
  Term at(Index t, double eta, double mu, double s, double *ds, SideCurvature *sc) const {
    Term c = count_.template term<Curvature>(t, eta, mu);
    if (y_[t] != 0) {
      c.d = c.d - zi_detail::softplus(s);
      ds[0] = -zi_detail::logistic(s);
      if constexpr (Curvature && Joint)
        *sc = {0.0, zi_detail::logistic(s) * zi_detail::logistic(-s)};
      return c;
    }
    const Zero z = zero(s, c.d);
    const bool counted = z.q > 0.0;
    Term tm{z.d, select(counted, z.q * c.r, 0.0), 0.0, select(counted, z.q * c.x, 0.0), 1.0};
    if constexpr (Curvature)
      tm.w = select(counted, z.q * c.w - z.v * (c.r * c.r), 0.0);
    ds[0] = z.not_q - zi_detail::logistic(s);
    if constexpr (Curvature && Joint)
      *sc = {select(counted, z.v * c.r, 0.0),
             zi_detail::logistic(s) * zi_detail::logistic(-s) - z.v};
    return tm;
  }

  Slopes slopes_at(Index t, double eta, double mu, double s, SideSlopes &ss,
                   MovingSlopes *ms) const {
    const Slopes c = count_.slopes(t, eta, mu);
    ss.rs[0] = 0.0;
    ss.ws[0] = 0.0;
    if constexpr (Joint) {
      const double pi = zi_detail::logistic(s), not_pi = zi_detail::logistic(-s);
      *ms = {0.0, (pi * not_pi) * (not_pi - pi), 0.0, 0.0, 0.0};
    }
    if (y_[t] != 0)
      return c;
    const Term ct = count_.template term<false>(t, eta, mu);
    const Zero z = zero(s, ct.d);
    if (!(z.q > 0.0))
      return {0.0, 0.0, 0.0, 0.0};
    const double q = z.q, v = z.v, r0 = ct.r, x0 = ct.x, r02 = r0 * r0, tilt = 1.0 - 2.0 * q;
    ss.rs[0] = -v * r0;
    ss.ws[0] = v * (tilt * r02 - c.w);
    if constexpr (Joint) {
      ms->ess = -(tilt * v) * r0;
      ms->sss = ms->sss + tilt * v;
      ms->sx = -v * x0;
      ms->esx = (tilt * v) * (x0 * r0) + v * c.rx;
      ms->ssx = -(tilt * v) * x0;
    }
    return {q * c.w - v * r02, (q * c.w3 + 3.0 * v * (r0 * c.w)) - tilt * v * (r02 * r0),
            q * c.rx + v * (r0 * x0),
            ((q * c.wx + v * (x0 * c.w)) - tilt * v * (x0 * r02)) - 2.0 * v * (r0 * c.rx)};
  }

  struct Zero {
    double d, q, not_q, v;
  };

  static Zero zero(double s, double c0) {
    const double u = s - c0; // +Inf where the count's zero has no mass
    const double q = zi_detail::logistic(-u), not_q = zi_detail::logistic(u);
    // The chance of a zero is 1 - a, a = (1 - pi) (1 - e^c0) formed from
    // its own factors; log1p(-a) keeps the digits of a small a (pi -> 1 at
    // a small mean, where the log-sum-exp would subtract two nearly equal
    // log1p(e^-40)), the log-sum-exp those of a zero chance far below 1.
    const double a = zi_detail::logistic(-s) * -std::expm1(c0);
    if (a < 0.5)
      return {std::log1p(-a), q, not_q, q * not_q};
    const double top = s > c0 ? s : c0, floor0 = s > 0.0 ? s : 0.0;
    const double d = (top - floor0) +
                     (std::log1p(std::exp(-std::fabs(u))) - std::log1p(std::exp(-std::fabs(s))));
    return {d, q, not_q, q * not_q};
  }

  Count count_;
  const int *y_;
  LogitZeroPart zero_;
};

// The zero-inflated counts with a random intercept in the zero part, the
// last of the cluster's correlated effects.
template <class Count> using ZeroInflatedJoint = ZeroInflated<Count, true>;

} // namespace agq
} // namespace velmoran

#endif
