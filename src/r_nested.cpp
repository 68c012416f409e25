// .Call entry of the two-level nested engine (agq/nested.h): the family by
// name from the registry, the data checked here on the calling thread, the
// integration under the interrupt guard.
#include "r_nested.h"
#include "agq/entry.h"
#include "agq/nested.h"
#include "families/registry.h"
#include "r_guard.h"

#include <type_traits>

namespace velmoran {
namespace {

void need_type(SEXP x, SEXPTYPE type, const char *name) {
  if (TYPEOF(x) != static_cast<int>(type))
    Rf_error("velmoran: %s is of type %s but must be of type %s", name, Rf_type2char(TYPEOF(x)),
             Rf_type2char(type));
}

void need_length(SEXP x, R_xlen_t n, const char *name) {
  if (XLENGTH(x) != n)
    Rf_error("velmoran: %s has length %lld but must have length %lld", name,
             static_cast<long long>(XLENGTH(x)), static_cast<long long>(n));
}

bool flag(SEXP x, const char *name) {
  need_type(x, LGLSXP, name);
  need_length(x, 1, name);
  if (LOGICAL(x)[0] == NA_LOGICAL)
    Rf_error("velmoran: %s is NA but must be TRUE or FALSE", name);
  return LOGICAL(x)[0] != 0;
}

// Whole counts not below 0 that add up to `total` (an R length).
const int *counts(SEXP x, const char *name, R_xlen_t total, const char *what) {
  need_type(x, INTSXP, name);
  const int *v = INTEGER(x);
  R_xlen_t sum = 0;
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
    if (v[i] == NA_INTEGER || v[i] < 0)
      Rf_error("velmoran: %s[%lld] is %d but must be a whole number not below 0", name,
               static_cast<long long>(i + 1), v[i]);
    sum = sum + v[i];
  }
  if (sum != total)
    Rf_error("velmoran: %s adds up to %lld but must add up to %s = %lld", name,
             static_cast<long long>(sum), what, static_cast<long long>(total));
  return v;
}

agq::Rule rule_of(SEXP rule, const char *name) {
  if (TYPEOF(rule) != VECSXP || XLENGTH(rule) != 2)
    Rf_error("velmoran: %s must be a list of nodes and weights", name);
  SEXP x = VECTOR_ELT(rule, 0), w = VECTOR_ELT(rule, 1);
  need_type(x, REALSXP, name);
  need_type(w, REALSXP, name);
  if (XLENGTH(x) < 1 || XLENGTH(x) != XLENGTH(w) || XLENGTH(x) > 1000)
    Rf_error("velmoran: %s has %lld nodes and %lld weights but needs 1 to 1000 of each", name,
             static_cast<long long>(XLENGTH(x)), static_cast<long long>(XLENGTH(w)));
  if (!all_finite(REAL(x), static_cast<Index>(XLENGTH(x))) ||
      !all_finite(REAL(w), static_cast<Index>(XLENGTH(w))))
    Rf_error("velmoran: %s has a node or weight that is not finite", name);
  return agq::rule_points(REAL(x), REAL(w), static_cast<int>(XLENGTH(x)), 1, false);
}

struct NestedCall {
  int p;
  Index N;
  const double *par, *X, *X1, *offset;
  int K1, K2;
  const Index *row_start;
  const int *first_inner;
  agq::Rule outer, inner;
  agq::Control control;
  bool adapt;
  agq::NestedOutputs out;
  agq::NestedLayout layout;
};

template <class Family, class Prior>
void run_nested(const Family &family, const Prior &prior, const NestedCall &c) {
  double *eta_fixed = scratch(c.N > 0 ? c.N : 1), *eta_node = scratch(c.N > 0 ? c.N : 1);
  double *mean_node = Family::kUsesMean ? scratch(c.N > 0 ? c.N : 1) : nullptr;
  const agq::FixedPart fixed{c.par, c.offset, eta_fixed, nullptr};
  fixed.form(Design{c.X, c.p, c.N}, 0, c.N);
  const agq::Layout in = c.layout.inner();
  const agq::Problem<Family, agq::Intercept, Prior> inner{family,
                                                          agq::Intercept{c.par + c.p},
                                                          prior,
                                                          Design{c.X1, c.p + 1, c.N},
                                                          eta_node,
                                                          mean_node,
                                                          agq::FixedPart{},
                                                          in.npar,
                                                          in.effect_at,
                                                          in.extra_at,
                                                          c.inner,
                                                          c.control,
                                                          nullptr,
                                                          nullptr};
  const agq::NestedShared<Family, Prior> S{inner,     c.layout,    eta_fixed,     eta_node,
                                           mean_node, c.row_start, c.first_inner, c.par[c.p + 1],
                                           c.outer,   c.control};
  agq::integrate_nested(S, c.K1, c.K2, c.adapt, true, c.out);
}

} // namespace
} // namespace velmoran

namespace velmoran {
namespace agq {
namespace {

template <class Type> void dispatch(const NestedCall &c, const FamilyData &data) {
  Type::with(data, [&](const auto &family, const auto &prior) {
    if constexpr (std::is_same_v<std::decay_t<decltype(prior)>, StandardNormal>)
      run_nested(family, prior, c);
  });
}

void evaluate(int f, const NestedCall &c, const FamilyData &data) {
  int index = 0;
#define VELMORAN_FAMILY_CASE(name, Type, response, trials, offset, amounts, extras, max_dims)      \
  if (f == index++) {                                                                              \
    dispatch<Type>(c, data);                                                                       \
    return;                                                                                        \
  }
  VELMORAN_FAMILIES(VELMORAN_FAMILY_CASE)
#undef VELMORAN_FAMILY_CASE
}

} // namespace
} // namespace agq

SEXP nested_eval(SEXP family, SEXP par, SEXP X, SEXP y, SEXP trials, SEXP offset, SEXP inner_size,
                 SEXP inner_count, SEXP outer_rule, SEXP inner_rule, SEXP anchor, SEXP adapt,
                 SEXP re, SEXP control) {
  need_type(family, STRSXP, "family");
  need_length(family, 1, "family");
  const int f = agq::family_index(CHAR(STRING_ELT(family, 0)));
  if (f < 0)
    Rf_error("velmoran: family is \"%s\", which is not a family of the adaptive rule",
             CHAR(STRING_ELT(family, 0)));
  const agq::FamilyInfo &info = agq::kFamilies[f];
  if (info.amounts)
    Rf_error("velmoran: the %s family has a second part of its own and no nested model", info.name);
  need_type(X, REALSXP, "X");
  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("velmoran: X must be a matrix");
  const R_xlen_t N = INTEGER(dim)[0];
  const int p = INTEGER(dim)[1];
  const int *isize = counts(inner_size, "inner_size", N, "the rows of X");
  const R_xlen_t K2 = XLENGTH(inner_size);
  const int *icount = counts(inner_count, "inner_count", K2, "the inner groups");
  const R_xlen_t K1 = XLENGTH(inner_count);
  if (K2 > INT_MAX - 1)
    Rf_error("velmoran: %lld inner groups are more than %d", static_cast<long long>(K2),
             INT_MAX - 1);
  need_type(par, REALSXP, "par");
  need_length(par, static_cast<R_xlen_t>(p) + 2 + info.n_extras, "par");
  if (!all_finite(REAL(par), static_cast<Index>(XLENGTH(par))))
    Rf_error("velmoran: par has a value that is not finite");
  if (info.double_response) {
    need_type(y, REALSXP, "y");
  } else {
    need_type(y, INTSXP, "y");
  }
  need_length(y, N, "y");
  if (info.trials) {
    need_type(trials, INTSXP, "trials");
    need_length(trials, N, "trials");
  } else if (trials != R_NilValue) {
    Rf_error("velmoran: trials is given but the %s family does not use it", info.name);
  }
  const double *off = nullptr;
  if (offset != R_NilValue) {
    if (!info.offset)
      Rf_error("velmoran: offset is given but the %s family does not take one", info.name);
    need_type(offset, REALSXP, "offset");
    need_length(offset, N, "offset");
    off = REAL(offset);
  }
  const bool adapting = flag(adapt, "adapt"), want_re = flag(re, "re");
  const double *anchor_in = nullptr;
  if (anchor != R_NilValue) {
    need_type(anchor, REALSXP, "anchor");
    need_length(anchor, 2 * K1, "anchor");
    anchor_in = REAL(anchor);
    for (R_xlen_t a = 0; a < K1; ++a)
      if (!std::isfinite(anchor_in[a]) || !(anchor_in[a + K1] > 0.0) ||
          !std::isfinite(anchor_in[a + K1]))
        Rf_error("velmoran: anchor row %lld is (%g, %g) but needs a finite mode and a positive "
                 "finite scale",
                 static_cast<long long>(a + 1), anchor_in[a], anchor_in[a + K1]);
  } else if (!adapting) {
    Rf_error("velmoran: anchor is NULL but held anchors (adapt = FALSE) need one per top group");
  }
  agq::Control ctl{agq::kDefaultTolerance, agq::kDefaultIterations};
  if (control != R_NilValue) {
    need_type(control, REALSXP, "control");
    need_length(control, 2, "control");
    ctl = agq::checked_control(REAL(control));
  }
  const agq::Rule outer = rule_of(outer_rule, "outer"), inner = rule_of(inner_rule, "inner");

  // The inner design: X and a column of ones, whose score is the inner
  // groups' derivative in the outer effect.
  const Index Nx = static_cast<Index>(N), px = static_cast<Index>(p);
  double *X1 = scratch(Nx * (px + 1) > 0 ? Nx * (px + 1) : 1);
  for (Index k = 0; k < Nx * px; ++k)
    X1[k] = REAL(X)[k];
  for (Index t = 0; t < Nx; ++t)
    X1[Nx * px + t] = 1.0;
  int *first = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(K1) + 1, sizeof(int)));
  first[0] = 0;
  for (R_xlen_t a = 0; a < K1; ++a)
    first[a + 1] = first[a] + icount[a];

  const Index npar = px + 2 + static_cast<Index>(info.n_extras);
  SEXP loglik = PROTECT(Rf_allocVector(REALSXP, 1));
  SEXP grad = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(npar)));
  SEXP tl = PROTECT(Rf_allocVector(REALSXP, K1));
  SEXP ts = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(K1), static_cast<int>(npar)));
  SEXP an = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(K1), 2));
  SEXP top_re = PROTECT(want_re ? Rf_allocMatrix(REALSXP, static_cast<int>(K1), 2) : R_NilValue);
  SEXP inner_re = PROTECT(want_re ? Rf_allocMatrix(REALSXP, static_cast<int>(K2), 2) : R_NilValue);
  double info_out[2] = {0.0, 0.0};
  const agq::NestedOutputs out{REAL(loglik),
                               REAL(grad),
                               REAL(tl),
                               REAL(ts),
                               anchor_in,
                               REAL(an),
                               want_re ? REAL(top_re) : nullptr,
                               want_re ? REAL(inner_re) : nullptr,
                               info_out};
  const NestedCall c{p,
                     Nx,
                     REAL(par),
                     REAL(X),
                     X1,
                     off,
                     static_cast<int>(K1),
                     static_cast<int>(K2),
                     cluster_starts(isize, static_cast<int>(K2)),
                     first,
                     outer,
                     inner,
                     ctl,
                     adapting,
                     out,
                     agq::NestedLayout{p, npar, info.n_extras > 0}};
  const agq::FamilyData data{Nx,
                             p,
                             info.double_response ? nullptr : INTEGER(y),
                             info.double_response ? REAL(y) : nullptr,
                             info.trials ? INTEGER(trials) : nullptr,
                             REAL(par),
                             px + 2,
                             Design{nullptr, 0, Nx}};
  const double per_top = K1 > 0 ? static_cast<double>(N) / static_cast<double>(K1) *
                                      static_cast<double>(outer.M) *
                                      (static_cast<double>(inner.M) + 6.0)
                                : 0.0;
  if (run_interruptible(per_top, [&] { agq::evaluate(f, c, data); }))
    raise_interrupt();

  const char *names[] = {"loglik", "gradient", "top_loglik", "top_score", "anchor",
                         "top_re", "inner_re", "newton",     "fallback",  ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(res, 0, loglik);
  SET_VECTOR_ELT(res, 1, grad);
  SET_VECTOR_ELT(res, 2, tl);
  SET_VECTOR_ELT(res, 3, ts);
  SET_VECTOR_ELT(res, 4, an);
  SET_VECTOR_ELT(res, 5, top_re);
  SET_VECTOR_ELT(res, 6, inner_re);
  SET_VECTOR_ELT(res, 7, Rf_ScalarReal(info_out[0]));
  SET_VECTOR_ELT(res, 8, Rf_ScalarReal(info_out[1]));
  UNPROTECT(8);
  return res;
}

} // namespace velmoran
