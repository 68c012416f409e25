// The named lists the .Call entry points return.
#ifndef VELMORAN_R_RESULT_H
#define VELMORAN_R_RESULT_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace velmoran {

// list(names[0] = values[0], ..), n entries; the values protected by the
// caller, the list unprotected on return (allocate nothing before using it).
inline SEXP named_list(const char *const *names, const SEXP *values, int n) {
  SEXP res = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    SET_VECTOR_ELT(res, i, values[i]);
    SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(res, R_NamesSymbol, nm);
  UNPROTECT(2);
  return res;
}

} // namespace velmoran

#endif
