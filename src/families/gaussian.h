// Gaussian responses with residual sd s, the extra parameter on the
// library's scale being log s.  With e = (y - mu) / s,
//   d = -e^2 / 2 - log s          (the constant -log(2 pi) / 2 left out).
// Identity link (mu = eta): d is quadratic in eta, so r, w are exact at
// any node and the adaptive rule integrates a cluster exactly:
//   r = e / s,  w = 1 / s^2,  w3 = 0,
//   d d / d log s = e^2 - 1,  rx = -2 r,  wx = -2 w.
// Log link (mu = exp(eta), glm's gaussian(link = "log")): with mu formed by
// the core,
//   r = (y - mu) mu / s^2,  w = mu (2 mu - y) / s^2,  w3 = mu (4 mu - y) / s^2,
// rx = -2 r, wx = -2 w; w turns negative where y > 2 mu (the log density
// is not concave in eta there), which the mode search meets with its
// gradient steps.  Neither link forms a large intermediate: e is one
// subtraction of the data from the mean, and a mean beyond the double
// range gives d = -Inf, as a Poisson mean does.
#ifndef VELMORAN_FAMILIES_GAUSSIAN_H
#define VELMORAN_FAMILIES_GAUSSIAN_H

#include "contract.h"

#include "../agq/prior.h"

#include <cmath>

namespace velmoran {
namespace agq {

struct GaussianTerms {
  using Response = double;
  static constexpr bool kUsesMean = false;
  static constexpr int kExtraScores = 1;
  static constexpr bool kDeferredLog = false;

  GaussianTerms(const double *y, double log_sd)
      : y_(y), log_sd_(log_sd), inv_sd_(std::exp(-log_sd)), inv_var_(inv_sd_ * inv_sd_) {}

  template <bool Curvature> Term term(Index t, double eta, double) const {
    const double e = (y_[t] - eta) * inv_sd_;
    Term tm{-0.5 * (e * e) - log_sd_, e * inv_sd_, 0.0, (e * e) - 1.0, 1.0};
    if constexpr (Curvature)
      tm.w = inv_var_;
    return tm;
  }

  Slopes slopes(Index t, double eta, double) const {
    const double r = (y_[t] - eta) * inv_var_;
    return {inv_var_, 0.0, -2.0 * r, -2.0 * inv_var_};
  }

  template <class Run> static void with(const FamilyData &d, const Run &run) {
    run(GaussianTerms(d.ydouble, d.par[d.extra_at]), StandardNormal{});
  }

private:
  const double *y_;
  double log_sd_, inv_sd_, inv_var_;
};

struct GaussianLogTerms {
  using Response = double;
  static constexpr bool kUsesMean = true;
  static constexpr int kExtraScores = 1;
  static constexpr bool kDeferredLog = false;

  GaussianLogTerms(const double *y, double log_sd)
      : y_(y), log_sd_(log_sd), inv_sd_(std::exp(-log_sd)), inv_var_(inv_sd_ * inv_sd_) {}

  template <bool Curvature> Term term(Index t, double, double mu) const {
    const double e = (y_[t] - mu) * inv_sd_;
    Term tm{-0.5 * (e * e) - log_sd_, (e * inv_sd_) * mu, 0.0, (e * e) - 1.0, 1.0};
    if constexpr (Curvature)
      tm.w = (mu * inv_var_) * (2.0 * mu - y_[t]);
    return tm;
  }

  Slopes slopes(Index t, double, double mu) const {
    const double m = mu * inv_var_;
    const double r = m * (y_[t] - mu), w = m * (2.0 * mu - y_[t]);
    return {w, m * (4.0 * mu - y_[t]), -2.0 * r, -2.0 * w};
  }

  template <class Run> static void with(const FamilyData &d, const Run &run) {
    run(GaussianLogTerms(d.ydouble, d.par[d.extra_at]), StandardNormal{});
  }

private:
  const double *y_;
  double log_sd_, inv_sd_, inv_var_;
};

} // namespace agq
} // namespace velmoran

#endif
