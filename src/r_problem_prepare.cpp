// problem_prepare(): every argument of a model checked once, against the
// family's entry in the registry, and the problem built on the heap behind
// an external pointer.
//
// The data stay in the R vectors the caller passed.  The external pointer's
// protected slot keeps them alive, and they are marked not mutable, so that
// R duplicates any of them before a later assignment instead of changing the
// copy the problem reads.
//
// Every check raises its R error before any C++ object with a destructor
// exists on the stack (Rf_error unwinds with longjmp); the problem itself
// lives on the heap and is freed by the pointer's finalizer.
#include "r_problem.h"

#include "r_checks.h"
#include "r_guard.h"
#include "r_problem_state.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace velmoran {
namespace {

using agq::FamilyInfo;
using agq::kFamilies;

// Slots of the protected list: the vectors the problem points into.
enum Slot { kCsize, kX, kZ, kY, kTrials, kOffset, kX2, kYcont, kWeights, kOffset2, kSlots };

// Cluster sizes: an int vector of K >= 0 entries, none negative or NA, whose
// sum (the number of observations) fits in an int.
int cluster_total(SEXP csize) {
  require_type(csize, INTSXP, "csize");
  if (XLENGTH(csize) > INT_MAX)
    Rf_error("velmoran: csize has %lld entries, more clusters than an int counts",
             as_ll(XLENGTH(csize)));
  require_counts(csize, "csize", nullptr, nullptr);
  long long total = 0;
  const int *c = INTEGER(csize);
  for (R_xlen_t i = 0; i < XLENGTH(csize); ++i) {
    total += c[i];
    if (total > INT_MAX)
      Rf_error("velmoran: the cluster sizes add up to more than %d observations", INT_MAX);
  }
  return static_cast<int>(total);
}

void require_design(SEXP X, const char *name, int N, int p, const char *what) {
  require_type(X, REALSXP, name);
  require_length(X, static_cast<R_xlen_t>(N) * p, name, what);
}

// Prior weights: NULL, or N finite doubles none below 0.
const double *prior_weights_of(SEXP weights, R_xlen_t n) {
  const double *w = optional_doubles(weights, "weights", n, "N");
  if (w != nullptr)
    for (R_xlen_t t = 0; t < n; ++t)
      if (!(w[t] >= 0.0) || !std::isfinite(w[t]))
        Rf_error("velmoran: weights[%lld] is %g but must be finite and not negative", as_ll(t + 1),
                 w[t]);
  return w;
}

// The registry's index of the family named by `model`.
int family_of(SEXP model) {
  if (TYPEOF(model) != STRSXP || XLENGTH(model) != 1 || STRING_ELT(model, 0) == NA_STRING)
    Rf_error("velmoran: model must be a single string");
  const char *m = CHAR(STRING_ELT(model, 0));
  const int f = agq::family_index(m);
  if (f < 0) {
    char names[256] = "";
    for (int k = 0; k < agq::kFamilyCount; ++k) {
      if (k > 0)
        std::strncat(names, ", ", sizeof names - std::strlen(names) - 1);
      std::strncat(names, "\"", sizeof names - std::strlen(names) - 1);
      std::strncat(names, kFamilies[k].name, sizeof names - std::strlen(names) - 1);
      std::strncat(names, "\"", sizeof names - std::strlen(names) - 1);
    }
    Rf_error("velmoran: model is \"%s\" but must be one of %s", m, names);
  }
  return f;
}

void release_problem(void *address) {
  auto *pr = static_cast<PreparedProblem *>(address);
  std::free(pr->rows.eta);
  std::free(pr->rows.mean);
  delete[] pr->modes;
  delete pr;
}

// The heap copy of a checked problem, with its modes set to "start from 0";
// nullptr when memory runs out (reported by the caller, outside C++ scope).
PreparedProblem *new_problem(const PreparedProblem &checked) noexcept {
  auto *pr = new (std::nothrow) PreparedProblem(checked);
  if (!pr)
    return nullptr;
  const std::size_t n =
      static_cast<std::size_t>(checked.K) * static_cast<std::size_t>(checked.dims);
  pr->modes = new (std::nothrow) double[n > 0 ? n : 1];
  if (!pr->modes) {
    delete pr;
    return nullptr;
  }
  for (std::size_t i = 0; i < n; ++i)
    pr->modes[i] = std::numeric_limits<double>::quiet_NaN();
  pr->rows = {static_cast<Index>(checked.N), nullptr, nullptr, -1};
  return pr;
}

} // namespace

SEXP problem_prepare(SEXP model, SEXP dims, SEXP csize, SEXP X, SEXP p, SEXP Z, SEXP y, SEXP trials,
                     SEXP offset, SEXP X2, SEXP p2, SEXP ycont, SEXP weights, SEXP offset2) {
  PreparedProblem pr{};
  pr.family = family_of(model);
  const FamilyInfo &info = kFamilies[pr.family];
  const char *name = info.name;
  pr.name = name;
  pr.dims = scalar_int(dims, "dims", 1);
  if (pr.dims > info.max_dims)
    Rf_error("velmoran: dims is %d but the %s model integrates at most %d effect%s", pr.dims, name,
             info.max_dims, info.max_dims == 1 ? "" : "s");
  pr.N = cluster_total(csize);
  pr.K = static_cast<int>(XLENGTH(csize));
  const R_xlen_t N = pr.N;
  const bool amounts = info.amounts;

  pr.p = scalar_int(p, amounts ? "p1" : "p", 0);
  require_design(X, amounts ? "X1" : "X", pr.N, pr.p, amounts ? "N * p1" : "N * p");
  const char *yname = amounts ? "ybin" : "y";
  if (info.double_response) {
    if (TYPEOF(y) != REALSXP)
      Rf_error("velmoran: y is of type %s but the %s model takes double responses", type_name(y),
               name);
  } else if (TYPEOF(y) != INTSXP) {
    Rf_error("velmoran: %s is of type %s but the %s model takes integer responses", yname,
             type_name(y), name);
  }
  require_length(y, N, yname, "N");

  if (amounts) {
    require_absent(Z, "Z", name);
    require_absent(offset2, "offset2", name);
    if (p2 == R_NilValue || X2 == R_NilValue || ycont == R_NilValue)
      Rf_error("velmoran: the %s model needs X2, p2 and ycont", name);
    pr.p2 = scalar_int(p2, "p2", 0);
    require_design(X2, "X2", pr.N, pr.p2, "N * p2");
    require_type(ycont, REALSXP, "ycont");
    require_length(ycont, N, "ycont", "N");
    require_indicator(y, "ybin");
    pr.X2 = REAL(X2);
    pr.ydouble = REAL(ycont);
  } else {
    // A family with side values reads X2 as their design.
    if (info.sides > 0 && !info.side_design) {
      require_absent(X2, "X2", name);
      require_absent(offset2, "offset2", name);
      if (p2 == R_NilValue)
        Rf_error("velmoran: the %s model needs p2", name);
      pr.p2 = scalar_int(p2, "p2", 0);
    } else if (info.sides > 0) {
      if (p2 == R_NilValue || X2 == R_NilValue)
        Rf_error("velmoran: the %s model needs X2 and p2", name);
      pr.p2 = scalar_int(p2, "p2", 0);
      require_design(X2, "X2", pr.N, pr.p2, "N * p2");
      pr.X2 = REAL(X2);
      pr.side_offset = optional_doubles(offset2, "offset2", N, "N");
    } else {
      require_absent(X2, "X2", name);
      require_absent(p2, "p2", name);
      require_absent(offset2, "offset2", name);
    }
    require_absent(ycont, "ycont", name);
    if (pr.dims == 1) {
      pr.Z = optional_doubles(Z, "Z", N, "N");
    } else {
      if (Z == R_NilValue)
        Rf_error("velmoran: Z is NULL but %d effects need its N x %d matrix", pr.dims, pr.dims);
      pr.Z = optional_doubles(Z, "Z", static_cast<R_xlen_t>(pr.dims) * N, "dims * N");
    }
  }
  if (info.trials) {
    if (trials == R_NilValue)
      Rf_error("velmoran: trials is NULL but the %s model needs the trial counts", name);
    require_type(trials, INTSXP, "trials");
    require_length(trials, N, "trials", "N");
    require_counts(trials, "trials", nullptr, nullptr);
    pr.trials = INTEGER(trials);
  } else {
    require_absent(trials, "trials", name);
  }
  if (info.offset)
    pr.offset = optional_doubles(offset, "offset", N, "N");
  else
    require_absent(offset, "offset", name);
  // Prior weights scale each row's term; binomial weights are the trials.
  if (info.trials || amounts)
    require_absent(weights, "weights", name);
  else
    pr.prior_weights = prior_weights_of(weights, N);
  if (info.double_response)
    pr.ydouble = REAL(y);
  else if (!amounts)
    require_counts(y, "y", pr.trials, "trials");
  const long long npar =
      static_cast<long long>(pr.p) + pr.p2 + pr.dims * (pr.dims + 1) / 2 + info.n_extras;
  if (npar > INT_MAX)
    Rf_error("velmoran: %lld parameters are more than an int counts", npar);
  pr.npar = static_cast<int>(npar);
  // The two-part model's effects are the occurrence and the amount effect.
  pr.re_dims = amounts ? 2 : pr.dims;
  pr.csize = INTEGER(csize);
  pr.X = REAL(X);
  pr.y = info.double_response ? nullptr : INTEGER(y);

  SEXP keep = PROTECT(Rf_allocVector(VECSXP, kSlots));
  const SEXP kept[kSlots] = {csize, X, Z, y, trials, offset, X2, ycont, weights, offset2};
  for (int s = 0; s < kSlots; ++s) {
    if (kept[s] != R_NilValue)
      MARK_NOT_MUTABLE(kept[s]);
    SET_VECTOR_ELT(keep, s, kept[s]);
  }
  SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, Rf_install(kProblemTag), keep));
  // Unload guard (r_guard.h): the problem is freed by an R finalizer or at
  // dyn.unload(), never by a C finalizer that could outlive the library.
  release_with(ptr, release_problem);
  PreparedProblem *heap = new_problem(pr);
  if (!heap)
    Rf_error("velmoran: out of memory for the modes of %d clusters", pr.K);
  R_SetExternalPtrAddr(ptr, heap);
  UNPROTECT(2);
  return ptr;
}

} // namespace velmoran
