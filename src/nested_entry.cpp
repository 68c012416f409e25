// The nested engine's checks and family dispatch, and the exported entry
// point agq_nested_eval.
#include "agq/nested_entry.h"
#include "agq/entry.h"
#include "families/registry.h"

#include <climits>
#include <type_traits>

namespace velmoran {
namespace agq {
namespace {

template <class Family, class Prior>
void run_family(const Family &family, const Prior &prior, const NestedCall &c) {
  double *eta_fixed = scratch(c.N > 0 ? c.N : 1), *eta_node = scratch(c.N > 0 ? c.N : 1);
  double *mean_node = Family::kUsesMean ? scratch(c.N > 0 ? c.N : 1) : nullptr;
  const FixedPart fixed{c.par, c.offset, eta_fixed, nullptr};
  fixed.form(Design{c.X, c.p, c.N}, 0, c.N);
  const Layout in = c.layout.inner();
  const Problem<Family, Intercept, Prior> inner{family,
                                                Intercept{c.par + c.p},
                                                prior,
                                                Design{c.X1, c.p + 1, c.N},
                                                eta_node,
                                                mean_node,
                                                FixedPart{},
                                                in.npar,
                                                in.effect_at,
                                                in.extra_at,
                                                c.inner,
                                                c.control,
                                                nullptr,
                                                nullptr,
                                                0};
  const NestedShared<Family, Prior> S{inner,     c.layout,    eta_fixed,     eta_node,
                                      mean_node, c.row_start, c.first_inner, c.par[c.p + 1],
                                      c.outer,   c.control};
  integrate_nested(S, c.K1, c.K2, c.adapt, true, c.out);
}

// The two-part model (a prior of its own) and the families with side values
// (a second design) are refused by the checks.
template <class Type> void dispatch(const NestedCall &c) {
  Type::with(c.data, [&](const auto &family, const auto &prior) {
    using Family = std::decay_t<decltype(family)>;
    if constexpr (std::is_same_v<std::decay_t<decltype(prior)>, StandardNormal> &&
                  side_count<Family> == 0)
      run_family(family, prior, c);
  });
}

Rule checked_rule(const double *nodes, const double *weights, int M, const char *name) {
  require_array(name, nodes);
  require_array(name, weights);
  if (M < 1 || M > 1000)
    Rf_error("velmoran: %s has %d nodes but needs 1 to 1000", name, M);
  const Index n = static_cast<Index>(M);
  if (!all_finite(nodes, n) || !all_finite(weights, n))
    Rf_error("velmoran: %s has a node or weight that is not finite", name);
  return rule_points(nodes, weights, M, 1, false);
}

} // namespace

int nested_parameters(const char *family, int p) {
  const int f = family_index(family);
  return f < 0 ? -1 : p + 2 + kFamilies[f].n_extras;
}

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
  require_nonnegative("p", a.p);
  require_nonnegative("N", a.N);
  require_nonnegative("K1", a.K1);
  require_nonnegative("K2", a.K2);
  if (a.K2 > 0)
    require_array("inner_size", a.inner_size);
  if (a.K1 > 0)
    require_array("inner_count", a.inner_count);
  require_clusters(a.inner_size, a.K2, a.N);
  long long groups = 0;
  for (int i = 0; i < a.K1; ++i) {
    if (a.inner_count[i] < 0)
      Rf_error("velmoran: inner_count[%d] is %d but must not be negative", i, a.inner_count[i]);
    groups += a.inner_count[i];
  }
  if (groups != a.K2)
    Rf_error("velmoran: inner_count adds up to %lld but K2 is %d", groups, a.K2);
  require_array("par", a.par);
  const Index npar = static_cast<Index>(a.p) + 2 + static_cast<Index>(info.n_extras);
  if (!all_finite(a.par, npar))
    Rf_error("velmoran: par has a value that is not finite");
  const Index N = static_cast<Index>(a.N), p = static_cast<Index>(a.p);
  if (a.N > 0) {
    if (a.p > 0)
      require_array("X", a.X);
    if (info.double_response)
      require_array("ydouble", a.ydouble);
    else
      require_array("y", a.y);
    if (info.trials)
      require_array("trials", a.trials);
  }
  if (a.adapt != 0 && a.adapt != 1)
    Rf_error("velmoran: adapt is %d but must be 0 (held anchors) or 1 (chosen afresh)", a.adapt);
  if (a.anchor_in != nullptr) {
    const Index K1 = static_cast<Index>(a.K1);
    for (Index i = 0; i < K1; ++i)
      if (!std::isfinite(a.anchor_in[i]) || !(a.anchor_in[i + K1] > 0.0) ||
          !std::isfinite(a.anchor_in[i + K1]))
        Rf_error("velmoran: anchor row %lld is (%g, %g) but needs a finite mode and a positive "
                 "finite scale",
                 static_cast<long long>(i + 1), a.anchor_in[i], a.anchor_in[i + K1]);
  } else if (a.adapt == 0) {
    Rf_error("velmoran: anchor is NULL but held anchors (adapt = 0) need one per top group");
  }
  require_array("anchor (output)", out.anchor);
  const Control control = checked_control(a.control);
  const Rule outer = checked_rule(a.outer_nodes, a.outer_weights, a.M1, "the outer rule");
  const Rule inner = checked_rule(a.inner_nodes, a.inner_weights, a.M2, "the inner rule");

  // The inner design: X and a column of ones, whose score is the inner
  // groups' derivative in the outer effect.
  double *X1 = scratch(N * (p + 1) > 0 ? N * (p + 1) : 1);
  for (Index k = 0; k < N * p; ++k)
    X1[k] = a.X[k];
  for (Index t = 0; t < N; ++t)
    X1[N * p + t] = 1.0;
  int *first = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(a.K1) + 1, sizeof(int)));
  first[0] = 0;
  for (int i = 0; i < a.K1; ++i)
    first[i + 1] = first[i] + a.inner_count[i];
  const FamilyData data{N,
                        a.p,
                        a.y,
                        a.ydouble,
                        info.trials ? a.trials : nullptr,
                        a.par,
                        p + 2,
                        Design{nullptr, 0, N},
                        nullptr};
  return {f,
          a.p,
          N,
          a.par,
          a.X,
          X1,
          info.offset ? a.offset : nullptr,
          a.K1,
          a.K2,
          cluster_starts(a.inner_size, a.K2),
          first,
          outer,
          inner,
          control,
          a.adapt == 1,
          out,
          NestedLayout{a.p, npar, info.n_extras > 0},
          data};
}

void run_nested_call(const NestedCall &c) {
  int index = 0;
#define VELMORAN_FAMILY_CASE(name, Type, response, trials, offset, amounts, extras, max_dims)      \
  if (c.family == index++) {                                                                       \
    dispatch<Type>(c);                                                                             \
    return;                                                                                        \
  }
  VELMORAN_FAMILIES(VELMORAN_FAMILY_CASE)
#undef VELMORAN_FAMILY_CASE
}

} // namespace agq
} // namespace velmoran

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
  require_array("family", family);
  require_array("p", p);
  require_array("N", N);
  require_array("K1", K1);
  require_array("K2", K2);
  require_array("M1", M1);
  require_array("M2", M2);
  require_array("adapt", adapt);
  const velmoran::agq::NestedArgs args{
      family[0],   par,           *p,  X,           y,      ydouble,     trials,        offset,
      *N,          inner_size,    *K2, inner_count, *K1,    outer_nodes, outer_weights, *M1,
      inner_nodes, inner_weights, *M2, anchor_in,   *adapt, control};
  const velmoran::agq::NestedOutputs out{loglik, grad,   top_loglik, top_score, anchor_in,
                                         anchor, top_re, inner_re,   info};
  velmoran::agq::run_nested_call(velmoran::agq::checked_nested_call(args, out));
}
