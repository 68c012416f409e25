// Logistic binomial model with two correlated random effects per cluster:
//   eta_tk = (Z[t, 0] b1 + Z[t, 1] b2) + eta_t,   b = R z,  z ~ N(0, I_2),
// so b ~ N(0, R R^T) with R lower triangular, packed as (R11, R21, R22) after
// beta in par.  The QMC rule takes one point pair per cluster point (M x 2K
// layout, point index fastest); the GH rule the product of two node sets over
// M^2 pairs.  The log-density term and score factor are the logistic ones.
#include "logit.h"
#include "rules.h"
#include "skeleton.h"

namespace velmoran {
namespace {

struct TwoEffectCall {
  const double *par;
  int p;
  const double *X;
  const double *Z;
  int N;
  const int *csize;
  int K;
  int M;
  double *out;
};

inline TwoEffectCall checked_two_effect(const double *par, const int *p, const int *q,
                                        const double *X, const double *Z, const int *N,
                                        const int *csize, const int *K, const int *M, double *out) {
  // A packed count other than 3 would not describe the fixed 2 x 2 factor.
  require_packed_count(*q);
  require_nonnegative("p", *p);
  require_layout(*N, csize, *K, *M);
  return {par, *p, X, Z, *N, csize, *K, *M, out};
}

template <Form form, class Rule>
void run_two_effect(const Logit &family, Rule &rule, const TwoEffectCall &c) {
  const Design design{c.X, c.p, static_cast<Index>(c.N)};
  double *eta = scratch(design.N);
  if constexpr (form == Form::LogLik)
    c.out[0] = 0.0;
  linear_predictor(design, c.par, nullptr, eta);
  const Problem<Logit, Rule> P{family, rule, design, eta, 0.0, c.par, static_cast<Index>(c.p) + 3};
  integrate_clusters<form>(P, c.csize, c.K, c.out);
}

template <Form form>
void two_effect_qmc(const double *par, const int *p, const int *q, const double *X, const double *Z,
                    const int *y, const int *trials, const int *N, const int *csize, const int *K,
                    const double *U, const int *M, double *out) {
  const TwoEffectCall c = checked_two_effect(par, p, q, X, Z, N, csize, K, M, out);
  double R[4];
  packed_factor(c.par + c.p, R);
  QmcRule2 rule(U, c.K, c.M, R, c.Z, static_cast<Index>(c.N));
  run_two_effect<form>(Logit{y, {trials}}, rule, c);
}

template <Form form>
void two_effect_gauss(const double *par, const int *p, const int *q, const double *X,
                      const double *Z, const int *y, const int *trials, const int *N,
                      const int *csize, const int *K, const double *nodes, const double *weights,
                      const int *M, double *out) {
  const TwoEffectCall c = checked_two_effect(par, p, q, X, Z, N, csize, K, M, out);
  double R[4];
  packed_factor(c.par + c.p, R);
  GaussRule2 rule(nodes, weights, c.M, R, c.Z, static_cast<Index>(c.N));
  run_two_effect<form>(Logit{y, {trials}}, rule, c);
}

} // namespace
} // namespace velmoran

using velmoran::Form;

VELMORAN_EXPORT void lik_QMC2(const double *par, const int *p, const int *q, const double *X,
                              const double *Z, const int *y, const int *trials, const int *N,
                              const int *csize, const int *K, const void *, const double *U,
                              const int *M, double *out) {
  velmoran::two_effect_qmc<Form::LogLik>(par, p, q, X, Z, y, trials, N, csize, K, U, M, out);
}

VELMORAN_EXPORT void lik_GH2(const double *par, const int *p, const int *q, const double *X,
                             const double *Z, const int *y, const int *trials, const int *N,
                             const int *csize, const int *K, const void *, const double *nodes,
                             const double *weights, const int *M, double *out) {
  velmoran::two_effect_gauss<Form::LogLik>(par, p, q, X, Z, y, trials, N, csize, K, nodes, weights,
                                           M, out);
}

VELMORAN_EXPORT void grad_QMC2(const double *par, const int *p, const int *q, const double *X,
                               const double *Z, const int *y, const int *trials, const int *N,
                               const int *csize, const int *K, const void *, const double *U,
                               const int *M, double *out) {
  velmoran::two_effect_qmc<Form::ClusterGradient>(par, p, q, X, Z, y, trials, N, csize, K, U, M,
                                                  out);
}

VELMORAN_EXPORT void grad_GH2(const double *par, const int *p, const int *q, const double *X,
                              const double *Z, const int *y, const int *trials, const int *N,
                              const int *csize, const int *K, const void *, const double *nodes,
                              const double *weights, const int *M, double *out) {
  velmoran::two_effect_gauss<Form::ClusterGradient>(par, p, q, X, Z, y, trials, N, csize, K, nodes,
                                                    weights, M, out);
}
