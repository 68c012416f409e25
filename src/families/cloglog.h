// Binomial successes y out of n with complementary log-log link,
// pi = 1 - exp(-mu), mu = exp(eta) (formed by the core).  Then
//   log(1 - pi) = -mu                      exactly,
//   log pi      = log(-expm1(-mu))         accurate wherever mu >= 1e-3;
// below, pi / mu = (1 - exp(-mu)) / mu = 1 - mu/2 + ..., so
//   log pi = eta + log(pi / mu) = eta - mu/2 + mu^2/24 - mu^4/2880
// (the next term is below 1e-19 of eta there), which stays right where mu
// underflows and -expm1(-mu) would be 0.
//   d = y log pi - (n - y) mu.
// d log pi / d eta = mu (1 - pi) / pi = a, a = mu / expm1(mu), and
// d a / d eta = -a c with c = (mu - 1 + exp(-mu)) / pi, so
//   r = y a - (n - y) mu,   w = y a c + (n - y) mu.
// c -> mu / 2 as mu -> 0, and there its plain form keeps only the digits of
// mu above 1: below mu = 1 it is s(mu) / expm1(mu) with
//   s(mu) = mu e^mu - expm1(mu) = sum_{k >= 2} (k - 1) mu^k / k!,
// a sum of positive terms.  From mu = 1 on, with u = exp(-mu) (no overflow;
// its underflow sends a to 0 as it should), a = mu u / pi and
// c = (mu - 1 + u) / pi, no term of which cancels.
#ifndef VELMORAN_FAMILIES_CLOGLOG_H
#define VELMORAN_FAMILIES_CLOGLOG_H

#include "contract.h"

#include "../agq/prior.h"
#include "../logit.h"

#include <cmath>

namespace velmoran {
namespace agq {

template <class Trials> struct CloglogTerms {
  using Response = int;
  const int *y;
  Trials n;

  static constexpr bool kUsesMean = true;
  static constexpr int kExtraScores = 0;
  static constexpr bool kDeferredLog = false;

  // The success side at mu: log pi, a = d log pi / d eta and c = -a'/a.
  struct Success {
    double log_pi, a, c;
  };

  static Success success(double eta, double mu) {
    if (mu < 1.0) {
      const double E = std::expm1(mu);
      double log_pi;
      if (mu < 1e-3) {
        const double m2 = mu * mu;
        log_pi = eta + mu * (-0.5 + mu * (1.0 / 24.0 - m2 * (1.0 / 2880.0)));
      } else {
        log_pi = std::log(-std::expm1(-mu));
      }
      // s(mu) = mu^2 sum_{k >= 2} (k - 1) mu^(k - 2) / k!, nested like a
      // Taylor series: term k over term k - 1 is mu (k - 1) / ((k - 2) k).
      // Twenty terms reach 1e-19 at mu = 1.
      double nest = 1.0;
      for (int k = 21; k >= 3; --k)
        nest = 1.0 + mu * (static_cast<double>(k - 1) / static_cast<double>((k - 2) * k)) * nest;
      const double s = 0.5 * (mu * mu) * nest;
      // mu underflown to 0: a = 1 and c = 0 are the limits.
      const double a = mu > 0.0 ? mu / E : 1.0;
      const double c = mu > 0.0 ? s / E : 0.0;
      return {log_pi, a, c};
    }
    const double u = std::exp(-mu), pi = -std::expm1(-mu);
    return {std::log(pi), mu * u / pi, (mu - 1.0 + u) / pi};
  }

  template <bool Curvature> Term term(Index t, double eta, double mu) const {
    const double yt = static_cast<double>(y[t]);
    const double fails = count_difference(n[t], y[t]);
    Term tm{-fails * mu, -fails * mu, 0.0, 0.0, 1.0};
    if (fails == 0.0) {
      tm.d = 0.0;
      tm.r = 0.0;
    }
    if (y[t] != 0) {
      const Success sc = success(eta, mu);
      tm.d = tm.d + yt * sc.log_pi;
      tm.r = tm.r + yt * sc.a;
      if constexpr (Curvature)
        tm.w = yt * (sc.a * sc.c);
    }
    if constexpr (Curvature)
      tm.w = tm.w + fails * mu;
    return tm;
  }

  // c = (mu - 1 + u) / pi with u = exp(-mu), pi = 1 - u has
  //   d c / d mu = (1 - u) / pi - (mu - 1 + u) u / pi^2 = 1 - c u / pi,
  // so c' = mu (1 - c (1 - pi) / pi) = mu - c a (since a = mu u / pi);
  // then d (a c) / d eta = a' c + a c' = a (mu - c a - c^2).
  Slopes slopes(Index t, double eta, double mu) const {
    const double fails = count_difference(n[t], y[t]);
    Slopes sl{fails * mu, fails * mu, 0.0, 0.0};
    if (y[t] != 0) {
      const double yt = static_cast<double>(y[t]);
      const Success sc = success(eta, mu);
      sl.w = sl.w + yt * (sc.a * sc.c);
      sl.w3 = sl.w3 + yt * (sc.a * (mu - sc.c * (sc.a + sc.c)));
    }
    return sl;
  }

  // Binary responses take the single trial fixed at compile time.
  template <class Run> static void with(const FamilyData &d, const Run &run) {
    if (single_trials(d))
      run(CloglogTerms<SingleTrial>{d.y, {}}, StandardNormal{});
    else
      run(CloglogTerms<TrialCounts>{d.y, {d.trials}}, StandardNormal{});
  }
};

} // namespace agq
} // namespace velmoran

#endif
