// Frame of the agq_* entry points: the argument checks (all before anything
// is written), the fixed linear predictor and its exponential, and the
// choice of the random-effect layout.
#ifndef VELMORAN_AGQ_CALL_H
#define VELMORAN_AGQ_CALL_H

#include "adaptive.h"

namespace velmoran {
namespace agq {

inline void require_array(const char *name, const void *x) {
  if (x == nullptr)
    Rf_error("velmoran: %s is a null pointer but is required", name);
}

// The arguments every adaptive entry point shares.
struct Call {
  const double *par;
  int p;
  const double *X, *Z, *offset;
  int N;
  const int *csize;
  int K;
  const double *nodes, *weights;
  int M;
  Control control;
  Outputs out;
};

inline Control checked_control(const double *control) {
  Control c{kDefaultTolerance, kDefaultIterations};
  if (control == nullptr)
    return c;
  if (!(control[0] > 0.0) || !std::isfinite(control[0]))
    Rf_error("velmoran: control[0] (Newton tolerance) is %g but must be positive and finite",
             control[0]);
  if (!(control[1] >= 1.0) || !(control[1] <= 1e6))
    Rf_error("velmoran: control[1] (Newton iteration cap) is %g but must be between 1 and 1e6",
             control[1]);
  c.tolerance = control[0];
  c.iterations = static_cast<int>(control[1]);
  return c;
}

// The checks of every adaptive entry point that do not depend on its model:
// the counts, the cluster sizes, the parameters and the rule's points.
inline void check_frame(const double *par, const int *N, const int *csize, const int *K,
                        const double *nodes, const double *weights, const int *M) {
  require_array("N", N);
  require_array("K", K);
  require_array("M", M);
  require_nonnegative("N", *N);
  require_nonnegative("K", *K);
  if (*M < 1)
    Rf_error("velmoran: M is %d but the adaptive rule needs at least one node", *M);
  if (*K > 0)
    require_array("csize", csize);
  require_clusters(csize, *K, *N);
  require_array("par", par);
  require_array("nodes", nodes);
  require_array("weights", weights);
}

// exp(eta_t) where it is a positive normal double; NaN elsewhere sends the
// point pass to exp(eta) itself.
inline double *shared_means(const double *eta, Index n) {
  double *mean = scratch(n);
  for (Index t = 0; t < n; ++t) {
    const double e = std::exp(eta[t]);
    mean[t] = std::isnormal(e) ? e : std::numeric_limits<double>::quiet_NaN();
  }
  return mean;
}

// Checks the counts, the cluster sizes and the required arrays; two effects
// need their N x 2 matrix Z.
inline Call checked_call(const double *par, const int *p, const double *X, const double *Z,
                         const int *y, const int *N, const int *csize, const int *K,
                         const double *offset, const double *nodes, const double *weights,
                         const int *M, const double *control, const Outputs &out, int dims) {
  require_array("p", p);
  require_nonnegative("p", *p);
  check_frame(par, N, csize, K, nodes, weights, M);
  if (*N > 0) {
    require_array("y", y);
    if (*p > 0)
      require_array("X", X);
    if (dims == 2)
      require_array("Z", Z);
  }
  const Control c = checked_control(control);
  return {par, *p, X, Z, offset, *N, csize, *K, nodes, weights, *M, c, out};
}

// eta_t = offset_t + X_t beta, and exp(eta_t) where the family uses it and
// the shift is shared: NaN marks the values that are not positive normal
// doubles, so that the point pass takes exp(eta) there.
template <class Family, class Effects>
void run(const Family &family, const Effects &effects, const Call &c, Index npar, Index extra_at) {
  const Design design{c.X, c.p, static_cast<Index>(c.N)};
  double *eta = scratch(design.N);
  linear_predictor(design, c.par, c.offset, eta);
  double *mean = nullptr;
  if constexpr (Family::kUsesMean && Effects::kShared)
    mean = shared_means(eta, design.N);
  const Problem<Family, Effects> P{family,
                                   effects,
                                   design,
                                   eta,
                                   mean,
                                   npar,
                                   static_cast<Index>(c.p),
                                   extra_at,
                                   c.nodes,
                                   c.weights,
                                   static_cast<Index>(c.M),
                                   c.control};
  integrate(P, c.csize, c.K, c.out);
}

// One effect: an intercept where Z is null, else a slope on Z; par = (beta,
// sigma [, extra]).
template <class Family> void run_one(const Family &family, const Call &c, Index npar) {
  const double sigma = c.par[c.p];
  if (c.Z == nullptr)
    run(family, Intercept{{sigma, 0.0, 0.0}}, c, npar, npar - 1);
  else
    run(family, Slope{c.Z, {sigma, 0.0, 0.0}}, c, npar, npar - 1);
}

// Two effects: par = (beta, R11, R21, R22 [, extra]).
template <class Family> void run_two(const Family &family, const Call &c, Index npar) {
  const double *R = c.par + c.p;
  run(family, Pair{c.Z, static_cast<Index>(c.N), {R[0], R[1], R[2]}}, c, npar, npar - 1);
}

} // namespace agq
} // namespace velmoran

#endif
