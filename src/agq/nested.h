// Nested adaptive quadrature for two levels of random intercepts: the
// likelihood factorises over the top-level groups a, and each is
//   L_a = int exp(G_a(u)) du / sqrt(2 pi),  G_a of nested_top.h,
// integrated by the outer rule centred at an anchor mu_a and scaled by s_a:
//   log L_a = log s_a + log sum_k w_k exp(G_a(mu_a + s_a x_k) + x_k^2 / 2).
//
// The anchors are the gradient's design.  The exact derivative of an
// anchor that follows the parameters (the mode of G_a and its curvature)
// would need the third derivatives of the inner rules in their shift.
// Instead the anchors are inputs: chosen by a call with `adapt` (the mode
// of G_a by safeguarded Newton on its exact slope, the scale from the
// Laplace curvature of the inner groups) and then held.  For held anchors
// the value is a fixed rule in u and its gradient, the expectation of the
// exact dG_a/dtheta under the rule's weights, is exact for it.  The caller
// re-chooses them when the parameters move far and confirms them at the
// estimate (R/nested.R).
//
// Each top-level group is one worker's unit (run_clusters) and writes only
// its own slots; the inner modes start from 0 at each group's first node
// and from the previous node's mode after that, so every group's value is
// a function of its data, the parameters and its anchor alone: the same
// bits at any thread count and in any split of the groups.
#ifndef VELMORAN_AGQ_NESTED_H
#define VELMORAN_AGQ_NESTED_H

#include "../adaptive.h"
#include "nested_top.h"

#include <cfloat>

namespace velmoran {
namespace agq {

struct NestedOutputs {
  double *loglik, *grad;
  double *top_loglik, *top_score; // K1, K1 x npar
  const double *anchor_in;        // K1 x 2 (mode in u, scale), or null
  double *anchor;                 // K1 x 2, written
  double *top_re, *inner_re;      // K1 x 2 and K2 x 2 (mean, variance), or null
  double *info;                   // inner Newton steps, troubled top groups
};

// The anchor of top group a: from `start` the mode of G_a and the scale
// 1 / sqrt(curvature) there.  A one-node outer rule is the Laplace
// approximation: it is centred at the joint mode of the outer and inner
// effects instead (the root of the profiled slope), where with one inner
// node as well the value is the joint Laplace approximation exactly (the
// curvature is the Schur complement of the joint Hessian).  Its line search
// then climbs the profiled density h(u, zhat(u)), G without the inner
// log-determinants.
template <class Family, class Prior>
void choose_anchor(const NestedShared<Family, Prior> &S, int a, double start, const TopScratch &w,
                   double *mode, double *scale, int *steps, bool *trouble) {
  const int J = S.first_inner[a + 1] - S.first_inner[a];
  for (int j = 0; j < J; ++j)
    w.modes[j] = 0.0;
  const bool joint = S.outer.M == 1;
  double u = std::isfinite(start) ? start : 0.0;
  TopPoint pt = top_point(S, a, u, true, true, nullptr, nullptr, w);
  *steps = *steps + pt.iterations;
  for (int it = 0; it < S.control.iterations; ++it) {
    const double slope = joint ? pt.profile : pt.slope;
    const double step = slope / pt.curvature;
    const double decrement = std::fabs(slope) / std::sqrt(pt.curvature);
    if (!(decrement >= S.control.tolerance))
      break;
    const double slack = 64.0 * DBL_EPSILON * (std::fabs(pt.G) + static_cast<double>(J));
    double factor = 1.0;
    bool accepted = false;
    for (int k = 0; k <= kMaxHalvings; ++k, factor = factor * 0.5) {
      const TopPoint next = top_point(S, a, u + factor * step, true, true, nullptr, nullptr, w);
      *steps = *steps + next.iterations;
      const bool up =
          joint ? next.profile_value >= pt.profile_value - slack : next.G >= pt.G - slack;
      if (up) {
        u = u + factor * step;
        pt = next;
        accepted = true;
        break;
      }
    }
    if (!accepted)
      break;
    if (it + 1 == S.control.iterations)
      *trouble = true;
  }
  *trouble = *trouble || pt.trouble || !std::isfinite(pt.G);
  *mode = u;
  *scale = 1.0 / std::sqrt(pt.curvature);
}

// The outer rule at the anchor: top group a's log-likelihood, its score row
// (row, npar) and its effects.  `values` (M) and `rows` (M x npar) and
// `node_re` (M x J x 2) are the worker's scratch.
template <class Family, class Prior>
double integrate_top(const NestedShared<Family, Prior> &S, int a, double mode, double scale,
                     bool scores, double *row, double *top_re, double *inner_re,
                     const TopScratch &w, double *values, double *rows, double *node_re, int *steps,
                     bool *trouble) {
  const Rule &R = S.outer;
  const Index npar = S.layout.npar;
  const int J = S.first_inner[a + 1] - S.first_inner[a];
  const Index Jx = static_cast<Index>(J);
  for (int j = 0; j < J; ++j)
    w.modes[j] = 0.0;
  double shift = -std::numeric_limits<double>::infinity();
  for (Index k = 0; k < R.M; ++k) {
    const double u = mode + scale * R.x[k];
    const TopPoint pt = top_point(S, a, u, scores, false, scores ? rows + k * npar : nullptr,
                                  node_re != nullptr ? node_re + k * 2 * Jx : nullptr, w);
    *steps = *steps + pt.iterations;
    *trouble = *trouble || pt.trouble;
    values[k] = pt.G + R.half_xx[k];
    shift = values[k] > shift ? values[k] : shift;
  }
  // Shifted at the largest term: no node under- or overflows the sum.
  double total = 0.0;
  for (Index k = 0; k < R.M; ++k) {
    values[k] = std::isfinite(shift) ? R.w[k] * std::exp(values[k] - shift) : 0.0;
    total = total + values[k];
  }
  if (!(total > 0.0))
    *trouble = true;
  if (scores) {
    for (Index j = 0; j < npar; ++j) {
      double v = 0.0;
      for (Index k = 0; k < R.M; ++k)
        v = v + values[k] * rows[k * npar + j];
      row[j] = v / total;
    }
  }
  if (top_re != nullptr) {
    double m = 0.0, v = 0.0;
    for (Index k = 0; k < R.M; ++k)
      m = m + values[k] * (mode + scale * R.x[k]);
    m = m / total;
    for (Index k = 0; k < R.M; ++k) {
      const double d = (mode + scale * R.x[k]) - m;
      v = v + values[k] * (d * d);
    }
    top_re[0] = S.F_out * m;
    top_re[1] = (S.F_out * S.F_out) * (v / total);
  }
  if (inner_re != nullptr)
    for (Index j = 0; j < Jx; ++j) {
      // Mean and variance over the outer rule of the inner conditional
      // means and variances: E[var] + var[mean], the latter about the mean.
      double m = 0.0, v = 0.0;
      for (Index k = 0; k < R.M; ++k)
        m = m + values[k] * node_re[(k * Jx + j) * 2];
      m = m / total;
      for (Index k = 0; k < R.M; ++k) {
        const double d = node_re[(k * Jx + j) * 2] - m;
        v = v + values[k] * (node_re[(k * Jx + j) * 2 + 1] + d * d);
      }
      inner_re[2 * j] = m;
      inner_re[2 * j + 1] = v / total;
    }
  return (shift + std::log(total)) + std::log(scale);
}

// Every top group: its anchor (where `adapt`, else the given one), its
// value and scores; then the totals by exact sums.
template <class Family, class Prior>
void integrate_nested(const NestedShared<Family, Prior> &S, int K1, int K2, bool adapt, bool scores,
                      const NestedOutputs &out) {
  const Index K1x = static_cast<Index>(K1), npar = S.layout.npar;
  const Layout inner = S.layout.inner();
  Index largest = 1;
  int widest = 1;
  for (int j = 0; j < K2; ++j)
    largest = S.row_start[j + 1] - S.row_start[j] > largest ? S.row_start[j + 1] - S.row_start[j]
                                                            : largest;
  for (int a = 0; a < K1; ++a)
    widest = S.first_inner[a + 1] - S.first_inner[a] > widest
                 ? S.first_inner[a + 1] - S.first_inner[a]
                 : widest;
  const Index M = S.outer.M, J = static_cast<Index>(widest);
  const Index slope_len = (static_cast<Index>(inner.p) + inner.npar) * 2 + 2 * inner.npar;
  const bool re = out.top_re != nullptr || out.inner_re != nullptr;
  const Index per_worker =
      2 * largest + inner.npar + slope_len + J + M + M * npar + npar + (re ? M * J * 2 + J * 2 : 0);
  const Index N = S.row_start[K2];
  const double pairs = static_cast<double>(N) * static_cast<double>(M) *
                       (static_cast<double>(S.inner.rule.M) + 6.0) * (adapt ? 2.0 : 1.0);
  const unsigned workers = threads_for(pairs, K1, kPooledPairsPerThread);
  const Index stride = worker_stride(per_worker);
  double *work = scratch(stride * (workers > 0 ? workers : 1));
  double *tl = out.top_loglik != nullptr ? out.top_loglik : scratch(K1x > 0 ? K1x : 1);
  double *ts = !scores                    ? nullptr
               : out.top_score != nullptr ? out.top_score
                                          : scratch(K1x * npar > 0 ? K1x * npar : 1);
  int *steps = reinterpret_cast<int *>(R_alloc(K1x > 0 ? K1x : 1, sizeof(int)));
  char *troubled = R_alloc(K1x > 0 ? K1x : 1, 1);
  const auto visit = [&](unsigned wk, int a) {
    double *base = work + stride * wk;
    TopScratch w{{base, base + largest, base + 2 * largest + inner.npar},
                 base + 2 * largest,
                 base + 2 * largest + inner.npar + slope_len};
    double *values = w.modes + J, *rows = values + M, *row = rows + M * npar;
    double *node_re = re ? row + npar : nullptr, *inner_re = re ? node_re + M * J * 2 : nullptr;
    const Index ax = static_cast<Index>(a);
    int n = 0;
    bool trouble = false;
    double mode = 0.0, scale = 1.0;
    if (adapt) {
      const double start = out.anchor_in != nullptr ? out.anchor_in[ax] : 0.0;
      choose_anchor(S, a, start, w, &mode, &scale, &n, &trouble);
    } else {
      mode = out.anchor_in[ax];
      scale = out.anchor_in[ax + K1x];
    }
    double top_re[2];
    tl[ax] = integrate_top(S, a, mode, scale, scores, row, re ? top_re : nullptr, inner_re, w,
                           values, rows, node_re, &n, &trouble);
    if (scores)
      for (Index j = 0; j < npar; ++j)
        ts[ax + K1x * j] = row[j];
    out.anchor[ax] = mode;
    out.anchor[ax + K1x] = scale;
    if (out.top_re != nullptr) {
      out.top_re[ax] = top_re[0];
      out.top_re[ax + K1x] = top_re[1];
    }
    if (out.inner_re != nullptr) {
      const Index K2x = static_cast<Index>(K2);
      for (int j = S.first_inner[a]; j < S.first_inner[a + 1]; ++j) {
        const Index jx = static_cast<Index>(j), local = static_cast<Index>(j - S.first_inner[a]);
        out.inner_re[jx] = inner_re[2 * local];
        out.inner_re[jx + K2x] = inner_re[2 * local + 1];
      }
    }
    steps[a] = n;
    troubled[a] = static_cast<char>(trouble);
  };
  // Interrupted (see run_clusters): the totals stay unwritten.
  if (!run_clusters(K1, workers, visit, pairs))
    return;
  write_totals(out, tl, ts, K1x, npar, steps, troubled);
}

} // namespace agq
} // namespace velmoran

#endif
