#include "r_problem.h"

#include "r_checks.h"

namespace velmoran {

// Sums in the library's order: each from 0.0 (or from init, a running total
// of the clusters before these), element by element, in index order.
// Per-cluster results gathered from several processes then add up to the
// bits of the library's own totals (R's sum() and colSums() accumulate in
// long double and round differently); a total passed from process to
// process continues exactly where the previous one stopped.
SEXP ordered_sum(SEXP x, SEXP init) {
  if (TYPEOF(x) != REALSXP)
    Rf_error("velmoran: x is of type %s but must be of type double", type_name(x));
  const double *v = REAL(x);
  const R_xlen_t nsums = Rf_isMatrix(x) ? Rf_ncols(x) : 1;
  if (init != R_NilValue && (TYPEOF(init) != REALSXP || XLENGTH(init) != nsums))
    Rf_error("velmoran: init must be NULL or %lld doubles, one per sum",
             static_cast<long long>(nsums));
  const double *start = init == R_NilValue ? nullptr : REAL(init);
  if (!Rf_isMatrix(x)) {
    double s = start ? start[0] : 0.0;
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i)
      s += v[i];
    return Rf_ScalarReal(s);
  }
  const R_xlen_t nr = Rf_nrows(x);
  const int nc = Rf_ncols(x);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, nc));
  for (int j = 0; j < nc; ++j) {
    const double *col = v + nr * j;
    double s = start ? start[j] : 0.0;
    for (R_xlen_t i = 0; i < nr; ++i)
      s += col[i];
    REAL(out)[j] = s;
  }
  UNPROTECT(1);
  return out;
}

} // namespace velmoran
