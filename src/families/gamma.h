// Gamma responses y > 0 with log link, mean mu = exp(eta) and shape nu (the
// extra parameter on the library's scale is log nu; the coefficient of
// variation is 1 / sqrt(nu)).  The log density less the constant -log y is
//   nu log nu - lgamma(nu) + nu (log y - eta) - nu y / mu,
// whose pieces grow like nu log nu while their sum stays of order log nu:
// at nu = 1e8 the plain sum keeps eight digits.  With s = log y - eta
// (log(y / mu), exact in eta) it is
//   d = c(nu) - nu f(s),   f(s) = expm1(s) - s >= 0,
//   c(nu) = nu log nu - nu - lgamma(nu),
// f from its own series near s = 0 (where expm1(s) and s cancel) and c
// from Stirling's series, c = (log nu - log 2 pi) / 2 - correction(nu),
// from nu = 10 on.  Then, with e = expm1(s) = y / mu - 1,
//   r = nu e,   w = nu exp(s) = nu y / mu,   w3 = -w,
//   d d / d log nu = nu (log nu - psi(nu)) - nu f(s),   rx = r,   wx = w,
// where nu (log nu - psi(nu)) -> 1/2 is taken from its series (the same
// cancellation as c).  d is concave in eta for every y, and finite wherever
// y / mu is; an eta that makes y / mu overflow gives -Inf, as a Poisson
// mean beyond the double range does.
//
// The inverse link of glm's Gamma() (mu = 1 / eta) is not offered: it
// needs eta > 0 at every node, while a Gaussian random effect puts mass on
// eta <= 0 in every cluster, so the integrand would be truncated to a
// region that moves with the parameters.
#ifndef VELMORAN_FAMILIES_GAMMA_H
#define VELMORAN_FAMILIES_GAMMA_H

#include "contract.h"

#include "../agq/prior.h"
#include "log_forms.h"

#include <cmath>

namespace velmoran {
namespace agq {

class GammaTerms {
public:
  using Response = double;
  static constexpr bool kUsesMean = false;
  static constexpr int kExtraScores = 1;
  static constexpr bool kDeferredLog = false;

  // log y per observation, taken from R_alloc on the calling thread.
  GammaTerms(const double *y, Index N, double log_shape)
      : shape_(std::exp(log_shape)), constant_(shape_constant(shape_, log_shape)),
        score_constant_(shape_ * forms::log_minus_digamma(shape_)), log_y_(scratch(N)) {
    for (Index t = 0; t < N; ++t)
      log_y_[t] = std::log(y[t]);
  }

  // nu log nu - nu - lgamma(nu).
  static double shape_constant(double nu, double log_nu) {
    if (nu >= forms::kSeriesFrom)
      return 0.5 * (log_nu - forms::kLogTwoPi) - forms::stirling_correction(nu);
    return nu * log_nu - nu - Rf_lgammafn(nu);
  }

  template <bool Curvature> Term term(Index t, double eta, double) const {
    const forms::ExpParts x = forms::exp_parts(log_y_[t] - eta);
    Term tm{constant_ - shape_ * x.f, shape_ * x.e, 0.0, score_constant_ - shape_ * x.f, 1.0};
    if constexpr (Curvature)
      tm.w = shape_ * x.w;
    return tm;
  }

  Slopes slopes(Index t, double eta, double) const {
    const forms::ExpParts x = forms::exp_parts(log_y_[t] - eta);
    const double w = shape_ * x.w;
    return {w, -w, shape_ * x.e, w};
  }

  template <class Run> static void with(const FamilyData &d, const Run &run) {
    run(GammaTerms(d.ydouble, d.N, d.par[d.extra_at]), StandardNormal{});
  }

private:
  double shape_, constant_, score_constant_;
  double *log_y_;
};

} // namespace agq
} // namespace velmoran

#endif
