// Exact sums for R: the partial sums a worker process sends, their merge on
// the master, and the one rounding.  A partial is a raw vector of
// ExactSum::kBytes bytes per sum, so what a worker sends has the same
// length whatever the number of groups it holds.
#include "r_exact_sum.h"
#include "exact_sum.h"

#include <cstddef>

namespace velmoran {
namespace {

constexpr std::size_t kBytes = ExactSum::kBytes;

// Columns of a double vector (one) or matrix.
R_xlen_t columns_of(SEXP x, R_xlen_t item) {
  if (TYPEOF(x) != REALSXP)
    Rf_error("velmoran: values[[%lld]] is of type %s but must be of type double",
             static_cast<long long>(item + 1), Rf_type2char(TYPEOF(x)));
  return Rf_isMatrix(x) ? Rf_ncols(x) : 1;
}

// Number of sums in a partial, or an error naming it.
R_xlen_t sums_in(SEXP part, R_xlen_t item) {
  if (TYPEOF(part) != RAWSXP || XLENGTH(part) % static_cast<R_xlen_t>(kBytes) != 0)
    Rf_error("velmoran: partial sums [[%lld]] are not a raw vector of whole sums of %d bytes",
             static_cast<long long>(item + 1), static_cast<int>(kBytes));
  return XLENGTH(part) / static_cast<R_xlen_t>(kBytes);
}

void read_into(ExactSum *s, const Rbyte *bytes, R_xlen_t item, R_xlen_t j) {
  ExactSum t;
  if (!t.deserialise(bytes))
    Rf_error("velmoran: partial sums [[%lld]], sum %lld, are not the bytes of a sum",
             static_cast<long long>(item + 1), static_cast<long long>(j + 1));
  s->merge(t);
}

} // namespace

// One exact sum per column of each element of `values` (double vectors and
// matrices), in that order, serialised.
SEXP exact_partial(SEXP values) {
  if (TYPEOF(values) != VECSXP)
    Rf_error("velmoran: values must be a list of double vectors and matrices");
  const R_xlen_t n = XLENGTH(values);
  R_xlen_t sums = 0;
  for (R_xlen_t i = 0; i < n; ++i)
    sums += columns_of(VECTOR_ELT(values, i), i);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, sums * static_cast<R_xlen_t>(kBytes)));
  Rbyte *at = RAW(out);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP x = VECTOR_ELT(values, i);
    const R_xlen_t nc = columns_of(x, i);
    const R_xlen_t nr = nc == 1 ? XLENGTH(x) : Rf_nrows(x);
    for (R_xlen_t j = 0; j < nc; ++j) {
      ExactSum s;
      s.add(REAL(x) + nr * j, static_cast<std::size_t>(nr));
      s.serialise(at);
      at += kBytes;
    }
  }
  UNPROTECT(1);
  return out;
}

// The sums of a list of partials of equal length, element by element: the
// sum of all the values behind them, in any order of the list.
SEXP exact_combine(SEXP parts) {
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) == 0)
    Rf_error("velmoran: partial sums must be a non-empty list of raw vectors");
  const R_xlen_t n = XLENGTH(parts);
  const R_xlen_t sums = sums_in(VECTOR_ELT(parts, 0), 0);
  for (R_xlen_t i = 1; i < n; ++i)
    if (sums_in(VECTOR_ELT(parts, i), i) != sums)
      Rf_error("velmoran: partial sums [[%lld]] hold %lld sums but [[1]] holds %lld",
               static_cast<long long>(i + 1),
               static_cast<long long>(sums_in(VECTOR_ELT(parts, i), i)),
               static_cast<long long>(sums));
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, sums * static_cast<R_xlen_t>(kBytes)));
  for (R_xlen_t j = 0; j < sums; ++j) {
    ExactSum s;
    for (R_xlen_t i = 0; i < n; ++i)
      read_into(&s, RAW(VECTOR_ELT(parts, i)) + j * static_cast<R_xlen_t>(kBytes), i, j);
    s.serialise(RAW(out) + j * static_cast<R_xlen_t>(kBytes));
  }
  UNPROTECT(1);
  return out;
}

// Each sum of a partial rounded to the nearest double.
SEXP exact_round(SEXP part) {
  const R_xlen_t sums = sums_in(part, 0);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, sums));
  for (R_xlen_t j = 0; j < sums; ++j) {
    ExactSum s;
    read_into(&s, RAW(part) + j * static_cast<R_xlen_t>(kBytes), 0, j);
    REAL(out)[j] = s.round();
  }
  UNPROTECT(1);
  return out;
}

void exact_columns(const double *first, const double *rest, R_xlen_t K, R_xlen_t ncol,
                   double *totals, Rbyte *bytes) {
  for (R_xlen_t j = 0; j <= ncol; ++j) {
    ExactSum s;
    s.add(j == 0 ? first : rest + K * (j - 1), static_cast<std::size_t>(K));
    totals[j] = s.round();
    s.serialise(bytes + j * static_cast<R_xlen_t>(kBytes));
  }
}

R_xlen_t exact_bytes() {
  return static_cast<R_xlen_t>(kBytes);
}

} // namespace velmoran
