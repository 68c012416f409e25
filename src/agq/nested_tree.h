// The levels of a nested model and what every top-level group shares.
//
// Level 0 is the top; level l has q_l effects u_l ~ N(0, I), b_l = F_l u_l,
// entering the rows of its groups through the columns Z_l (N x q_l, or a
// column of ones for an intercept).  The groups of each level lie within
// the groups of the level above, so the rows of a top-level group hold all
// of its descendants, and the likelihood factorises over the top groups.
// The bottom level is the adaptive rule's cluster step (cluster.h); the
// levels above it enter that step as an offset, and their columns are
// extra fixed-effect columns of its design, whose scores are the bottom
// clusters' derivatives in the offsets of every level above.
//
// Parameters in an extended layout: beta (p), the offset columns of the
// levels above the bottom (level 0 first), the factor of the bottom level,
// then those of the levels above it from the bottom up, the family's extra
// parameter.  Without the offset columns it is the caller's layout.
#ifndef VELMORAN_AGQ_NESTED_TREE_H
#define VELMORAN_AGQ_NESTED_TREE_H

#include "cluster.h"
#include "prior.h"
#include "small_dense.h"

namespace velmoran {
namespace agq {

constexpr int kMaxLevels = 4;
constexpr int kMaxLevelDims = 3;

struct NestedLevel {
  int q;
  const double *Z;    // N x q, or null: an intercept
  const double *F;    // packed lower factor, in par
  int K;              // groups
  const int *first;   // levels above the bottom: first child of every group, K + 1
  Rule rule;          // levels above the bottom: the product rule in q dimensions
  int above;          // effects of the levels above this one, stacked
  Index offset_at;    // levels above the bottom: its offset columns, extended layout
  Index factor_at;    // its factor, extended layout
  double *anchor;     // levels above the bottom: K x width(), written
  const double *held; // the held anchors, or null
  int packed_size() const { return q * (q + 1) / 2; }
  // The anchor of a group: the centre m (q), its slope C in the deviations
  // of the levels above from their centres (q x above, column-major) and the
  // packed lower scale S (the rule's nodes are u = m + C d + S x).
  int width() const { return q + q * above + packed_size(); }
  double column(Index N, Index t, int a) const {
    return Z == nullptr ? 1.0 : Z[t + N * static_cast<Index>(a)];
  }
};

struct NestedLayout {
  int p;
  int levels;
  int offsets; // offset columns: the effects of the levels above the bottom
  Index npar;  // the caller's layout
  bool extra;
  Index ext_npar() const { return npar + static_cast<Index>(offsets); }
  Index ext_extra_at() const { return ext_npar() - 1; }
  // The bottom cluster step's layout: beta and the offset columns, the
  // bottom factor, the extra parameter.
  Layout bottom(int packed_bottom) const {
    const Index linear = static_cast<Index>(p + offsets);
    const Index P = static_cast<Index>(packed_bottom);
    return {p + offsets, linear + P + (extra ? 1 : 0), linear, linear + P, extra};
  }
};

// Everything the workers share.  The level-l linear predictors eta[l]
// (eta[0] the fixed part, eta[l] with the offsets of levels 0 .. l - 1
// added) and the bottom's mean are written by the worker of a top group for
// that group's rows only.
template <class Family, class Effects> struct NestedShared {
  const Problem<Family, Effects, StandardNormal> &bottom;
  NestedLayout layout;
  NestedLevel level[kMaxLevels];
  double *eta[kMaxLevels];
  double *mean;           // or null
  const Index *row_start; // the bottom clusters' rows, K_bottom + 1
  Control control;
  Index N;
  // The bottom level (the checks hold levels to 2 .. kMaxLevels).
  int last() const { return (layout.levels < kMaxLevels ? layout.levels : kMaxLevels) - 1; }
  // The rows of group g of level l.
  Index row_from(int l, int g) const {
    for (int k = l; k < last(); ++k)
      g = level[k].first[g];
    return row_start[g];
  }
  Index row_to(int l, int g) const { return row_from(l, g + 1); }
  // Adds b (q_l values) along level l's columns to rows r0 .. r1 - 1.
  void shift_rows(int l, Index r0, Index r1, const double *b) const {
    if (l >= last())
      return;
    const NestedLevel &V = level[l];
    const double *in = eta[l];
    double *out = eta[l + 1];
    for (Index t = r0; t < r1; ++t) {
      double v = in[t];
      for (int a = 0; a < V.q; ++a)
        v = v + V.column(N, t, a) * b[a];
      out[t] = v;
    }
    if constexpr (Family::kUsesMean)
      if (l + 1 == last() && mean != nullptr)
        for (Index t = r0; t < r1; ++t) {
          const double m = std::exp(out[t]);
          mean[t] = std::isnormal(m) ? m : std::numeric_limits<double>::quiet_NaN();
        }
  }
};

} // namespace agq
} // namespace velmoran

#endif
