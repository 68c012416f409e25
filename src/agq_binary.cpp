// Adaptive Gauss-Hermite entry points of the binomial models: logistic and
// probit links, one effect (a random intercept, or a slope on Z) or two
// correlated effects on the columns of Z.  y successes out of trials; the
// binomial coefficients are left out of the log-likelihood.
#include "agq_call.h"
#include "agq_families.h"

#include <type_traits>

namespace velmoran {
namespace agq {
namespace {

// Turns the number of effects into the parameter count: the p fixed effects are followed by one
// sigma, or by the three entries R11, R21, R22 of a 2 x 2 triangular factor. With p = 3, one
// effect gives npar = 4 with sigma at par[3], and two effects give npar = 6 with the factor at
// par[3] to par[5]. No extra family parameter is counted.
template <int dims, class Family> void run_dims(const Family &family, const Call &c) {
  if constexpr (dims == 1)
    run_one(family, c, static_cast<Index>(c.p) + 1);
  else
    run_two(family, c, static_cast<Index>(c.p) + 3);
}

// Binary responses (every trial count 1, the common case) take the logistic
// terms with the count fixed at compile time: the same arithmetic, bit for
// bit, without the per-term branch on the count and its conversions.
template <class Family, int dims>
void binomial(const double *par, const int *p, const double *X, const double *Z, const int *y,
              const int *trials, const int *N, const int *csize, const int *K, const double *nodes,
              const double *weights, const int *M, const double *control, const Outputs &out) {
  // The null argument is the offset, so eta here is X beta alone. dims lets the check demand Z for
  // two effects, while with one effect a null Z passes and later selects the random intercept.
  const Call c =
      checked_call(par, p, X, Z, y, N, csize, K, nullptr, nodes, weights, M, control, out, dims);
  // checked_call() does not see trials, so it is checked here, before the scan below reads it.
  // Without observations a null pointer is accepted.
  if (c.N > 0)
    require_array("trials", trials);
  // Only the logistic instantiation compiles this scan; the probit one goes straight to the
  // general call at the end.
  if constexpr (std::is_same_v<Family, LogitTerms<TrialCounts>>) {
    // Stays true for N = 0, so an empty call takes the single-trial path and never touches trials.
    // Counts 1, 1, 2 make it false, and one such count sends the whole call to the general terms.
    bool single = true;
    for (int t = 0; t < c.N; ++t)
      single = single && trials[t] == 1;
    if (single) {
      run_dims<dims>(LogitTerms<SingleTrial>{y, {}}, c);
      // Without this return the general terms would integrate the same call a second time into the
      // same outputs.
      return;
    }
  }
  run_dims<dims>(Family{y, {trials}}, c);
}

} // namespace
} // namespace agq
} // namespace velmoran

using velmoran::TrialCounts;
using velmoran::agq::Outputs;
using Logit = velmoran::agq::LogitTerms<TrialCounts>;
using Probit = velmoran::agq::ProbitTerms;

VELMORAN_EXPORT void agq_logit1(const double *par, const int *p, const double *X, const double *Z,
                                const int *y, const int *trials, const int *N, const int *csize,
                                const int *K, const double *nodes, const double *weights,
                                const int *M, const double *control, double *modes, double *loglik,
                                double *grad, double *cluster_loglik, double *cluster_score,
                                double *cluster_re, double *info) {
  // The seven outputs are all plain double pointers filled in by position, so their order must
  // match the fields of Outputs; the compiler would not notice a swap.
  velmoran::agq::binomial<Logit, 1>(
      par, p, X, Z, y, trials, N, csize, K, nodes, weights, M, control,
      Outputs{modes, loglik, grad, cluster_loglik, cluster_score, cluster_re, info});
}

VELMORAN_EXPORT void agq_probit1(const double *par, const int *p, const double *X, const double *Z,
                                 const int *y, const int *trials, const int *N, const int *csize,
                                 const int *K, const double *nodes, const double *weights,
                                 const int *M, const double *control, double *modes, double *loglik,
                                 double *grad, double *cluster_loglik, double *cluster_score,
                                 double *cluster_re, double *info) {
  velmoran::agq::binomial<Probit, 1>(
      par, p, X, Z, y, trials, N, csize, K, nodes, weights, M, control,
      Outputs{modes, loglik, grad, cluster_loglik, cluster_score, cluster_re, info});
}

// par holds p + 3 values here, and Z must be non-null whenever N > 0.
VELMORAN_EXPORT void agq_logit2(const double *par, const int *p, const double *X, const double *Z,
                                const int *y, const int *trials, const int *N, const int *csize,
                                const int *K, const double *nodes, const double *weights,
                                const int *M, const double *control, double *modes, double *loglik,
                                double *grad, double *cluster_loglik, double *cluster_score,
                                double *cluster_re, double *info) {
  velmoran::agq::binomial<Logit, 2>(
      par, p, X, Z, y, trials, N, csize, K, nodes, weights, M, control,
      Outputs{modes, loglik, grad, cluster_loglik, cluster_score, cluster_re, info});
}

VELMORAN_EXPORT void agq_probit2(const double *par, const int *p, const double *X, const double *Z,
                                 const int *y, const int *trials, const int *N, const int *csize,
                                 const int *K, const double *nodes, const double *weights,
                                 const int *M, const double *control, double *modes, double *loglik,
                                 double *grad, double *cluster_loglik, double *cluster_score,
                                 double *cluster_re, double *info) {
  velmoran::agq::binomial<Probit, 2>(
      par, p, X, Z, y, trials, N, csize, K, nodes, weights, M, control,
      Outputs{modes, loglik, grad, cluster_loglik, cluster_score, cluster_re, info});
}
