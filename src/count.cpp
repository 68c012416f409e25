// Counts with an offset and one random intercept: Poisson and negative
// binomial, by the QMC and the GH rule.  mu = exp(offset + X beta + b) with
// b ~ N(0, sigma^2); par = (beta, sigma) or (beta, sigma, log theta).
//
// The log-likelihoods leave out lgamma(y + 1), which does not depend on the
// parameters.  With it gone, node log-likelihoods of clusters with large
// counts can exceed the exp range (about 709) although the likelihood itself
// is small; the skeleton's log-scale pass takes over there.
//
// The negative binomial term is formed as written while the size theta is at
// most kDirectSizeLimit = 256.  Its pieces grow like theta log theta while
// their sum stays near the Poisson term, so the direct form carries a
// rounding error of about theta log theta ulp: measured over counts 0 .. 60
// and |eta| <= 5 it stays below 7e-13 per term up to theta = 256 (within a
// factor of ten of the cancellation-free form, and small enough that a
// million terms stay inside 1e-6), then grows to 1e-11 at theta = 3e3 and
// 4e-6 at theta = 5e8.  Above the limit both passes use the arrangement of
// negbin_terms.h, which tends to the Poisson term; at or below it every bit
// is the direct formula's.
#include "negbin_terms.h"
#include "one_effect.h"

#include <algorithm>

namespace velmoran {
namespace {

// log(mu) from mu = exp(eta) where it is a positive normal double, else eta
// itself (mu overflowed or underflowed).
inline double log_mean(double mu, double eta) {
  return (std::isnormal(mu) && mu > 0.0) ? std::log(mu) : eta;
}

// A zero count times log(mu) is +-0 when mu is positive and finite; adding
// it changes nothing (x + -0 = x, and lgamma(y + theta) is never -0), so the
// logarithm is skipped there and the sums keep their bits.
inline bool y_zero_term(int y, double mu) {
  return y == 0 && mu > 0.0 && mu < HUGE_VAL;
}

// d = y log(mu) - mu,  r = y - mu.
struct Poisson {
  const int *y;
  const double *offset;

  struct Eval {
    double d, r;
  };

  template <bool Score> Eval direct(Index t, double eta) const {
    const double mu = std::exp(eta);
    const double yt = static_cast<double>(y[t]);
    Eval ev{y_zero_term(y[t], mu) ? -mu : yt * std::log(mu) - mu, 0.0};
    if constexpr (Score)
      ev.r = yt - mu;
    return ev;
  }

  Eval stable(Index t, double eta) const {
    const double mu = std::exp(eta);
    const double yt = static_cast<double>(y[t]);
    return {(y[t] != 0 ? yt * log_mean(mu, eta) : 0.0) - mu, yt - mu};
  }

  static double x_term(const Eval &ev, double x) { return x * ev.r; }
  bool finite(Index start, Index size) const { return all_finite(offset + start, size); }
};

// Size theta, variance mu + mu^2 / theta:
//   d = lgamma(y + theta) + y log(mu) - (y + theta) log(theta + mu)
//       - lgamma(theta) + theta log(theta),  evaluated left to right;
//   r = y - (y + theta) mu / (theta + mu).
// lgamma(y + theta) is formed once per observation and lgamma(theta) and
// theta log(theta) once per call: the same values the formula takes at
// every point.  Above kDirectSizeLimit,
//   d = log_gamma_excess(y, theta) + nb_log_terms(y, eta, theta, log theta),
//   r = y - (y + theta) nb_mean_ratio(eta, log theta),
// with the excess in the place of lgamma(y + theta).
class NegBin {
  static constexpr double kDirectSizeLimit = 256.0;

public:
  NegBin(const int *y, const double *offset, Index N, double log_theta)
      : y_(y), offset_(offset), theta_(std::exp(log_theta)), log_theta_(std::log(theta_)),
        lgamma_theta_(Rf_lgammafn(theta_)), theta_log_theta_(theta_ * std::log(theta_)),
        large_(theta_ > kDirectSizeLimit), count_terms_(scratch(N)) {
    // Counts repeat, so lgamma(y + theta) is evaluated once per distinct
    // small count; this serial set-up stays short beside the parallel part.
    const int tabled = tabled_counts(y_, N);
    double *table = scratch(static_cast<Index>(tabled));
    for (int v = 0; v < tabled; ++v)
      table[v] = count_term(v);
    for (Index t = 0; t < N; ++t)
      count_terms_[t] = y_[t] >= 0 && y_[t] < tabled ? table[y_[t]] : count_term(y_[t]);
  }

  struct Eval {
    double d, r;
  };

  template <bool Score> Eval direct(Index t, double eta) const {
    if (large_)
      return cancellation_free(t, eta);
    const double mu = std::exp(eta);
    const double yt = static_cast<double>(y_[t]);
    const double lead =
        y_zero_term(y_[t], mu) ? count_terms_[t] : count_terms_[t] + yt * std::log(mu);
    Eval ev{lead - (yt + theta_) * std::log(theta_ + mu) - lgamma_theta_ + theta_log_theta_, 0.0};
    if constexpr (Score)
      ev.r = yt - ((yt + theta_) * mu) / (theta_ + mu);
    return ev;
  }

  // Where theta + mu overflows, log(theta + mu) = max + log1p(exp(-|eta -
  // log theta|)); the mean ratio mu / (theta + mu) is formed as
  // 1 / (1 + theta / mu) for mu >= theta, so that (y + theta) mu never
  // overflows.
  Eval stable(Index t, double eta) const {
    if (large_)
      return cancellation_free(t, eta);
    const double mu = std::exp(eta);
    const double yt = static_cast<double>(y_[t]);
    const double sum = theta_ + mu;
    const double log_theta_mu =
        std::isfinite(sum)
            ? std::log(sum)
            : std::max(log_theta_, eta) + std::log1p(std::exp(-std::fabs(eta - log_theta_)));
    const double d = count_terms_[t] + (y_[t] != 0 ? yt * log_mean(mu, eta) : 0.0) -
                     (yt + theta_) * log_theta_mu - lgamma_theta_ + theta_log_theta_;
    const double ratio = mu >= theta_ ? 1.0 / (1.0 + theta_ / mu) : mu / sum;
    return {d, yt - (yt + theta_) * ratio};
  }

  static double x_term(const Eval &ev, double x) { return x * ev.r; }
  bool finite(Index start, Index size) const { return all_finite(offset_ + start, size); }

private:
  // The per-count term: lgamma(y + theta), or above the limit the excess
  // over y log theta.
  double count_term(int v) const {
    const double yv = static_cast<double>(v);
    return large_ ? log_gamma_excess(yv, theta_) : Rf_lgammafn(yv + theta_);
  }

  // Neither term overflows nor cancels, so one form serves both passes.
  Eval cancellation_free(Index t, double eta) const {
    const double yt = static_cast<double>(y_[t]);
    return {count_terms_[t] + nb_log_terms(yt, eta, theta_, log_theta_),
            yt - (yt + theta_) * nb_mean_ratio(eta, log_theta_)};
  }

  const int *y_;
  const double *offset_;
  double theta_, log_theta_, lgamma_theta_, theta_log_theta_;
  bool large_;
  double *count_terms_;
};

template <Form form, bool qmc>
void poisson(const double *par, const int *p, const double *X, const int *y, const int *N,
             const int *csize, const int *K, const double *offset, const double *U,
             const double *nodes, const double *weights, const int *M, double *out) {
  const OneEffectCall c = checked_call(par, p, X, N, csize, K, M, out);
  const Poisson family{y, offset};
  const Index npar = static_cast<Index>(c.p) + 1;
  if constexpr (qmc)
    qmc_one_effect<form>(family, c, offset, npar, U);
  else
    gauss_one_effect<form>(family, c, offset, npar, nodes, weights);
}

template <Form form, bool qmc>
void negbin(const double *par, const int *p, const double *X, const int *y, const int *N,
            const int *csize, const int *K, const double *offset, const double *U,
            const double *nodes, const double *weights, const int *M, double *out) {
  const OneEffectCall c = checked_call(par, p, X, N, csize, K, M, out);
  const NegBin family(y, offset, static_cast<Index>(c.N), par[c.p + 1]);
  const Index npar = static_cast<Index>(c.p) + 2;
  if constexpr (qmc)
    qmc_one_effect<form>(family, c, offset, npar, U);
  else
    gauss_one_effect<form>(family, c, offset, npar, nodes, weights);
}

} // namespace
} // namespace velmoran

using velmoran::Form;

VELMORAN_EXPORT void lik_pois_QMC1(const double *par, const int *p, const double *X, const int *y,
                                   const int *N, const int *csize, const int *K, const void *,
                                   const double *offset, const double *U, const int *M,
                                   double *out) {
  velmoran::poisson<Form::LogLik, true>(par, p, X, y, N, csize, K, offset, U, nullptr, nullptr, M,
                                        out);
}

VELMORAN_EXPORT void lik_pois_GH1(const double *par, const int *p, const double *X, const int *y,
                                  const int *N, const int *csize, const int *K, const void *,
                                  const double *offset, const double *nodes, const double *weights,
                                  const int *M, double *out) {
  velmoran::poisson<Form::LogLik, false>(par, p, X, y, N, csize, K, offset, nullptr, nodes, weights,
                                         M, out);
}

VELMORAN_EXPORT void grad_pois_QMC1(const double *par, const int *p, const double *X, const int *y,
                                    const int *N, const int *csize, const int *K, const void *,
                                    const double *offset, const double *U, const int *M,
                                    double *out) {
  velmoran::poisson<Form::ClusterGradient, true>(par, p, X, y, N, csize, K, offset, U, nullptr,
                                                 nullptr, M, out);
}

VELMORAN_EXPORT void grad_pois_GH1(const double *par, const int *p, const double *X, const int *y,
                                   const int *N, const int *csize, const int *K, const void *,
                                   const double *offset, const double *nodes, const double *weights,
                                   const int *M, double *out) {
  velmoran::poisson<Form::ClusterGradient, false>(par, p, X, y, N, csize, K, offset, nullptr, nodes,
                                                  weights, M, out);
}

VELMORAN_EXPORT void lik_nb_QMC1(const double *par, const int *p, const double *X, const int *y,
                                 const int *N, const int *csize, const int *K, const void *,
                                 const double *offset, const double *U, const int *M, double *out) {
  velmoran::negbin<Form::LogLik, true>(par, p, X, y, N, csize, K, offset, U, nullptr, nullptr, M,
                                       out);
}

VELMORAN_EXPORT void lik_nb_GH1(const double *par, const int *p, const double *X, const int *y,
                                const int *N, const int *csize, const int *K, const void *,
                                const double *offset, const double *nodes, const double *weights,
                                const int *M, double *out) {
  velmoran::negbin<Form::LogLik, false>(par, p, X, y, N, csize, K, offset, nullptr, nodes, weights,
                                        M, out);
}

VELMORAN_EXPORT void grad_nb_QMC1(const double *par, const int *p, const double *X, const int *y,
                                  const int *N, const int *csize, const int *K, const void *,
                                  const double *offset, const double *U, const int *M,
                                  double *out) {
  velmoran::negbin<Form::ClusterGradient, true>(par, p, X, y, N, csize, K, offset, U, nullptr,
                                                nullptr, M, out);
}

VELMORAN_EXPORT void grad_nb_GH1(const double *par, const int *p, const double *X, const int *y,
                                 const int *N, const int *csize, const int *K, const void *,
                                 const double *offset, const double *nodes, const double *weights,
                                 const int *M, double *out) {
  velmoran::negbin<Form::ClusterGradient, false>(par, p, X, y, N, csize, K, offset, nullptr, nodes,
                                                 weights, M, out);
}
