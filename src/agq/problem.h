// What every cluster of one adaptive call shares: the family, the layout of
// the random effects, the prior policy, the fixed linear predictor, the rule
// and where the parameters sit.
#ifndef VELMORAN_AGQ_PROBLEM_H
#define VELMORAN_AGQ_PROBLEM_H

#include "../frame.h"
#include "../simd/lanes.h"
#include "linalg.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace velmoran {
namespace agq {

constexpr double kDefaultTolerance = 1e-10;
constexpr int kDefaultIterations = 50;

struct Control {
  double tolerance;
  int iterations;
};

// The points of the rule for the standard normal in Q dimensions: x (M x Q,
// node-major), weights w (summing to 1, some possibly negative) and
// |x_k|^2 / 2.
struct Rule {
  const double *x, *w, *half_xx;
  Index M;
};

struct Outputs {
  double *modes, *loglik, *grad, *cluster_loglik, *cluster_score, *cluster_re, *info;
};

// The random-effect part of the linear predictor, Z_t b with b = F z and F
// the packed lower factor (F[0] = sigma in one dimension).
// One intercept: the same shift b at every observation of the cluster.
struct Intercept {
  static constexpr int kDims = 1;
  static constexpr bool kShared = true;
  const double *F;
  double column(Index, int) const { return 1.0; }
  double shift(Index, const double *b) const { return b[0]; }
};

// One effect on a covariate column Z (a random slope).
struct Slope {
  static constexpr int kDims = 1;
  static constexpr bool kShared = false;
  const double *F;
  const double *Z;
  double column(Index t, int) const { return Z[t]; }
  double shift(Index t, const double *b) const { return Z[t] * b[0]; }
};

// Q correlated effects on the columns of the N x Q matrix Z.
template <int Q> struct Columns {
  static constexpr int kDims = Q;
  static constexpr bool kShared = false;
  const double *F;
  const double *Z;
  Index N;
  double column(Index t, int a) const { return Z[t + N * static_cast<Index>(a)]; }
  double shift(Index t, const double *b) const {
    double v = Z[t] * b[0];
    for (int a = 1; a < Q; ++a)
      v = v + Z[t + N * static_cast<Index>(a)] * b[a];
    return v;
  }
};

// The fixed linear predictor eta_t = offset_t + sum_j X[t, j] beta_j and
// (where the family reads mu and the shift is shared) exp(eta_t), formed by
// the worker that takes the cluster, rows start .. start + size - 1, just
// before its mode search: the pass then runs on every thread instead of
// serially ahead of them, and the rows are still in cache when the cluster
// reads them.  Each eta_t is summed from the offset (or 0.0) in ascending j,
// as in linear_predictor(), so the bits do not depend on who forms them.
struct FixedPart {
  const double *beta, *offset;
  double *eta;  // N values, each written by the one worker of its cluster
  double *mean; // exp(eta_t) where a positive normal double, else NaN; or null

  // LaneMeans: the exponentials come from the active lanes' exp (within an
  // ulp of the library's, the same bits on every lane path), for a family
  // whose passes run in lanes; every other family keeps the library's on
  // every path, and so the scalar bits.
  template <bool LaneMeans = false> void form(const Design &d, Index start, Index size) const {
    double *e = eta + start;
    if (offset != nullptr)
      for (Index t = 0; t < size; ++t)
        e[t] = offset[start + t];
    else
      for (Index t = 0; t < size; ++t)
        e[t] = 0.0;
    for (int j = 0; j < d.p; ++j) {
      const double *col = d.X + d.N * static_cast<Index>(j) + start;
      const double bj = beta[j];
      for (Index t = 0; t < size; ++t)
        e[t] = e[t] + col[t] * bj;
    }
    if (mean == nullptr)
      return;
    double *m = mean + start;
    const simd::LaneKernels *kernels = LaneMeans ? simd::active_kernels() : nullptr;
    if (kernels != nullptr)
      kernels->exp(e, m, static_cast<std::size_t>(size));
    else
      for (Index t = 0; t < size; ++t)
        m[t] = std::exp(e[t]);
    for (Index t = 0; t < size; ++t)
      m[t] = std::isnormal(m[t]) ? m[t] : std::numeric_limits<double>::quiet_NaN();
  }
};

template <class Family, class Effects, class Prior> struct Problem {
  const Family &family;
  Effects effects;
  const Prior &prior;
  Design design;      // fixed effects of the family's linear predictor
  const double *eta;  // fixed linear predictor (offset included), N values
  const double *mean; // exp(eta_t) where a positive normal double, else NaN; or null
  FixedPart fixed;    // forms eta and mean cluster by cluster
  Index npar, effect_at, extra_at;
  Rule rule;
  Control control;
  // A ladder of rules and each cluster's rung (0-based), or null: `rule`
  // for every cluster.
  const Rule *rules;
  const int *level;
  // Parameters of the family's side values (side.h), in par after the fixed
  // effects; 0 for a family without them.
  int side_params;
  const Rule &rule_for(int i) const { return level != nullptr ? rules[level[i]] : rule; }
  // The fixed effects and side parameters: the columns of pass.h's A and B.
  int linear_params() const { return design.p + side_params; }
};

// Family::kDeferredLog where the family declares it, else false.
template <class Family, class = void> struct DeferredLog { static constexpr bool value = false; };
template <class Family> struct DeferredLog<Family, std::void_t<decltype(Family::kDeferredLog)>> {
  static constexpr bool value = Family::kDeferredLog;
};
template <class Family> constexpr bool deferred_log = DeferredLog<Family>::value;

} // namespace agq
} // namespace velmoran

#endif
