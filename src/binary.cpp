// Binomial responses with one random intercept: logistic (QMC and GH) and
// probit (GH) links.  y_t successes out of n_t trials given the cluster's
// intercept b ~ N(0, sigma^2); par = (beta_0 .. beta_{p-1}, sigma), sigma used
// as a plain multiplier of the normal scores (any sign).
#include "logit.h"
#include "one_effect.h"

namespace velmoran {
namespace {

// Probit: pi = Phi(eta) clipped into [eps, 1 - eps], the bound read from the
// exported global at every use so that a value stored by the host applies
// from its next call.  NaN stays NaN through the clip (both comparisons are
// false).  The score factor takes the density at the unclipped predictor:
//   r = phi(eta) (y - n pi) / ((1 - pi) pi).
struct Probit {
  const int *y;
  const int *n;

  struct Eval {
    double d;
    double phi; // density at the unclipped predictor
    double u;   // y - n pi
    double D;   // (1 - pi) pi
  };

  static double clipped(double P) {
    const double lo = eps;
    const double raised = lo > P ? lo : P;
    const double hi = 1.0 - eps;
    return hi < raised ? hi : raised;
  }

  template <bool Score> Eval direct(Index t, double eta) const {
    const double pi = clipped(Rf_pnorm5(eta, 0.0, 1.0, 1, 0));
    const double yt = static_cast<double>(y[t]);
    Eval ev{binomial_term(yt, count_difference(n[t], y[t]), pi), 0.0, 0.0, 0.0};
    if constexpr (Score) {
      ev.phi = Rf_dnorm4(eta, 0.0, 1.0, 0);
      ev.u = yt - static_cast<double>(n[t]) * pi;
      ev.D = (1.0 - pi) * pi;
    }
    return ev;
  }

  // With the clip in force the terms are finite; they are not when the host
  // sets eps to 0 or less.  Then a zero count adds 0, the logarithms of the
  // probabilities come from the log-scale normal tails, and the score factor
  // from the tail ratios phi / Phi.
  Eval stable(Index t, double eta) const {
    const double pi = clipped(Rf_pnorm5(eta, 0.0, 1.0, 1, 0));
    const double yt = static_cast<double>(y[t]);
    const double fails = count_difference(n[t], y[t]);
    const double phi = Rf_dnorm4(eta, 0.0, 1.0, 0);
    const double D = (1.0 - pi) * pi;
    if (pi > 0.0 && pi < 1.0 && std::isnormal(D)) {
      const double d =
          (y[t] != 0 ? yt * std::log(pi) : 0.0) + (fails != 0.0 ? fails * std::log(1.0 - pi) : 0.0);
      return {d, phi, yt - static_cast<double>(n[t]) * pi, D};
    }
    const double log_lower = Rf_pnorm5(eta, 0.0, 1.0, 1, 1);
    const double log_upper = Rf_pnorm5(eta, 0.0, 1.0, 0, 1);
    const double d = (y[t] != 0 ? yt * log_lower : 0.0) + (fails != 0.0 ? fails * log_upper : 0.0);
    const double log_phi = Rf_dnorm4(eta, 0.0, 1.0, 1);
    // r = y phi / Phi - (n - y) phi / (1 - Phi), carried in u with phi = D = 1.
    const double r = (y[t] != 0 ? yt * std::exp(log_phi - log_lower) : 0.0) -
                     (fails != 0.0 ? fails * std::exp(log_phi - log_upper) : 0.0);
    return {d, 1.0, r, 1.0};
  }

  static double x_term(const Eval &ev, double x) { return (ev.phi * (x * ev.u)) / ev.D; }
  static double sigma_term(const Eval &ev, double b, double sigma) {
    return (ev.phi * ((ev.u * b) / sigma)) / ev.D;
  }
  bool finite(Index, Index) const { return true; }
};

template <Form form, class Family>
void binary_gauss(const double *par, const int *p, const double *X, const int *y, const int *trials,
                  const int *N, const int *csize, const int *K, const double *nodes,
                  const double *weights, const int *M, double *out) {
  const OneEffectCall c = checked_call(par, p, X, N, csize, K, M, out);
  gauss_one_effect<form>(Family{y, trials}, c, nullptr, static_cast<Index>(c.p) + 1, nodes,
                         weights);
}

template <Form form>
void logit_qmc(const double *par, const int *p, const double *X, const int *y, const int *trials,
               const int *N, const int *csize, const int *K, const double *U, const int *M,
               double *out) {
  const OneEffectCall c = checked_call(par, p, X, N, csize, K, M, out);
  qmc_one_effect<form>(Logit{y, trials}, c, nullptr, static_cast<Index>(c.p) + 1, U);
}

} // namespace
} // namespace velmoran

using velmoran::Form;
using velmoran::Logit;
using velmoran::Probit;

VELMORAN_EXPORT void lik_QMC1(const double *par, const int *p, const double *X, const int *y,
                              const int *trials, const int *N, const int *csize, const int *K,
                              const void *, const double *U, const int *M, double *out) {
  velmoran::logit_qmc<Form::LogLik>(par, p, X, y, trials, N, csize, K, U, M, out);
}

VELMORAN_EXPORT void lik_GH1(const double *par, const int *p, const double *X, const int *y,
                             const int *trials, const int *N, const int *csize, const int *K,
                             const void *, const double *nodes, const double *weights, const int *M,
                             double *out) {
  velmoran::binary_gauss<Form::LogLik, Logit>(par, p, X, y, trials, N, csize, K, nodes, weights, M,
                                              out);
}

VELMORAN_EXPORT void grad_QMC1(const double *par, const int *p, const double *X, const int *y,
                               const int *trials, const int *N, const int *csize, const int *K,
                               const void *, const double *U, const int *M, double *out) {
  velmoran::logit_qmc<Form::ClusterGradient>(par, p, X, y, trials, N, csize, K, U, M, out);
}

VELMORAN_EXPORT void grad_GH1(const double *par, const int *p, const double *X, const int *y,
                              const int *trials, const int *N, const int *csize, const int *K,
                              const void *, const double *nodes, const double *weights,
                              const int *M, double *out) {
  velmoran::binary_gauss<Form::ClusterGradient, Logit>(par, p, X, y, trials, N, csize, K, nodes,
                                                       weights, M, out);
}

VELMORAN_EXPORT void grad_tot_QMC1(const double *par, const int *p, const double *X, const int *y,
                                   const int *trials, const int *N, const int *csize, const int *K,
                                   const void *, const double *U, const int *M, double *out) {
  velmoran::logit_qmc<Form::TotalScore>(par, p, X, y, trials, N, csize, K, U, M, out);
}

VELMORAN_EXPORT void grad_tot_GH1(const double *par, const int *p, const double *X, const int *y,
                                  const int *trials, const int *N, const int *csize, const int *K,
                                  const void *, const double *nodes, const double *weights,
                                  const int *M, double *out) {
  velmoran::binary_gauss<Form::TotalScore, Logit>(par, p, X, y, trials, N, csize, K, nodes, weights,
                                                  M, out);
}

VELMORAN_EXPORT void lik_GH1_probit(const double *par, const int *p, const double *X, const int *y,
                                    const int *trials, const int *N, const int *csize, const int *K,
                                    const void *, const double *nodes, const double *weights,
                                    const int *M, double *out) {
  velmoran::binary_gauss<Form::LogLik, Probit>(par, p, X, y, trials, N, csize, K, nodes, weights, M,
                                               out);
}

VELMORAN_EXPORT void grad_GH1_probit(const double *par, const int *p, const double *X, const int *y,
                                     const int *trials, const int *N, const int *csize,
                                     const int *K, const void *, const double *nodes,
                                     const double *weights, const int *M, double *out) {
  velmoran::binary_gauss<Form::ClusterGradient, Probit>(par, p, X, y, trials, N, csize, K, nodes,
                                                        weights, M, out);
}

VELMORAN_EXPORT void grad_tot_GH1_probit(const double *par, const int *p, const double *X,
                                         const int *y, const int *trials, const int *N,
                                         const int *csize, const int *K, const void *,
                                         const double *nodes, const double *weights, const int *M,
                                         double *out) {
  velmoran::binary_gauss<Form::TotalScore, Probit>(par, p, X, y, trials, N, csize, K, nodes,
                                                   weights, M, out);
}
