// Driver of the one-random-intercept entry points: checks, scratch, fixed
// linear predictor, then the cluster skeleton under the QMC or the GH rule.
#ifndef VELMORAN_ONE_EFFECT_H
#define VELMORAN_ONE_EFFECT_H

#include "rules.h"
#include "skeleton.h"

namespace velmoran {

// The arguments every one-effect entry point shares; par = (beta, sigma, ...).
struct OneEffectCall {
  const double *par;
  int p;
  const double *X;
  int N;
  const int *csize;
  int K;
  int M;
  double *out;
};

inline OneEffectCall checked_call(const double *par, const int *p, const double *X, const int *N,
                                  const int *csize, const int *K, const int *M, double *out) {
  require_nonnegative("p", *p);
  require_layout(*N, csize, *K, *M);
  return {par, *p, X, *N, csize, *K, *M, out};
}

template <Form form, class Family, class Rule>
void run_one_effect(const Family &family, Rule &rule, const OneEffectCall &c, const double *offset,
                    Index npar) {
  const Design design{c.X, c.p, static_cast<Index>(c.N)};
  double *eta = scratch(design.N);
  if constexpr (form == Form::LogLik)
    c.out[0] = 0.0;
  linear_predictor(design, c.par, offset, eta);
  const Problem<Family, Rule> P{family, rule, design, eta, c.par[c.p], c.par, npar};
  integrate_clusters<form>(P, c.csize, c.K, c.out);
}

// npar: how many leading entries of par the family reads (beta, sigma, extras).
template <Form form, class Family>
void gauss_one_effect(const Family &family, const OneEffectCall &c, const double *offset,
                      Index npar, const double *nodes, const double *weights) {
  GaussRule rule(nodes, weights, c.M, c.par[c.p]);
  run_one_effect<form>(family, rule, c, offset, npar);
}

template <Form form, class Family>
void qmc_one_effect(const Family &family, const OneEffectCall &c, const double *offset, Index npar,
                    const double *U) {
  QmcRule rule(U, c.K, c.M, c.par[c.p]);
  run_one_effect<form>(family, rule, c, offset, npar);
}

} // namespace velmoran

#endif
