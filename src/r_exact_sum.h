// The .Call interface to the exact sums (exact_sum.h): the partial sums a
// worker process sends, their merge on the master, and the one rounding.
#ifndef VELMORAN_R_EXACT_SUM_H
#define VELMORAN_R_EXACT_SUM_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace velmoran {

// list of double vectors and matrices -> raw vector of one serialised sum
// per column of each, in order.
SEXP exact_partial(SEXP values);
// list of such raw vectors, all of one length -> their element-wise merge.
SEXP exact_combine(SEXP parts);
// raw vector of serialised sums -> each rounded to the nearest double.
SEXP exact_round(SEXP part);

// The columns of the K x 1 values `first` and the K x ncol matrix `rest`
// (column-major) as exact sums: each rounded into totals[0 .. ncol] and
// serialised into bytes (ExactSum::kBytes each, in that order).
void exact_columns(const double *first, const double *rest, R_xlen_t K, R_xlen_t ncol,
                   double *totals, Rbyte *bytes);
// Bytes of one serialised sum.
R_xlen_t exact_bytes();

} // namespace velmoran

#endif
