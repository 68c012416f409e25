// The frame of the family-generic adaptive entry point: its arguments, the
// checks that depend on no family, the rule's points and the fixed linear
// predictor with its exponential.
#ifndef VELMORAN_AGQ_ENTRY_H
#define VELMORAN_AGQ_ENTRY_H

#include "../adaptive.h"
#include "levels.h"

#include <cstdlib>
#include <limits>

namespace velmoran {
namespace agq {

inline void require_array(const char *name, const void *x) {
  if (x == nullptr)
    Rf_error("velmoran: %s is a null pointer but is required", name);
}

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

// A ladder of rules for per-cluster node counts: rule r has M[r] points
// (1-D nodes for the product rule, or an explicit grid where grid[r] is 1).
// With `level` (K rungs, 0-based) each cluster is integrated by its own
// rule; with `share` (K tolerances) the call instead climbs the ladder for
// every cluster (at least through[i] where given) and writes the rung it
// stops at, that rung's error estimate and, where `values` is given, the
// value of every rung it climbed (K x count, NaN above the top; levels.h).
struct LevelSet {
  int count;
  const double *const *nodes;
  const double *const *weights;
  const int *M;
  const int *grid;
  const int *level;
  const double *share;
  const int *through;
  int *chosen;
  double *error;
  double *values;
};

// The per-row arrays of an evaluation (the fixed linear predictor and its
// exponential) kept by a caller that evaluates one problem many times: a
// prepared problem.  Allocated on first use and freed by the caller with
// free(); where none is kept (or malloc fails) the call takes scratch.
// Allocating N doubles afresh at every evaluation left the host's heap a
// million-row array of garbage per call until its next collection.
struct RowBuffers {
  Index rows;   // N of the problem the buffers belong to
  double *eta;  // or null
  double *mean; // or null
  // Whether every trial count is 1, -1 until a binomial family has looked
  // (FamilyData::kept_single).
  signed char single_trials;
};

inline double *row_buffer(RowBuffers *kept, double *RowBuffers::*which, Index rows) {
  if (kept == nullptr || kept->rows != rows || rows == 0)
    return scratch(rows);
  double *&buffer = kept->*which;
  if (buffer == nullptr)
    buffer = static_cast<double *>(std::malloc(static_cast<std::size_t>(rows) * sizeof(double)));
  return buffer != nullptr ? buffer : scratch(rows);
}

// agq_eval with a ladder of rules (agq_eval.cpp); `nodes` and `weights`
// are then those of the ladder's largest rule.  `prior_weights` (N values,
// or null) scales each observation's term (families/weighted.h); the
// binomial families and the two-part model take none.  `side_offset` (N
// values, or null) is the offset of a family's side values (the zero part
// of the zero-inflated and hurdle counts).
void eval_with_levels(const LevelSet *set, const char *const *family, const int *dims,
                      const double *par, const int *p, const double *X, const double *Z,
                      const int *y, const double *ydouble, const int *trials, const double *offset,
                      const double *X2, const int *p2, const int *N, const int *csize, const int *K,
                      const double *nodes, const double *weights, const int *M, const int *grid,
                      const double *control, double *modes, double *loglik, double *grad,
                      double *cluster_loglik, double *cluster_score, double *cluster_re,
                      double *info, RowBuffers *rows = nullptr,
                      const double *prior_weights = nullptr, const double *side_offset = nullptr);

// The checked arguments of one call.
struct Call {
  int family;
  int q;
  const double *par;
  int p, p2;
  const double *X, *Z, *offset, *X2;
  const int *y, *trials;
  const double *ydouble;
  int N;
  const int *csize;
  int K;
  Rule rule;
  Control control;
  Outputs out;
  Index npar, effect_at, extra_at;
  const LevelSet *set;         // or null: `rule` for every cluster
  RowBuffers *rows;            // or null
  const double *prior_weights; // or null: every term counts once
  const double *side_offset;   // or null
};

// The largest rule a call accepts: M^q points (product) or M (explicit).
constexpr double kMaxPoints = 1e8;

// The rule's points, node-major, from the 1-D nodes (the product over q
// dimensions, the last coordinate fastest, weights multiplied in coordinate
// order) or from an explicit M x q matrix (column-major).
inline Rule rule_points(const double *nodes, const double *weights, int M, int q, bool grid) {
  Index count = static_cast<Index>(M);
  if (!grid) {
    double points = 1.0;
    for (int a = 0; a < q; ++a)
      points = points * static_cast<double>(M);
    if (points > kMaxPoints)
      Rf_error("velmoran: M is %d, so the product rule in %d dimensions has %g points, more than "
               "%g",
               M, q, points, kMaxPoints);
    for (int a = 1; a < q; ++a)
      count = count * static_cast<Index>(M);
  }
  const Index Q = static_cast<Index>(q);
  double *x = scratch(count * Q), *w = scratch(count), *half = scratch(count);
  for (Index k = 0; k < count; ++k) {
    double xx = 0.0;
    if (grid) {
      for (Index a = 0; a < Q; ++a)
        x[k * Q + a] = nodes[k + count * a];
      w[k] = weights[k];
    } else {
      Index rest = k, digit[kMaxDims] = {};
      for (Index a = Q; a-- > 0;) {
        digit[a] = rest % static_cast<Index>(M);
        rest = rest / static_cast<Index>(M);
      }
      double wk = weights[digit[0]];
      for (Index a = 1; a < Q; ++a)
        wk = wk * weights[digit[a]];
      for (Index a = 0; a < Q; ++a)
        x[k * Q + a] = nodes[digit[a]];
      w[k] = wk;
    }
    for (Index a = 0; a < Q; ++a)
      xx = xx + x[k * Q + a] * x[k * Q + a];
    half[k] = 0.5 * xx;
  }
  return {x, w, half, count};
}

// The problem of one family, prior and effect layout, and its integration.
// eta and exp(eta) are only allocated here; the workers form them cluster by
// cluster (FixedPart).
template <class Family, class Prior, class Effects>
void run(const Family &family, const Prior &prior, const Effects &effects, const Call &c) {
  const Design design{c.X, c.p, static_cast<Index>(c.N)};
  double *eta = row_buffer(c.rows, &RowBuffers::eta, design.N);
  double *mean = nullptr;
  if constexpr (Family::kUsesMean && Effects::kShared)
    mean = row_buffer(c.rows, &RowBuffers::mean, design.N);
  const FixedPart fixed{c.par, c.offset, eta, mean};
  Rule *rules = nullptr;
  if (c.set != nullptr) {
    rules = reinterpret_cast<Rule *>(R_alloc(static_cast<std::size_t>(c.set->count), sizeof(Rule)));
    for (int r = 0; r < c.set->count; ++r)
      rules[r] =
          rule_points(c.set->nodes[r], c.set->weights[r], c.set->M[r], c.q, c.set->grid[r] == 1);
  }
  const int *level = c.set != nullptr && c.set->share == nullptr ? c.set->level : nullptr;
  const Problem<Family, Effects, Prior> P{
      family, effects,   prior,  design,      eta,
      mean,   fixed,     c.npar, c.effect_at, c.extra_at,
      c.rule, c.control, rules,  level,       0 < side_count<Family> ? c.p2 : 0};
  if (c.set != nullptr && c.set->share != nullptr)
    choose_levels(P, c.csize, c.K, rules, c.set->count, c.set->share, c.set->through, c.set->chosen,
                  c.set->error, c.set->values, c.out);
  else
    integrate(P, c.csize, c.K, c.out);
}

// The effect layout: a random intercept where Z is null, a slope on Z, or q
// correlated effects on the columns of Z, up to the family's max_dims.
template <int MaxDims, class Family, class Prior>
void run_layout(const Family &family, const Prior &prior, const Call &c) {
  const double *F = c.par + c.effect_at;
  const Index N = static_cast<Index>(c.N);
  if constexpr (moving_side<Family>) {
    // The zero part's intercept is the last effect and enters no eta.
    if (c.q < 2 || c.Z == nullptr)
      Rf_error("velmoran: a zero part with a random intercept needs the count part's effects "
               "beside it, dims of at least 2 and Z, but dims is %d%s",
               c.q, c.Z == nullptr ? " and Z is null" : "");
    const double *last = c.Z + N * static_cast<Index>(c.q - 1);
    for (Index t = 0; t < N; ++t)
      if (last[t] != 0.0)
        Rf_error("velmoran: the last column of Z carries the zero part's intercept and must be 0, "
                 "but row %lld has %g",
                 static_cast<long long>(t + 1), last[t]);
  }
  if (c.q == 1) {
    if constexpr (moving_side<Family>)
      return;
    else if (c.Z == nullptr)
      run(family, prior, Intercept{F}, c);
    else
      run(family, prior, Slope{F, c.Z}, c);
    return;
  }
  if constexpr (MaxDims >= 2) {
    switch (c.q) {
    case 2:
      return run(family, prior, Columns<2>{F, c.Z, N}, c);
    case 3:
      if constexpr (MaxDims >= 3)
        return run(family, prior, Columns<3>{F, c.Z, N}, c);
      break;
    case 4:
      if constexpr (MaxDims >= 4)
        return run(family, prior, Columns<4>{F, c.Z, N}, c);
      break;
    case 5:
      if constexpr (MaxDims >= 5)
        return run(family, prior, Columns<5>{F, c.Z, N}, c);
      break;
    case 6:
      if constexpr (MaxDims >= 6)
        return run(family, prior, Columns<6>{F, c.Z, N}, c);
      break;
    default:
      break;
    }
  }
}

} // namespace agq
} // namespace velmoran

#endif
