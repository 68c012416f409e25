// Logistic binomial log-density term, shared by the one-effect, two-effect
// and two-part (occurrence) models.
//
//   d(y | eta) = y log(pi) + (n - y) log(1 - pi),  pi = e / (e + 1), e = exp(eta)
//   r          = y - n pi                           (d d / d eta)
// The binomial coefficient is left out: it does not depend on the parameters.
#ifndef VELMORAN_LOGIT_H
#define VELMORAN_LOGIT_H

#include "frame.h"

namespace velmoran {

// log(1 + exp(x)) without overflow; log(sigmoid(x)) = -softplus(-x).
inline double softplus(double x) {
  return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
}

// y log(pi) + f log(1 - pi) for y successes and f failures.  A zero count
// times a finite logarithm is +-0, and adding +-0 to the node log-likelihood
// (a sum that starts at +0) leaves it unchanged, so that logarithm is skipped
// whenever it is finite: the sums keep their bits and binary data pay one
// logarithm per term instead of two.
inline double binomial_term(double y, double f, double pi) {
  const bool no_successes = (y == 0.0) & (pi > 0.0);
  const bool no_failures = (f == 0.0) & (pi < 1.0);
  if (no_successes | no_failures) {
    // One logarithm; chosen by selects, not branches, since binary responses
    // alternate unpredictably.
    const double count = no_successes ? f : y;
    const double prob = no_successes ? 1.0 - pi : pi;
    return count * std::log(prob);
  }
  return y * std::log(pi) + f * std::log(1.0 - pi);
}

// Trial counts of the binomial families, and the single trial of an
// occurrence indicator.
struct TrialCounts {
  const int *n;
  int operator[](Index t) const { return n[t]; }
};
struct SingleTrial {
  int operator[](Index) const { return 1; }
};

template <class Trials> struct LogitFamily {
  const int *y;
  Trials n;

  struct Eval {
    double d; // log-density term
    double r; // score factor
  };

  template <bool Score> Eval direct(Index t, double eta) const {
    const double e = std::exp(eta);
    const double pi = e / (e + 1.0);
    const double yt = static_cast<double>(y[t]);
    Eval ev{binomial_term(yt, count_difference(n[t], y[t]), pi), 0.0};
    if constexpr (Score)
      ev.r = yt - static_cast<double>(n[t]) * pi;
    return ev;
  }

  // pi rounds to 0 or 1 (|eta| beyond about 36.7) or exp overflows: the
  // logarithms come from the log-sigmoid forms, and a zero count adds 0
  // instead of 0 * log 0.
  Eval stable(Index t, double eta) const {
    const double e = std::exp(eta);
    double pi = e / (e + 1.0);
    double log_pi, log_1m_pi;
    if (std::isfinite(e) && pi > 0.0 && pi < 1.0) {
      log_pi = std::log(pi);
      log_1m_pi = std::log(1.0 - pi);
    } else {
      log_pi = -softplus(-eta);
      log_1m_pi = -softplus(eta);
      pi = eta >= 0.0 ? 1.0 / (1.0 + std::exp(-eta)) : e / (1.0 + e);
    }
    const double fails = count_difference(n[t], y[t]);
    const double yt = static_cast<double>(y[t]);
    const double d = (y[t] != 0 ? yt * log_pi : 0.0) + (fails != 0.0 ? fails * log_1m_pi : 0.0);
    return {d, yt - static_cast<double>(n[t]) * pi};
  }

  static double x_term(const Eval &ev, double x) { return x * ev.r; }
  static double sigma_term(const Eval &ev, double b, double sigma) { return (ev.r * b) / sigma; }
  bool finite(Index, Index) const { return true; }
};

using Logit = LogitFamily<TrialCounts>;
using Bernoulli = LogitFamily<SingleTrial>;

} // namespace velmoran

#endif
