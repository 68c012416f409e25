// One top-level group of a two-level nested model at one value of its own
// effect.  With u ~ N(0, 1) the group's effect b = F_out u enters every row
// of the group like an offset, and the inner groups j are then independent:
//   G(u) = sum_j l_j(F_out u) - u^2 / 2,
// l_j the adaptive rule's log-likelihood of inner group j with eta shifted
// by b (the one-effect cluster step of cluster.h, unchanged).  The
// derivative of l_j in that shift is the inner score of a column of ones,
// so the inner design carries one (the last of its p + 1 columns), and the
// inner step's exact gradient (the motion of its points included) gives
// dG/dtheta and dG/du exactly for the inner rule.
#ifndef VELMORAN_AGQ_NESTED_TOP_H
#define VELMORAN_AGQ_NESTED_TOP_H

#include "cluster.h"

#include <limits>

namespace velmoran {
namespace agq {

// Where the parameters of the nested model sit in par: the p fixed effects,
// the inner factor, the outer factor, then the family's extra parameter.
struct NestedLayout {
  int p;
  Index npar;
  bool extra;
  Index inner_at() const { return static_cast<Index>(p); }
  Index outer_at() const { return static_cast<Index>(p) + 1; }
  Index extra_at() const { return static_cast<Index>(p) + 2; }
  // The inner step's layout: the p fixed effects and the column of ones,
  // the inner factor, the extra parameter.
  Layout inner() const {
    const Index pin = static_cast<Index>(p) + 1;
    return {p + 1, pin + 1 + (extra ? 1 : 0), pin, pin + 1, extra};
  }
};

// What every top-level group shares.  `inner` reads the shifted linear
// predictor eta_node (and its exponential mean_node), which the worker of a
// top-level group writes for that group's rows only.
template <class Family, class Prior> struct NestedShared {
  const Problem<Family, Intercept, Prior> &inner;
  NestedLayout layout;
  const double *eta_fixed;
  double *eta_node, *mean_node;
  const Index *row_start; // row of every inner group, K2 + 1 entries
  const int *first_inner; // first inner group of every top group, K1 + 1
  double F_out;
  Rule outer;
  Control control;
};

// One worker's scratch: the inner step's, its score row, the warm-start
// modes of the inner groups of the current top group.
struct TopScratch {
  Scratch inner;
  double *row_in;
  double *modes;
};

struct TopPoint {
  double G;             // the log integrand at u
  double slope;         // dG/du
  double curvature;     // 1 + F_out^2 sum_j W_j / (1 + F_inner^2 W_j), where asked
  double profile;       // F_out sum_j S_j - u, S_j = sum_t r_t at the inner modes, where asked
  double profile_value; // sum_j h_j(zhat_j) - u^2 / 2, whose slope that is
  int iterations;
  bool trouble;
};

template <class Family, class Prior>
TopPoint top_point(const NestedShared<Family, Prior> &S, int a, double u, bool scores,
                   bool curvature, double *row, double *re, const TopScratch &w) {
  const Index r0 = S.row_start[S.first_inner[a]], r1 = S.row_start[S.first_inner[a + 1]];
  const double b = S.F_out * u;
  for (Index t = r0; t < r1; ++t)
    S.eta_node[t] = S.eta_fixed[t] + b;
  if constexpr (Family::kUsesMean)
    for (Index t = r0; t < r1; ++t) {
      const double m = std::exp(S.eta_node[t]);
      S.mean_node[t] = std::isnormal(m) ? m : std::numeric_limits<double>::quiet_NaN();
    }
  const NestedLayout &L = S.layout;
  const Layout inner = L.inner();
  if (row != nullptr)
    for (Index j = 0; j < L.npar; ++j)
      row[j] = 0.0;
  TopPoint pt{-0.5 * (u * u), 0.0, 1.0, 0.0, -0.5 * (u * u), 0, false};
  double shift_score = 0.0, info = 0.0, profile = 0.0;
  const double Fin = S.inner.effects.F[0];
  for (int j = S.first_inner[a]; j < S.first_inner[a + 1]; ++j) {
    const Index start = S.row_start[j], size = S.row_start[j + 1] - start;
    const ClusterStep<Family, Intercept, Prior> step(S.inner, inner, j, start, size, w.inner);
    double &warm = w.modes[j - S.first_inner[a]];
    const double z0 = std::isfinite(warm) ? warm : 0.0;
    bool trouble = false, rule_trouble = false;
    int iterations = 0;
    const State<1> md = step.mode(&z0, &iterations, &trouble);
    double value = 0.0;
    step.integrate(md, scores, &rule_trouble, &value, w.row_in,
                   re != nullptr ? re + 2 * static_cast<Index>(j - S.first_inner[a]) : nullptr);
    warm = step.mode_z(md, 0);
    pt.G = pt.G + value;
    pt.profile_value = pt.profile_value + md.h;
    pt.iterations = pt.iterations + iterations;
    pt.trouble = pt.trouble || trouble || rule_trouble;
    if (scores) {
      shift_score = shift_score + w.row_in[L.p];
      if (row != nullptr) {
        for (int c = 0; c < L.p; ++c)
          row[c] = row[c] + w.row_in[c];
        row[L.inner_at()] = row[L.inner_at()] + w.row_in[inner.effect_at];
        if (L.extra)
          row[L.extra_at()] = row[L.extra_at()] + w.row_in[inner.extra_at];
      }
    }
    if (curvature) {
      // The curvature of l_j in the shift under the Laplace approximation,
      // W / (1 + F_inner^2 W) with W = sum_t w_t at the inner mode: the
      // Newton curvature of the outer mode search and the outer scale.  With
      // the sum over j it is the Schur complement of the joint negative
      // Hessian of (u, z_j), and F_out sum_j S_j - u the slope of the joint
      // log density profiled over the z_j, whose root is the joint mode.
      const double bin = Fin * warm;
      const PassSums<1> sums = observe<true>(S.inner, start, size, &bin, nullptr);
      const double W = sums.W[0];
      const double c = W / (1.0 + (Fin * Fin) * W);
      info = info + (std::isfinite(c) ? c : 0.0);
      profile = profile + sums.S[0];
    }
  }
  pt.slope = S.F_out * shift_score - u;
  if (row != nullptr)
    row[L.outer_at()] = shift_score * u;
  pt.curvature = 1.0 + (S.F_out * S.F_out) * info;
  pt.profile = S.F_out * profile - u;
  return pt;
}

} // namespace agq
} // namespace velmoran

#endif
