// Checks of the R objects the .Call entry points take: each raises an R
// error naming the argument and the value it has, and returns only when the
// argument is as the library needs it.  They run before any C++ object with
// a destructor exists on the caller's stack (Rf_error unwinds with longjmp).
#ifndef VELMORAN_R_CHECKS_H
#define VELMORAN_R_CHECKS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace velmoran {

inline const char *type_name(SEXP x) {
  return Rf_type2char(TYPEOF(x));
}

inline long long as_ll(R_xlen_t n) {
  return static_cast<long long>(n);
}

inline void require_type(SEXP x, SEXPTYPE type, const char *name) {
  if (TYPEOF(x) != static_cast<int>(type))
    Rf_error("velmoran: %s is of type %s but must be of type %s", name, type_name(x),
             Rf_type2char(type));
}

inline void require_length(SEXP x, R_xlen_t n, const char *name, const char *what) {
  if (XLENGTH(x) != n)
    Rf_error("velmoran: %s has length %lld but must have length %s = %lld", name, as_ll(XLENGTH(x)),
             what, as_ll(n));
}

inline int scalar_int(SEXP x, const char *name, int min) {
  require_type(x, INTSXP, name);
  if (XLENGTH(x) != 1)
    Rf_error("velmoran: %s has length %lld but must be a single integer", name, as_ll(XLENGTH(x)));
  const int v = INTEGER(x)[0];
  if (v == NA_INTEGER)
    Rf_error("velmoran: %s is NA but must be a whole number", name);
  if (v < min)
    Rf_error("velmoran: %s is %d but must be at least %d", name, v, min);
  return v;
}

inline bool scalar_flag(SEXP x, const char *name) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    Rf_error("velmoran: %s must be TRUE or FALSE", name);
  return LOGICAL(x)[0] != 0;
}

// An argument the model does not take must not be given: it would be ignored.
inline void require_absent(SEXP x, const char *name, const char *model) {
  if (x != R_NilValue)
    Rf_error("velmoran: %s is given but the %s model does not use it", name, model);
}

// Integer data: no NA, no negative values, and at most `cap[t]` when a cap
// is given (successes out of trials).  Reports 1-based element numbers.
inline void require_counts(SEXP x, const char *name, const int *cap, const char *cap_name) {
  const int *v = INTEGER(x);
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t t = 0; t < n; ++t) {
    if (v[t] == NA_INTEGER)
      Rf_error("velmoran: %s[%lld] is NA", name, as_ll(t + 1));
    if (v[t] < 0)
      Rf_error("velmoran: %s[%lld] is %d but must not be negative", name, as_ll(t + 1), v[t]);
    if (cap && v[t] > cap[t])
      Rf_error("velmoran: %s[%lld] is %d but %s[%lld] is %d", name, as_ll(t + 1), v[t], cap_name,
               as_ll(t + 1), cap[t]);
  }
}

inline void require_indicator(SEXP x, const char *name) {
  const int *v = INTEGER(x);
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t t = 0; t < n; ++t)
    if (v[t] != 0 && v[t] != 1) {
      if (v[t] == NA_INTEGER)
        Rf_error("velmoran: %s[%lld] is NA but must be 0 or 1", name, as_ll(t + 1));
      Rf_error("velmoran: %s[%lld] is %d but must be 0 or 1", name, as_ll(t + 1), v[t]);
    }
}

// Optional double vector of length n (NULL allowed).
inline const double *optional_doubles(SEXP x, const char *name, R_xlen_t n, const char *what) {
  if (x == R_NilValue)
    return nullptr;
  require_type(x, REALSXP, name);
  require_length(x, n, name, what);
  return REAL(x);
}

} // namespace velmoran

#endif
