// Adaptive Gauss-Hermite entry points of the binomial models: logistic and
// probit links, one effect (a random intercept, or a slope on Z) or two
// correlated effects on the columns of Z.  y successes out of trials; the
// binomial coefficients are left out of the log-likelihood.
#include "agq_call.h"
#include "agq_families.h"

namespace velmoran {
namespace agq {
namespace {

template <class Family, int dims>
void binomial(const double *par, const int *p, const double *X, const double *Z, const int *y,
              const int *trials, const int *N, const int *csize, const int *K, const double *nodes,
              const double *weights, const int *M, const double *control, const Outputs &out) {
  const Call c =
      checked_call(par, p, X, Z, y, N, csize, K, nullptr, nodes, weights, M, control, out, dims);
  if (c.N > 0)
    require_array("trials", trials);
  const Family family{y, {trials}};
  if constexpr (dims == 1)
    run_one(family, c, static_cast<Index>(c.p) + 1);
  else
    run_two(family, c, static_cast<Index>(c.p) + 3);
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
