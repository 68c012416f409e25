// The entries of the inverse of a sparse symmetric positive definite matrix
// that a Laplace gradient reads, from its Cholesky factor alone.
#ifndef VELMORAN_R_SPARSE_INVERSE_H
#define VELMORAN_R_SPARSE_INVERSE_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace velmoran {

// (Lp, Li, Lx, perm, Ap, Ai, Ax) -> double vector aligned with Ax. L (CSC,
// lower, n x n) is the Cholesky factor of P H P^T with P the permutation
// `perm` (0-based: row k of P H P^T is row perm[k] of H); A (CSC, n x N)
// has columns a_t. Entry e of the result, in column t at row i, is
// (H^{-1} a_t)_i computed from the entries of H^{-1} on the pattern of L,
// which hold every product a_t^T H^{-1} a_t needs when A A^T lies in the
// pattern of H.
SEXP sparse_inverse_products(SEXP Lp, SEXP Li, SEXP Lx, SEXP perm, SEXP Ap, SEXP Ai, SEXP Ax);

} // namespace velmoran

#endif
