// Nested adaptive quadrature: the likelihood factorises over the top-level
// groups, and each is
//   L_g = int phi(u) prod_c L_c(u) du
// over its own effects u, the L_c its children's likelihoods given u, down
// to the bottom clusters, which the adaptive rule's cluster step integrates
// with the offsets of every level above (nested_tree.h).  A group above the
// bottom is integrated by the product rule at its anchor (nested_anchor.h):
// nodes u_k = m + C d + S x_k, d the deviations of its ancestors' nodes
// from their centres, and
//   log L_g = log|S| + log sum_k w_k exp(G(u_k) + |x_k|^2 / 2),
//   G(u) = sum_c log L_c(u) - |u|^2 / 2.
//
// The anchors are inputs here, chosen on request and otherwise held.  For
// held anchors the nodes of every level above the bottom are fixed numbers,
// so the value is a fixed rule there and its gradient, the expectation of
// the exact dG/dtheta under the rule's weights, is exact for it; the
// bottom's own rule follows the parameters with its exact derivative.  The
// caller re-chooses the anchors when the parameters move far and confirms
// them at the estimate (R/nested.R).
//
// Each top group is one worker's unit (run_clusters) and writes only its own
// slots and rows; the bottom modes start from 0 at each top group's first
// node and from the previous node's mode after that, so every group's value
// is a function of its data, the parameters and its anchors alone: the same
// bits at any thread count and in any split of the top groups.
#ifndef VELMORAN_AGQ_NESTED_H
#define VELMORAN_AGQ_NESTED_H

#include "../adaptive.h"
#include "nested_anchor.h"

#include <limits>

namespace velmoran {
namespace agq {

struct NestedOutputs {
  double *loglik, *grad;
  double *top_loglik, *top_score; // K_0, K_0 x npar
  double *re[kMaxLevels];         // K_l x (q_l + packed q_l): means, packed covariances; or null
  double *info;                   // bottom Newton steps, troubled top groups
};

// The raw moments of the effects of every level, E b and E b b^T (q + q^2
// per group, group-major), given the nodes of the levels above level l:
// moments[l][m] for the groups of level m >= l.
struct NestedMoments {
  double *at[kMaxLevels][kMaxLevels];
};

// A worker's scratch: the cluster step's, the bottom's score row, and per
// level above the bottom the rows of the rule's sum, of one node and of one
// child (extended layout); the bottom modes (K_bottom x Q, group-major).
struct WalkScratch {
  Scratch inner;
  double *row_in;
  double *acc[kMaxLevels], *node[kMaxLevels], *child[kMaxLevels];
  double *top; // the top group's row, extended layout
};

template <class Family, class Effects> class NestedWalk {
public:
  static constexpr int Q = Effects::kDims;

  NestedWalk(const NestedShared<Family, Effects> &S, const WalkScratch &w, double *warm,
             const NestedMoments *moments)
      : S_(S), w_(w), warm_(warm), mom_(moments), inner_(S.layout.bottom(packed<Q>)) {}

  // Top group g: its log-likelihood and (scores) its row in the caller's
  // layout.
  double top(int g, bool scores, double *row, int *steps, bool *trouble) const {
    const int last = S_.last();
    int from = g, to = g + 1;
    for (int l = 0; l < last; ++l) {
      from = S_.level[l].first[from];
      to = S_.level[l].first[to];
    }
    for (Index k = static_cast<Index>(from) * Q; k < static_cast<Index>(to) * Q; ++k)
      warm_[k] = 0.0;
    double *ext = w_.top;
    const double value = upper(0, g, nullptr, scores, ext, steps, trouble);
    if (scores) {
      const NestedLayout &L = S_.layout;
      for (int j = 0; j < L.p; ++j)
        row[j] = ext[j];
      for (Index j = static_cast<Index>(L.p); j < L.npar; ++j)
        row[j] = ext[j + static_cast<Index>(L.offsets)];
    }
    return value;
  }

private:
  // The moments' columns of level m's groups.
  int mom_width(int m) const { return S_.level[m].q * (1 + S_.level[m].q); }

  // The groups of level m under group g of level l.
  void range(int l, int g, int m, int *from, int *to) const {
    *from = g;
    *to = g + 1;
    for (int k = l; k < m; ++k) {
      *from = S_.level[k].first[*from];
      *to = S_.level[k].first[*to];
    }
  }

  // Scales the sums of level l's rule (row and moments) by f; f = 0 clears
  // them.
  void rescale(int l, int g, bool scores, double f) const {
    if (scores)
      for (Index j = 0; j < S_.layout.ext_npar(); ++j)
        w_.acc[l][j] = f == 0.0 ? 0.0 : w_.acc[l][j] * f;
    if (mom_ != nullptr)
      for (int m = l; m <= S_.last(); ++m) {
        int from = 0, to = 0;
        range(l, g, m, &from, &to);
        const Index W = mom_width(m);
        for (Index k = from * W; k < to * W; ++k)
          mom_->at[l][m][k] = f == 0.0 ? 0.0 : mom_->at[l][m][k] * f;
      }
  }

  double upper(int l, int g, const double *dev, bool scores, double *row, int *steps,
               bool *trouble) const {
    const NestedLevel &V = S_.level[l];
    const int q = V.q, U = V.above;
    const Index K = static_cast<Index>(V.K), gx = static_cast<Index>(g);
    const Index npx = S_.layout.ext_npar();
    double m[kMaxLevelDims], centre[kMaxLevelDims], Sc[kMaxLevelDims * (kMaxLevelDims + 1) / 2];
    for (int a = 0; a < q; ++a) {
      m[a] = V.anchor[gx + K * a];
      double v = m[a];
      for (int c = 0; c < U; ++c)
        v = v + V.anchor[gx + K * (q + q * c + a)] * dev[c];
      centre[a] = v;
    }
    double log_det = 0.0;
    for (int k = 0; k < V.packed_size(); ++k)
      Sc[k] = V.anchor[gx + K * (q + q * U + k)];
    for (int a = 0; a < q; ++a)
      log_det = log_det + std::log(Sc[packed_at(q, a, a)]);
    const Index r0 = S_.row_from(l, g), r1 = S_.row_to(l, g);
    if (scores)
      for (Index j = 0; j < npx; ++j)
        w_.acc[l][j] = 0.0;
    if (mom_ != nullptr)
      rescale(l, g, false, 0.0);
    double shift = -std::numeric_limits<double>::infinity(), total = 0.0;
    const Rule &R = V.rule;
    for (Index k = 0; k < R.M; ++k) {
      double u[kMaxLevelDims], b[kMaxLevelDims], d[kMaxStacked];
      lower_times(q, Sc, R.x + k * q, u);
      for (int a = 0; a < q; ++a)
        u[a] = centre[a] + u[a];
      lower_times(q, V.F, u, b);
      S_.shift_rows(l, r0, r1, b);
      for (int c = 0; c < U; ++c)
        d[c] = dev[c];
      for (int a = 0; a < q; ++a)
        d[U + a] = u[a] - m[a];
      double G = 0.0;
      for (int a = 0; a < q; ++a)
        G = G - 0.5 * (u[a] * u[a]);
      double *node = w_.node[l], *child = w_.child[l];
      if (scores)
        for (Index j = 0; j < npx; ++j)
          node[j] = 0.0;
      for (int c = V.first[g]; c < V.first[g + 1]; ++c) {
        G = G + (l + 1 >= S_.last() ? bottom(c, scores, child, steps, trouble)
                                    : upper(l + 1, c, d, scores, child, steps, trouble));
        if (scores)
          for (Index j = 0; j < npx; ++j)
            node[j] = node[j] + child[j];
      }
      if (scores)
        // b = F u enters the rows as the offset Z b: dG/dF_ac is the offset
        // score of column a times u_c.
        for (int c = 0; c < q; ++c)
          for (int a = c; a < q; ++a)
            node[V.factor_at + packed_at(q, a, c)] =
                node[V.factor_at + packed_at(q, a, c)] + node[V.offset_at + a] * u[c];
      const double v = G + R.half_xx[k];
      if (v > shift) {
        // Shifted at the largest term so far: no node under- or overflows.
        if (total != 0.0) {
          const double f = std::exp(shift - v);
          total = total * f;
          rescale(l, g, scores, f);
        }
        shift = v;
      }
      const double e = std::isfinite(shift) ? R.w[k] * std::exp(v - shift) : 0.0;
      if (!(e == e))
        *trouble = true;
      if (e == 0.0 || !(e == e))
        continue;
      total = total + e;
      if (scores)
        for (Index j = 0; j < npx; ++j)
          w_.acc[l][j] = w_.acc[l][j] + e * node[j];
      if (mom_ != nullptr)
        add_moments(l, g, q, b, e);
    }
    if (!(total > 0.0)) {
      *trouble = true;
      if (scores)
        for (Index j = 0; j < npx; ++j)
          row[j] = 0.0;
      return -std::numeric_limits<double>::infinity();
    }
    if (scores)
      for (Index j = 0; j < npx; ++j)
        row[j] = w_.acc[l][j] / total;
    if (mom_ != nullptr)
      rescale(l, g, false, 1.0 / total);
    return (shift + std::log(total)) + log_det;
  }

  // Node e of level l's rule: its own b, and every descendant's moments
  // given the node (those of level l + 1's sums).
  void add_moments(int l, int g, int q, const double *b, double e) const {
    double *own = mom_->at[l][l] + static_cast<Index>(g) * mom_width(l);
    for (int a = 0; a < q; ++a) {
      own[a] = own[a] + e * b[a];
      for (int c = 0; c < q; ++c)
        own[q + a + q * c] = own[q + a + q * c] + e * (b[a] * b[c]);
    }
    for (int m = l + 1; m <= S_.last(); ++m) {
      int from = 0, to = 0;
      range(l, g, m, &from, &to);
      const Index W = mom_width(m);
      const double *in = mom_->at[l + 1][m];
      double *out = mom_->at[l][m];
      for (Index k = from * W; k < to * W; ++k)
        out[k] = out[k] + e * in[k];
    }
  }

  // Bottom cluster j by the cluster step, its row in the extended layout.
  double bottom(int j, bool scores, double *row, int *steps, bool *trouble) const {
    const Index start = S_.row_start[j], size = S_.row_start[j + 1] - start;
    const ClusterStep<Family, Effects, StandardNormal> step(S_.bottom, inner_, j, start, size,
                                                            w_.inner);
    double *warm = warm_ + static_cast<Index>(j) * Q;
    double z0[Q];
    for (int a = 0; a < Q; ++a)
      z0[a] = std::isfinite(warm[a]) ? warm[a] : 0.0;
    bool mode_trouble = false, rule_trouble = false;
    int iterations = 0;
    const State<Q> md = step.mode(z0, &iterations, &mode_trouble);
    double value = 0.0, re[Q + packed<Q>];
    step.integrate(md, scores, &rule_trouble, &value, w_.row_in, mom_ != nullptr ? re : nullptr);
    for (int a = 0; a < Q; ++a)
      warm[a] = step.mode_z(md, a);
    *steps = *steps + iterations;
    *trouble = *trouble || mode_trouble || rule_trouble;
    if (scores) {
      const Index linear = inner_.effect_at;
      for (Index k = 0; k < S_.layout.ext_npar(); ++k)
        row[k] = 0.0;
      for (Index k = 0; k < linear + static_cast<Index>(packed<Q>); ++k)
        row[k] = w_.row_in[k];
      if (S_.layout.extra)
        row[S_.layout.ext_extra_at()] = w_.row_in[inner_.extra_at];
    }
    if (mom_ != nullptr) {
      // E b and E b b^T = cov + E b E b^T.
      double *out = mom_->at[S_.last()][S_.last()] + static_cast<Index>(j) * (Q + Q * Q);
      for (int a = 0; a < Q; ++a)
        out[a] = re[a];
      for (int c = 0; c < Q; ++c)
        for (int a = 0; a < Q; ++a) {
          const int lo = a > c ? c : a, hi = a > c ? a : c;
          out[Q + a + Q * c] = re[Q + at<Q>(hi, lo)] + re[a] * re[c];
        }
    }
    return value;
  }

  const NestedShared<Family, Effects> &S_;
  WalkScratch w_;
  double *warm_;
  const NestedMoments *mom_;
  Layout inner_;
};

// Every top group: its anchors (where `adapt`, else the held ones), its
// value and scores; then the totals by exact sums, and the effects' means
// and covariances where asked.
template <class Family, class Effects>
void integrate_nested(const NestedShared<Family, Effects> &S, bool adapt, bool scores,
                      const NestedOutputs &out) {
  constexpr int Q = Effects::kDims;
  const int last = S.last();
  const NestedLayout &L = S.layout;
  const Index K0 = static_cast<Index>(S.level[0].K), npar = L.npar, npx = L.ext_npar();
  const Index Kb = static_cast<Index>(S.level[last].K);
  const Layout inner = L.bottom(packed<Q>);
  Index largest = 1;
  for (Index j = 0; j < Kb; ++j)
    largest = S.row_start[j + 1] - S.row_start[j] > largest ? S.row_start[j + 1] - S.row_start[j]
                                                            : largest;
  const Index slope_len =
      (static_cast<Index>(inner.p) + inner.npar) * static_cast<Index>(Q + Q * Q) + 2 * inner.npar;
  const Index per_worker = 2 * largest + inner.npar + slope_len + 3 * npx * last + npx;
  double nodes = 1.0;
  for (int l = 0; l < last; ++l)
    nodes = nodes * static_cast<double>(S.level[l].rule.M);
  const double bottom_points = static_cast<double>(S.bottom.rule.M) + 6.0;
  const double pairs = static_cast<double>(S.N) * nodes * bottom_points;
  const unsigned workers = threads_for(pairs, S.level[0].K, kPooledPairsPerThread);
  const Index stride = worker_stride(per_worker);
  double *work = scratch(stride * (workers > 0 ? workers : 1));
  double *warm = scratch(Kb * Q > 0 ? Kb * Q : 1);
  JointArrays joint{};
  NestedMoments moments{};
  const bool re = out.re[0] != nullptr;
  for (int l = 0; l <= last; ++l) {
    const Index K = static_cast<Index>(S.level[l].K), q = static_cast<Index>(S.level[l].q);
    const Index U = static_cast<Index>(S.level[l].above);
    if (adapt) {
      joint.point[l] = scratch(K * q + 1);
      joint.base[l] = scratch(K * q + 1);
      joint.dir[l] = scratch(K * q + 1);
      joint.chol[l] = scratch(K * q * q + 1);
      joint.cross[l] = scratch(K * q * U + 1);
      joint.grad[l] = scratch(K * q + 1);
    }
    if (re)
      for (int m = l; m <= last; ++m)
        moments.at[l][m] =
            scratch(static_cast<Index>(S.level[m].K) * S.level[m].q * (1 + S.level[m].q) + 1);
  }
  double *tl = out.top_loglik != nullptr ? out.top_loglik : scratch(K0 > 0 ? K0 : 1);
  double *ts = !scores                    ? nullptr
               : out.top_score != nullptr ? out.top_score
                                          : scratch(K0 * npar > 0 ? K0 * npar : 1);
  int *steps = reinterpret_cast<int *>(R_alloc(K0 > 0 ? K0 : 1, sizeof(int)));
  char *troubled = R_alloc(K0 > 0 ? K0 : 1, 1);
  const auto visit = [&](unsigned wk, int g) {
    double *base = work + stride * wk;
    WalkScratch w{};
    w.inner = {base, base + largest, base + 2 * largest + inner.npar};
    w.row_in = base + 2 * largest;
    double *rest = base + 2 * largest + inner.npar + slope_len;
    for (int l = 0; l < last; ++l) {
      w.acc[l] = rest;
      w.node[l] = rest + npx;
      w.child[l] = rest + 2 * npx;
      rest = rest + 3 * npx;
    }
    w.top = rest;
    int n = 0;
    bool trouble = false;
    if (adapt)
      JointMode<Family, Effects>(S, joint).choose(g, &n, &trouble);
    const NestedWalk<Family, Effects> walk(S, w, warm, re ? &moments : nullptr);
    const Index gx = static_cast<Index>(g);
    // The top row is returned in the caller's layout, in the node buffer
    // of the top level, free once the walk is done.
    double *row = w.node[0];
    tl[gx] = walk.top(g, scores, row, &n, &trouble);
    if (scores)
      for (Index j = 0; j < npar; ++j)
        ts[gx + K0 * j] = row[j];
    steps[g] = n;
    troubled[g] = static_cast<char>(trouble);
  };
  if (!run_clusters(S.level[0].K, workers, visit, pairs))
    return;
  write_totals(out, tl, ts, K0, npar, steps, troubled);
  if (re)
    for (int m = 0; m <= last; ++m) {
      const NestedLevel &V = S.level[m];
      const Index K = static_cast<Index>(V.K);
      const int q = V.q, W = q * (1 + q);
      for (Index g = 0; g < K; ++g) {
        const double *mo = moments.at[0][m] + g * W;
        for (int a = 0; a < q; ++a)
          out.re[m][g + K * a] = mo[a];
        for (int c = 0; c < q; ++c)
          for (int a = c; a < q; ++a)
            out.re[m][g + K * (q + packed_at(q, a, c))] = mo[q + a + q * c] - mo[a] * mo[c];
      }
    }
}

} // namespace agq
} // namespace velmoran

#endif
