// The nested engine's checks and family dispatch, and the exported entry
// point agq_nested_eval (two levels of random intercepts).
#include "agq/nested_entry.h"
#include "agq/entry.h"
#include "families/registry.h"

#include <climits>
#include <type_traits>

namespace velmoran {
namespace agq {
namespace {

// Builds the bottom-level problem for one family and one shape of effects, then hands it with the
// state of all levels to integrate_nested. It expects a call that checked_nested_call has filled,
// since it tests no pointer or size itself.
template <class Family, class Effects>
void run_bottom(const Family &family, const StandardNormal &prior, const Effects &effects,
                const NestedCall &c) {
  // Buffers get at least one element, so a call without rows still has valid pointers.
  const Index N = c.N > 0 ? c.N : 1;
  // One predictor buffer of N rows per level. The fixed part goes into eta[0], the top level's,
  // while the bottom problem reads eta[levels - 1]; entries beyond the levels in use stay null.
  double *eta[kMaxLevels] = {};
  for (int l = 0; l < c.layout.levels; ++l)
    eta[l] = scratch(N);
  // The mean buffer exists only when the family works with means and the effects are shared;
  // otherwise the null pointer is passed on, both to the bottom problem and to the shared state.
  double *mean = Family::kUsesMean && Effects::kShared ? scratch(N) : nullptr;
  const FixedPart fixed{c.par, c.offset, eta[0], nullptr};
  // Formed from X alone, not Xb: the extra columns of Xb belong to the effects above and must not
  // enter the fixed predictor.
  fixed.form(Design{c.X, c.p, c.N}, 0, c.N);
  const Layout in = c.layout.bottom(packed<Effects::kDims>);
  // The bottom design is Xb with in.p columns, so that scores also come out for the offsets of the
  // levels above. The fixed part is left empty because eta already carries it.
  const Problem<Family, Effects, StandardNormal> bottom{family,
                                                        effects,
                                                        prior,
                                                        Design{c.Xb, in.p, c.N},
                                                        eta[c.layout.levels - 1],
                                                        mean,
                                                        FixedPart{},
                                                        in.npar,
                                                        in.effect_at,
                                                        in.extra_at,
                                                        c.bottom_rule,
                                                        c.control,
                                                        nullptr,
                                                        nullptr,
                                                        0};
  NestedShared<Family, Effects> S{bottom, c.layout, {}, {}, mean, c.row_start, c.control, c.N};
  for (int l = 0; l < c.layout.levels; ++l) {
    S.level[l] = c.level[l];
    S.eta[l] = eta[l];
  }
  integrate_nested(S, c.adapt, true, c.out);
}

// The bottom level's effects: an intercept, or up to three columns.
template <int MaxDims, class Family>
void run_family(const Family &family, const StandardNormal &prior, const NestedCall &c) {
  const NestedLevel &B = c.level[c.layout.levels - 1];
  // A null Z means a column of ones; the checks admit it only with q = 1, so q need not be looked
  // at here.
  if (B.Z == nullptr)
    return run_bottom(family, prior, Intercept{B.F}, c);
  switch (B.q) {
  case 1:
    return run_bottom(family, prior, Columns<1>{B.F, B.Z, c.N}, c);
  case 2:
    // Sizes above MaxDims are not even instantiated for the family. The break then leaves without
    // integrating, which is why checked_nested_call compares q with the family's max_dims
    // beforehand.
    if constexpr (MaxDims >= 2)
      return run_bottom(family, prior, Columns<2>{B.F, B.Z, c.N}, c);
    break;
  case 3:
    if constexpr (MaxDims >= 3)
      return run_bottom(family, prior, Columns<3>{B.F, B.Z, c.N}, c);
    break;
  default:
    break;
  }
}

// The two-part model (a prior of its own) and the families with side values
// (a second design) are refused by the checks.
template <int MaxDims, class Type> void dispatch(const NestedCall &c) {
  // Type::with supplies the family and its prior as concrete types. The constexpr test keeps
  // run_family from being instantiated for combinations the nested engine cannot take.
  Type::with(c.data, [&](const auto &family, const auto &prior) {
    using Family = std::decay_t<decltype(family)>;
    if constexpr (std::is_same_v<std::decay_t<decltype(prior)>, StandardNormal> &&
                  side_count<Family> == 0)
      run_family<MaxDims>(family, prior, c);
  });
}

// Validates one level's nodes and weights and expands them to the points of a q-dimensional
// product rule. The level l counts from 0 and is reported from 1. Rf_error does not return, so the
// lines after each test may rely on it.
Rule checked_rule(const double *nodes, const double *weights, int M, int q, int l) {
  if (nodes == nullptr || weights == nullptr)
    Rf_error("velmoran: the rule of level %d is a null pointer but is required", l + 1);
  if (M < 1 || M > 1000)
    Rf_error("velmoran: the rule of level %d has %d nodes but needs 1 to 1000", l + 1, M);
  const Index n = static_cast<Index>(M);
  if (!all_finite(nodes, n) || !all_finite(weights, n))
    Rf_error("velmoran: the rule of level %d has a node or weight that is not finite", l + 1);
  // The number of points is M to the power q, counted in double so that the product cannot
  // overflow an int before it is compared. With q = 3, M = 100 gives exactly 1e6 and passes, while
  // M = 101 gives 1030301 and is refused.
  double points = 1.0;
  for (int a = 0; a < q; ++a)
    points = points * static_cast<double>(M);
  if (points > 1e6)
    Rf_error("velmoran: the rule of level %d has %d nodes in %d dimensions, %g points, more than "
             "1e6",
             l + 1, M, q, points);
  return rule_points(nodes, weights, M, q, false);
}

// Entries in the lower triangle of a q x q factor, diagonal included: 1, 3 and 6 for q = 1, 2 and
// 3.
int packed_of(int q) {
  return q * (q + 1) / 2;
}

} // namespace

// Length of par: p coefficients, the family's extras and one packed factor per level. With p = 2,
// q = {1, 2} and no extras this is 2 + 1 + 3 = 6. An unknown family gives -1, so a caller must
// test for that before using the result as a length.
int nested_parameters(const char *family, int p, int levels, const int *q) {
  const int f = family_index(family);
  if (f < 0)
    return -1;
  int n = p + kFamilies[f].n_extras;
  for (int l = 0; l < levels; ++l)
    n = n + packed_of(q[l]);
  return n;
}

// Columns per group in the anchor array of level l: one per effect, one per pair of an own effect
// and an effect of a higher level, and a packed triangle. With q = {2, 1}, level 0 needs 2 + 0 + 3
// = 5 and level 1 needs 1 + 2 + 1 = 4.
int anchor_width(int levels, const int *q, int l) {
  int above = 0;
  for (int k = 0; k < l && k < levels; ++k)
    above = above + q[k];
  return q[l] + q[l] * above + packed_of(q[l]);
}

// Turns raw arguments into a call that run_nested_call can use without further tests. Sizes are
// checked before the arrays they measure are read, so the order of the tests matters. The result
// keeps pointers to par, X, the Z columns and the anchors, which must outlive it; its work arrays
// from R_alloc are released by R when the outer call ends.
NestedCall checked_nested_call(const NestedArgs &a, const NestedOutputs &out) {
  require_array("family", a.family);
  const int f = family_index(a.family);
  if (f < 0)
    Rf_error("velmoran: family is \"%s\", which is not a family of the adaptive rule", a.family);
  const FamilyInfo &info = kFamilies[f];
  if (info.amounts)
    Rf_error("velmoran: the %s family has a second part of its own and no nested model", info.name);
  if (info.sides > 0)
    Rf_error("velmoran: the %s family reads a second design (its zero part) and has no nested "
             "model",
             info.name);
  // Comes before any loop over levels, because the per-level arrays hold kMaxLevels entries.
  if (a.levels < 2 || a.levels > kMaxLevels)
    Rf_error("velmoran: levels is %d but a nested model has 2 to %d", a.levels, kMaxLevels);
  require_nonnegative("p", a.p);
  require_nonnegative("N", a.N);
  require_array("q", a.q);
  require_array("K", a.K);
  const int last = a.levels - 1;
  int stacked = 0;
  for (int l = 0; l < a.levels; ++l) {
    if (a.q[l] < 1 || a.q[l] > kMaxLevelDims)
      Rf_error("velmoran: level %d has %d effects but takes 1 to %d", l + 1, a.q[l], kMaxLevelDims);
    // Without columns a level can only be an intercept, which is a single effect.
    if (a.Z[l] == nullptr && a.q[l] != 1)
      Rf_error("velmoran: level %d has %d effects but no columns for them", l + 1, a.q[l]);
    stacked = stacked + a.q[l];
    require_nonnegative("K", a.K[l]);
  }
  if (stacked > kMaxStacked)
    Rf_error("velmoran: the levels have %d effects together, more than %d", stacked, kMaxStacked);
  if (a.q[last] > info.max_dims)
    Rf_error("velmoran: the bottom level has %d effects but the %s family integrates at most %d",
             a.q[last], info.name, info.max_dims);
  // An empty bottom level may come with a null size array.
  if (a.K[last] > 0)
    require_array("bottom_size", a.bottom_size);
  require_clusters(a.bottom_size, a.K[last], a.N);
  for (int l = 0; l < last; ++l) {
    if (a.K[l] > 0)
      require_array("counts", a.counts[l]);
    // Summed in 64 bits, since many valid int counts could together overflow an int before the
    // comparison with K[l + 1].
    long long groups = 0;
    for (int g = 0; g < a.K[l]; ++g) {
      if (a.counts[l][g] < 0)
        Rf_error("velmoran: counts of level %d: entry %d is %d but must not be negative", l + 1,
                 g + 1, a.counts[l][g]);
      groups += a.counts[l][g];
    }
    // Groups of the next level are assigned in consecutive runs, so the counts must use up each of
    // them exactly once: counts {3, 2} fit 5 groups below.
    if (groups != a.K[l + 1])
      Rf_error("velmoran: the counts of level %d add up to %lld but level %d has %d groups", l + 1,
               groups, l + 2, a.K[l + 1]);
  }
  require_array("par", a.par);
  // The family index was found above, so the -1 result cannot occur and the conversion to Index is
  // sound.
  const Index npar = static_cast<Index>(nested_parameters(a.family, a.p, a.levels, a.q));
  if (!all_finite(a.par, npar))
    Rf_error("velmoran: par has a value that is not finite");
  const Index N = static_cast<Index>(a.N), p = static_cast<Index>(a.p);
  // With no rows the data pointers may be null, as none of the loops over rows below reads them.
  if (a.N > 0) {
    if (a.p > 0)
      require_array("X", a.X);
    if (info.double_response)
      require_array("ydouble", a.ydouble);
    else
      require_array("y", a.y);
    if (info.trials)
      require_array("trials", a.trials);
    for (int l = 0; l < a.levels; ++l)
      if (a.Z[l] != nullptr && !all_finite(a.Z[l], N * static_cast<Index>(a.q[l])))
        Rf_error("velmoran: the columns of level %d have a value that is not finite", l + 1);
  }
  if (a.adapt != 0 && a.adapt != 1)
    Rf_error("velmoran: adapt is %d but must be 0 (held anchors) or 1 (chosen afresh)", a.adapt);
  if (a.anchor_in == nullptr && a.adapt == 0)
    Rf_error("velmoran: anchor is NULL but held anchors (adapt = 0) need one per group above the "
             "bottom level");
  require_array("anchor (output)", a.anchor_out);
  const Control control = checked_control(a.control);

  NestedCall c{};
  c.family = f;
  c.p = a.p;
  c.N = N;
  c.par = a.par;
  c.X = a.X;
  // An offset supplied for a family that takes none is dropped here rather than refused.
  c.offset = info.offset ? a.offset : nullptr;
  c.adapt = a.adapt == 1;
  c.control = control;
  c.out = out;
  c.layout = NestedLayout{a.p, a.levels, stacked - a.q[last], npar, info.n_extras > 0};
  // par: beta, the bottom factor, then the factors above from the bottom up.
  Index factor = p;
  int above = 0;
  // Runs from the bottom up to follow the order in par. With p = 2 and q = {1, 2}, the bottom
  // factor starts at 2 and the top one at 5, and factor ends at 6, the position of the extras,
  // which FamilyData needs later.
  for (int l = last; l >= 0; --l) {
    NestedLevel &V = c.level[l];
    V.q = a.q[l];
    V.Z = a.Z[l];
    V.F = a.par + factor;
    V.K = a.K[l];
    factor = factor + static_cast<Index>(packed_of(a.q[l]));
  }
  // Runs from the top down, so that above counts the effects of the levels over l. Positions in
  // the extended vector differ from those in par because the offsets sit between beta and the
  // factors. For p = 2 and q = {1, 2} there is one offset: the top level has offset_at 2 and
  // factor_at 5 + 1 = 6, and the bottom factor_at is 2 + 1 = 3.
  for (int l = 0; l < a.levels; ++l) {
    NestedLevel &V = c.level[l];
    V.above = above;
    V.offset_at = p + static_cast<Index>(above);
    V.factor_at = (V.F - a.par) + static_cast<Index>(c.layout.offsets);
    above = above + a.q[l];
    // The bottom rule is stored on the call itself, and the bottom level has neither child groups
    // nor anchors, so the rest of the loop is for upper levels.
    if (l == last) {
      c.bottom_rule = checked_rule(a.nodes[l], a.weights[l], a.M[l], a.q[l], l);
      continue;
    }
    V.rule = checked_rule(a.nodes[l], a.weights[l], a.M[l], a.q[l], l);
    // Running starts of the child groups, with one entry more than there are groups: counts {3, 2}
    // give 0, 3, 5, and group g owns children first[g] up to but not including first[g + 1]. The
    // sum was matched to K[l + 1], so it fits an int.
    int *first =
        reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(a.K[l]) + 1, sizeof(int)));
    first[0] = 0;
    for (int g = 0; g < a.K[l]; ++g)
      first[g + 1] = first[g] + a.counts[l][g];
    V.first = first;
    const int width = anchor_width(a.levels, a.q, l);
    const Index K = static_cast<Index>(a.K[l]);
    require_array("anchor (output)", a.anchor_out[l]);
    V.anchor = a.anchor_out[l];
    V.held = a.anchor_in != nullptr ? a.anchor_in[l] : nullptr;
    // Only possible without input anchors for this level; there is then nothing to check or copy.
    if (V.held == nullptr)
      continue;
    for (Index i = 0; i < K * static_cast<Index>(width); ++i)
      if (!std::isfinite(V.held[i]))
        Rf_error("velmoran: the anchor of level %d has a value that is not finite", l + 1);
    for (Index g = 0; g < K; ++g)
      for (int d = 0; d < V.q; ++d) {
        // Anchors are column-major with one row per group. The triangle follows the q effect
        // columns and the q * above cross columns, and only its diagonal entries have to be
        // positive.
        const Index col = static_cast<Index>(V.q + V.q * V.above + packed_at(V.q, d, d));
        if (!(V.held[g + K * col] > 0.0))
          Rf_error("velmoran: the anchor of level %d, group %lld, has a scale of %g but its "
                   "diagonal must be positive",
                   l + 1, static_cast<long long>(g + 1), V.held[g + K * col]);
      }
    // Held anchors are read in place; chosen ones are written over the
    // output, so the output starts as a copy of the input.
    if (a.adapt == 0)
      for (Index i = 0; i < K * static_cast<Index>(width); ++i)
        V.anchor[i] = V.held[i];
  }

  // The bottom design: X and the offset columns of every level above,
  // whose scores are the bottom clusters' derivatives in those offsets.
  const Index cols = p + static_cast<Index>(c.layout.offsets);
  // One element is allocated even when there are no rows or no columns.
  double *Xb = scratch(N * cols > 0 ? N * cols : 1);
  for (Index k = 0; k < N * p; ++k)
    Xb[k] = a.X[k];
  // Offset columns are appended from the top level down, the same order that gave offset_at;
  // changing one without the other would attach scores to the wrong effects. A level without Z
  // gets ones.
  Index col = p;
  for (int l = 0; l < last; ++l)
    for (int d = 0; d < a.q[l]; ++d, ++col)
      for (Index t = 0; t < N; ++t)
        Xb[N * col + t] = a.Z[l] == nullptr ? 1.0 : a.Z[l][t + N * static_cast<Index>(d)];
  c.Xb = Xb;
  c.row_start = cluster_starts(a.bottom_size, a.K[last]);
  // Here factor points just past the last packed factor, where the extras start. The second design
  // is empty because families that read one were refused above.
  c.data = FamilyData{N,
                      a.p,
                      a.y,
                      a.ydouble,
                      info.trials ? a.trials : nullptr,
                      a.par,
                      factor,
                      Design{nullptr, 0, N}};
  return c;
}

// Finds the compile-time family type for the run-time index. Each expanded case compares and then
// increments index, so the order of VELMORAN_FAMILIES has to agree with the numbering that
// family_index returns.
void run_nested_call(const NestedCall &c) {
  int index = 0;
#define VELMORAN_FAMILY_CASE(name, Type, response, trials, offset, amounts, extras, max_dims)      \
  if (c.family == index++) {                                                                       \
    dispatch<max_dims, Type>(c);                                                                   \
    return;                                                                                        \
  }
  VELMORAN_FAMILIES(VELMORAN_FAMILY_CASE)
#undef VELMORAN_FAMILY_CASE
}

} // namespace agq
} // namespace velmoran

// Maps the flat arguments of the two-level intercept model onto the general nested call. Level 0
// is the outer grouping and level 1 the inner one, so par holds beta, the inner scale, the outer
// scale and then any extras. Each level has q = 1 and no columns, which makes the anchor array K1
// rows by 2 columns.
VELMORAN_EXPORT void
agq_nested_eval(const char *const *family, const double *par, const int *p, const double *X,
                const int *y, const double *ydouble, const int *trials, const double *offset,
                const int *N, const int *inner_size, const int *K2, const int *inner_count,
                const int *K1, const double *outer_nodes, const double *outer_weights,
                const int *M1, const double *inner_nodes, const double *inner_weights,
                const int *M2, const double *anchor_in, const int *adapt, const double *control,
                double *anchor, double *loglik, double *grad, double *top_loglik, double *top_score,
                double *top_re, double *inner_re, double *info) {
  using velmoran::agq::require_array;
  // Only the pointers dereferenced in this function are tested here; the others are left to
  // checked_nested_call, which knows which of them the family needs.
  require_array("family", family);
  require_array("p", p);
  require_array("N", N);
  require_array("K1", K1);
  require_array("K2", K2);
  require_array("M1", M1);
  require_array("M2", M2);
  require_array("adapt", adapt);
  // These small arrays live on the stack and are referred to by args, which is used up before the
  // function returns.
  const int q[2] = {1, 1}, K[2] = {*K1, *K2}, M[2] = {*M1, *M2};
  const double *Z[2] = {nullptr, nullptr};
  const int *counts[1] = {inner_count};
  const double *nodes[2] = {outer_nodes, inner_nodes}, *weights[2] = {outer_weights, inner_weights};
  const double *held[1] = {anchor_in};
  double *written[1] = {anchor};
  // A missing anchor_in is passed as a null list, not as a list holding a null, so that the test
  // for held anchors sees it.
  const velmoran::agq::NestedArgs args{family[0],
                                       par,
                                       *p,
                                       X,
                                       y,
                                       ydouble,
                                       trials,
                                       offset,
                                       *N,
                                       2,
                                       q,
                                       Z,
                                       K,
                                       counts,
                                       inner_size,
                                       nodes,
                                       weights,
                                       M,
                                       anchor_in != nullptr ? held : nullptr,
                                       written,
                                       *adapt,
                                       control};
  velmoran::agq::NestedOutputs out{loglik, grad, top_loglik, top_score, {}, info};
  out.re[0] = top_re;
  out.re[1] = inner_re;
  // The effects of both levels are requested together, so one null pointer alone is an error.
  if ((top_re == nullptr) != (inner_re == nullptr))
    Rf_error("velmoran: top_re and inner_re are both given or both null");
  velmoran::agq::run_nested_call(velmoran::agq::checked_nested_call(args, out));
}
