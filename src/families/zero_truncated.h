// A count family truncated at zero (the positive part of a hurdle model):
// y_t >= 1 with density f(y) / (1 - f(0)).  With c0 = log f(0) = -e and
// the count family's own terms at y and at 0 (r0, w0, ... from a copy of
// the family on a single zero response),
//   d = c(y) - log(1 - e^-e),
// log(1 - e^-e) taken as log(-expm1(-e)).  The derivatives of -log(1 -
// e^c0) in c0 are k, k (1 + k), k (1 + k) (1 + 2k) with k = 1 / expm1(e),
// which overflow as the mean goes to 0 (k ~ 1 / mu); they are formed from
// the ratios rho = r0 / expm1(e), omega = w0 / expm1(e), xi = x0 / expm1(e)
// (each of order 1, r0 and w0 vanishing with e) and g = 1 + 1 / k = e^e:
//   r  += rho,              w  += omega - g rho^2,
//   w3 += w3_0 / expm1(e) + 3 g rho omega - g (1 + g) rho^3,
//   x  += xi,               rx += rx0 / expm1(e) + g xi rho,
//   wx += wx0 / expm1(e) + g xi omega - g (1 + g) xi rho^2
//         - 2 g rho rx0 / expm1(e).
// Below e = 1e-280 (a mean near the double range's end, or 0 where
// exp(eta) underflowed) the ratios take their limits rho = -1, omega = 1,
// xi = 0 (as e / mu -> 1 and x0 = O(mu^2)), and log(-expm1(-e)) its limit
// eta, each within 1e-280; above e = 700 the truncation changes nothing
// a double holds.  As the mean goes to 0 the corrections cancel the
// count's own r and w to O(mu) (the truncated count tends to 1): that
// costs the relative digits of r and w there but not their absolute ones,
// which are what the mode, the curvature and the scores add up.
#ifndef VELMORAN_FAMILIES_ZERO_TRUNCATED_H
#define VELMORAN_FAMILIES_ZERO_TRUNCATED_H

#include "contract.h"

#include "../agq/problem.h"

#include <cmath>
#include <type_traits>

namespace velmoran {
namespace agq {

template <class Count> class ZeroTruncated {
public:
  using Response = int;
  static constexpr bool kUsesMean = Count::kUsesMean;
  static constexpr int kExtraScores = Count::kExtraScores;
  static constexpr bool kDeferredLog = false;
  static_assert(!deferred_log<Count>, "the truncation needs the count's whole log density");
  static_assert(std::is_same_v<typename Count::Response, int>, "counts are integers");

  // count: the family on the data; zero: the same family on one zero.
  ZeroTruncated(const Count &count, const Count &zero) : count_(count), zero_(zero) {}

  template <bool Curvature> Term term(Index t, double eta, double mu) const {
    Term c = count_.template term<Curvature>(t, eta, mu);
    const Term z = zero_.template term<Curvature>(0, eta, mu);
    const Mass m = mass(-z.d, eta);
    if (m.none)
      return c;
    const double rho = m.ratio(z.r, -1.0), xi = m.ratio(z.x, 0.0);
    c.d = c.d - m.log_positive;
    c.r = c.r + rho;
    c.x = c.x + xi;
    if constexpr (Curvature)
      c.w = c.w + (m.ratio(z.w, 1.0) - m.g * (rho * rho));
    return c;
  }

  Slopes slopes(Index t, double eta, double mu) const {
    Slopes c = count_.slopes(t, eta, mu);
    const Term z = zero_.template term<false>(0, eta, mu);
    const Mass m = mass(-z.d, eta);
    if (m.none)
      return c;
    const Slopes s0 = zero_.slopes(0, eta, mu);
    const double rho = m.ratio(z.r, -1.0), omega = m.ratio(s0.w, 1.0), xi = m.ratio(z.x, 0.0);
    const double rx0 = m.ratio(s0.rx, 0.0), g = m.g, g1 = g * (1.0 + g);
    c.w = c.w + (omega - g * (rho * rho));
    c.w3 = c.w3 + ((m.ratio(s0.w3, 1.0) + 3.0 * g * (rho * omega)) - g1 * (rho * rho * rho));
    c.rx = c.rx + (rx0 + g * (xi * rho));
    c.wx = c.wx + (((m.ratio(s0.wx, 0.0) + g * (xi * omega)) - g1 * (xi * (rho * rho))) -
                   2.0 * g * (rho * rx0));
    return c;
  }

  // The count family on the data and on one zero.
  template <class Run> static void with(const FamilyData &d, const Run &run) {
    static const int kZero = 0;
    FamilyData one = d;
    one.N = 1;
    one.y = &kZero;
    Count::with(one, [&](const auto &zero, const auto &) {
      Count::with(
          d, [&](const auto &count, const auto &prior) { run(ZeroTruncated(count, zero), prior); });
    });
  }

private:
  static constexpr double kLimitBelow = 1e-280;
  static constexpr double kNoneAbove = 700.0;

  struct Mass {
    bool none, limit;
    double log_positive, em1, g;
    // v / expm1(e), or its limit as e -> 0.
    double ratio(double v, double at_limit) const { return limit ? at_limit : v / em1; }
  };

  // e = -log f(0) of the count at this eta.
  static Mass mass(double e, double eta) {
    if (e > kNoneAbove)
      return {true, false, 0.0, 0.0, 0.0};
    if (!(e >= kLimitBelow))
      return {false, true, eta, 0.0, 1.0};
    return {false, false, std::log(-std::expm1(-e)), std::expm1(e), std::exp(e)};
  }

  Count count_, zero_;
};

} // namespace agq
} // namespace velmoran

#endif
