// The .Call view of one family's log-density terms at given linear
// predictors: what a fit over several grouping factors at once (the joint
// Laplace approximation, whose curvature is sparse rather than blocked by
// cluster) reads of the family, through the same contract the adaptive
// core uses, so that a family is still written once.
#include "agq/problem.h"
#include "families/registry.h"
#include "r_problem.h"

#include <cmath>
#include <cstring>

namespace velmoran {

namespace {

// Pointers into the five vectors of the result list, each N long. The list owns the memory, so the
// pointers are good only while that list is protected.
struct TermArrays {
  double *d, *r, *w, *w3, *x;
};

// A family with side values has terms of more than the one predictor.
template <class Family>
void fill_terms(const Family &fam, const double *eta, Index N, const TermArrays &out) {
  // The branch is chosen at compile time, so the single-predictor calls below are not instantiated
  // for a family with side values. Such a family still compiles here and fails only when it is
  // asked for.
  if constexpr (0 < agq::side_count<Family>) {
    Rf_error("velmoran: a family with side values has no terms of a single linear predictor");
  } else {
    for (Index t = 0; t < N; ++t) {
      // The exponential is skipped for a family that does not read the mean, which gets 0 instead.
      // A finite eta can still overflow here: above about 709.78 mu is infinite.
      const double mu = Family::kUsesMean ? std::exp(eta[t]) : 0.0;
      const agq::Term tm = fam.template term<true>(t, eta[t], mu);
      // A copy, because a deferred factor still has to come off the log density: with g = 1 + mu
      // and eta = 0, mu is 1, g is 2 and d drops by log 2, about 0.693.
      double d = tm.d;
      // The deferred factor divides the density (the logistic family's 1 + mu).
      if constexpr (agq::deferred_log<Family>)
        d -= std::log(tm.g);
      const agq::Slopes s = fam.slopes(t, eta[t], mu);
      out.d[t] = d;
      out.r[t] = tm.r;
      out.w[t] = tm.w;
      out.w3[t] = s.w3;
      out.x[t] = tm.x;
    }
  }
}

} // namespace

// Returns a named list of five double vectors as long as eta. The family is found by comparing the
// name with each registry row, and the matching row checks y, trials and extras before any of them
// is read as data.
SEXP family_terms(SEXP model, SEXP eta, SEXP y, SEXP trials, SEXP extras) {
  using namespace agq;
  if (TYPEOF(model) != STRSXP || XLENGTH(model) != 1)
    Rf_error("velmoran: model must be a family name");
  if (TYPEOF(eta) != REALSXP)
    Rf_error("velmoran: eta must be a double vector");
  if (TYPEOF(extras) != REALSXP)
    Rf_error("velmoran: extras must be a double vector");
  const Index N = static_cast<Index>(XLENGTH(eta));
  if (!all_finite(REAL(eta), N))
    Rf_error("velmoran: eta must be finite");
  const char *name = CHAR(STRING_ELT(model, 0));
  // The empty string ends the list for Rf_mkNamed. The order must match `slots` below, since
  // position k ties a name to its pointer.
  const char *fields[] = {"d", "r", "w", "w3", "x", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, fields));
  TermArrays a{};
  double **slots[] = {&a.d, &a.r, &a.w, &a.w3, &a.x};
  for (int k = 0; k < 5; ++k) {
    // The new vector is unprotected until it is stored in `out`, so nothing may allocate between
    // these two statements.
    SEXP v = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(N));
    SET_VECTOR_ELT(out, k, v);
    *slots[k] = REAL(v);
  }
  bool found = false;
// One such block is expanded per family. The type and length checks must precede INTEGER(y) and
// REAL(y). `par` points at the extras alone, hence extra_at = 0. Trials given to a family without
// them are ignored, not rejected.
#define VELMORAN_FAMILY_TERMS(fname, Type, response, has_trials, offset, amounts, extra_names,     \
                              max_dims)                                                            \
  if (!found && std::strcmp(name, #fname) == 0) {                                                  \
    found = true;                                                                                  \
    if (amounts)                                                                                   \
      Rf_error("velmoran: the %s model has no terms of a single linear predictor", name);          \
    if (XLENGTH(extras) != agq::count_names(extra_names))                                          \
      Rf_error("velmoran: the %s model takes %d extra parameters, not %d", name,                   \
               agq::count_names(extra_names), static_cast<int>(XLENGTH(extras)));                  \
    if (std::is_same_v<response, double> ? TYPEOF(y) != REALSXP : TYPEOF(y) != INTSXP)             \
      Rf_error("velmoran: y of the %s model must be of type %s", name, #response);                 \
    if (static_cast<Index>(XLENGTH(y)) != N)                                                       \
      Rf_error("velmoran: y has length %d but eta %d", static_cast<int>(XLENGTH(y)),               \
               static_cast<int>(N));                                                               \
    if (has_trials && (TYPEOF(trials) != INTSXP || static_cast<Index>(XLENGTH(trials)) != N))      \
      Rf_error("velmoran: trials of the %s model must be an integer vector as long as eta", name); \
    agq::FamilyData data{};                                                                        \
    data.N = N;                                                                                    \
    if constexpr (std::is_same_v<response, double>)                                                \
      data.ydouble = REAL(y);                                                                      \
    else                                                                                           \
      data.y = INTEGER(y);                                                                         \
    data.trials = has_trials ? INTEGER(trials) : nullptr;                                          \
    data.par = REAL(extras);                                                                       \
    data.extra_at = 0;                                                                             \
    if constexpr (!amounts)                                                                        \
      Type::with(data, [&](const auto &fam, const auto &) { fill_terms(fam, REAL(eta), N, a); });  \
  }
  VELMORAN_FAMILIES(VELMORAN_FAMILY_TERMS)
#undef VELMORAN_FAMILY_TERMS
  if (!found)
    Rf_error("velmoran: model \"%s\" is not a family of the registry", name);
  // The error exits above need no UNPROTECT, because R restores the protection stack when it
  // unwinds an error.
  UNPROTECT(1);
  return out;
}

} // namespace velmoran
