// Dense column-major helpers shared by the exported matrix routines and the
// two-effect and two-part models, so that both run the same arithmetic.
#ifndef VELMORAN_MATRIX_H
#define VELMORAN_MATRIX_H

#include <cmath>
#include <cstddef>

namespace velmoran {

// C = A B with every element summed from 0.0 in ascending k.  The caller has
// checked that ncA equals nrB.
inline void matrix_product(const double *A, const double *B, int nrA, int ncA, int ncB, double *C) {
  using I = std::size_t;
  if (nrA <= 0)
    return;
  const I nr = static_cast<I>(nrA);
  for (I i = 0; i < nr; ++i)
    for (int j = 0; j < ncB; ++j)
      C[i + nr * static_cast<I>(j)] = 0.0;
  for (I i = 0; i < nr; ++i)
    for (int j = 0; j < ncB; ++j)
      for (int k = 0; k < ncA; ++k)
        C[i + nr * static_cast<I>(j)] =
            C[i + nr * static_cast<I>(j)] +
            A[i + nr * static_cast<I>(k)] *
                B[static_cast<I>(k) + static_cast<I>(ncA) * static_cast<I>(j)];
}

// Order d of the packed lower-triangular factor with q entries: the largest d
// with d(d+1)/2 <= q.  8q + 1 is formed in 64 bits so that no q overflows.
inline int packed_order(int q) {
  const long long m = 8LL * q + 1;
  if (m <= 0)
    return 0;
  return static_cast<int>((std::sqrt(static_cast<double>(m)) - 1.0) * 0.5);
}

// Fills the lower triangle of the d x d factor R column by column from v.
inline void unpack_factor(const double *v, int d, double *R) {
  using I = std::size_t;
  I next = 0;
  for (int c = 0; c < d; ++c)
    for (int r = c; r < d; ++r)
      R[static_cast<I>(r) + static_cast<I>(d) * static_cast<I>(c)] = v[next++];
}

// b = R z for the 2 x 2 factor R (column-major) and a 2-vector z.
inline void factor_times(const double *R, const double *z, double *b) {
  matrix_product(R, z, 2, 2, 1, b);
}

} // namespace velmoran

#endif
