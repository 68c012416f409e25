// Adaptive Gauss-Hermite entry points of the count models with an offset:
// Poisson and negative binomial (size theta = exp(par[last]), variance
// mu + mu^2 / theta), one effect (a random intercept, or a slope on Z) or two
// correlated effects on the columns of Z.  lgamma(y + 1) is left out of the
// log-likelihood.
#include "agq_call.h"
#include "agq_families.h"

namespace velmoran {
namespace agq {
namespace {

// Runs all four exported routines through one template, where negbin picks the family object and
// dims picks run_one or run_two at compile time. Each exported function packs its seven result
// pointers into Outputs and forwards the rest unchanged. Inside, checked_call turns the raw
// pointers into a Call, the length of par follows from it, and the family is built before the run
// starts. The order matters, since the negative binomial finds log theta through that length.
template <bool negbin, int dims>
void counts(const double *par, const int *p, const double *X, const double *Z, const int *y,
            const int *N, const int *csize, const int *K, const double *offset, const double *nodes,
            const double *weights, const int *M, const double *control, const Outputs &out) {
  // Must come first: the lines below read p, N and par, and take both counts from c. dims is
  // passed on because no caller argument carries the number of effects.
  const Call c =
      checked_call(par, p, X, Z, y, N, csize, K, offset, nodes, weights, M, control, out, dims);
  // par holds p coefficients, then 1 scale or the 3 entries of a 2 x 2 triangular factor, then log
  // theta if negbin. With p = 4 the length is 5 for agq_pois1, 6 for agq_nb1, 7 for agq_pois2 and
  // 8 for agq_nb2.
  const Index npar = static_cast<Index>(c.p) + (dims == 1 ? 1 : 3) + (negbin ? 1 : 0);
  if constexpr (negbin) {
    // The constructor exponentiates this entry, so 0 means theta = 1. It also fills two arrays of
    // length N, which is why the family is built once and shared by the whole run.
    const NegBinTerms family(y, static_cast<Index>(c.N), par[npar - 1]);
    if constexpr (dims == 1)
      run_one(family, c, npar);
    else
      run_two(family, c, npar);
  } else {
    // Holds only the pointer, so y must stay valid until the run ends.
    const PoissonTerms family{y};
    if constexpr (dims == 1)
      run_one(family, c, npar);
    else
      run_two(family, c, npar);
  }
}

} // namespace
} // namespace agq
} // namespace velmoran

using velmoran::agq::Outputs;

VELMORAN_EXPORT void agq_pois1(const double *par, const int *p, const double *X, const double *Z,
                               const int *y, const int *N, const int *csize, const int *K,
                               const double *offset, const double *nodes, const double *weights,
                               const int *M, const double *control, double *modes, double *loglik,
                               double *grad, double *cluster_loglik, double *cluster_score,
                               double *cluster_re, double *info) {
  velmoran::agq::counts<false, 1>(
      par, p, X, Z, y, N, csize, K, offset, nodes, weights, M, control,
      Outputs{modes, loglik, grad, cluster_loglik, cluster_score, cluster_re, info});
}

// log theta sits right after the single scale, at par[p + 1].
VELMORAN_EXPORT void agq_nb1(const double *par, const int *p, const double *X, const double *Z,
                             const int *y, const int *N, const int *csize, const int *K,
                             const double *offset, const double *nodes, const double *weights,
                             const int *M, const double *control, double *modes, double *loglik,
                             double *grad, double *cluster_loglik, double *cluster_score,
                             double *cluster_re, double *info) {
  velmoran::agq::counts<true, 1>(
      par, p, X, Z, y, N, csize, K, offset, nodes, weights, M, control,
      Outputs{modes, loglik, grad, cluster_loglik, cluster_score, cluster_re, info});
}

VELMORAN_EXPORT void agq_pois2(const double *par, const int *p, const double *X, const double *Z,
                               const int *y, const int *N, const int *csize, const int *K,
                               const double *offset, const double *nodes, const double *weights,
                               const int *M, const double *control, double *modes, double *loglik,
                               double *grad, double *cluster_loglik, double *cluster_score,
                               double *cluster_re, double *info) {
  velmoran::agq::counts<false, 2>(
      par, p, X, Z, y, N, csize, K, offset, nodes, weights, M, control,
      Outputs{modes, loglik, grad, cluster_loglik, cluster_score, cluster_re, info});
}

// log theta follows the three factor entries, at par[p + 3].
VELMORAN_EXPORT void agq_nb2(const double *par, const int *p, const double *X, const double *Z,
                             const int *y, const int *N, const int *csize, const int *K,
                             const double *offset, const double *nodes, const double *weights,
                             const int *M, const double *control, double *modes, double *loglik,
                             double *grad, double *cluster_loglik, double *cluster_score,
                             double *cluster_re, double *info) {
  velmoran::agq::counts<true, 2>(
      par, p, X, Z, y, N, csize, K, offset, nodes, weights, M, control,
      Outputs{modes, loglik, grad, cluster_loglik, cluster_score, cluster_re, info});
}
