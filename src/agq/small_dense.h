// Dense algebra on the few effects of one level or one branch of a nested
// model (n at most kMaxStacked, known at run time), full column-major
// storage.  The sizes are tiny, so clarity wins over blocking.
#ifndef VELMORAN_AGQ_SMALL_DENSE_H
#define VELMORAN_AGQ_SMALL_DENSE_H

#include <cmath>

namespace velmoran {
namespace agq {

// Effects of one branch of levels, stacked from the top.
constexpr int kMaxStacked = 8;

// Position of (a, c), a >= c, in a packed lower triangle of order n.
inline int packed_at(int n, int a, int c) {
  return c * n - c * (c - 1) / 2 + (a - c);
}

// y = T x for the packed lower triangle T of order n.
inline void lower_times(int n, const double *T, const double *x, double *y) {
  for (int a = 0; a < n; ++a) {
    double v = 0.0;
    for (int c = 0; c <= a; ++c)
      v = v + T[packed_at(n, a, c)] * x[c];
    y[a] = v;
  }
}

// In place, the lower Cholesky factor of the symmetric A (n x n, the lower
// triangle read); false unless A is positive definite and finite.
inline bool dense_cholesky(int n, double *A) {
  for (int c = 0; c < n; ++c) {
    double d = A[c + n * c];
    for (int k = 0; k < c; ++k)
      d = d - A[c + n * k] * A[c + n * k];
    if (!(d > 0.0) || !std::isfinite(d))
      return false;
    const double root = std::sqrt(d);
    A[c + n * c] = root;
    for (int a = c + 1; a < n; ++a) {
      double v = A[a + n * c];
      for (int k = 0; k < c; ++k)
        v = v - A[a + n * k] * A[c + n * k];
      A[a + n * c] = v / root;
    }
    for (int a = 0; a < c; ++a)
      A[a + n * c] = 0.0;
  }
  return true;
}

// x <- (C C^T)^-1 x for the lower factor C of dense_cholesky().
inline void cholesky_solve(int n, const double *C, double *x) {
  for (int a = 0; a < n; ++a) {
    double v = x[a];
    for (int k = 0; k < a; ++k)
      v = v - C[a + n * k] * x[k];
    x[a] = v / C[a + n * a];
  }
  for (int a = n; a-- > 0;) {
    double v = x[a];
    for (int k = a + 1; k < n; ++k)
      v = v - C[k + n * a] * x[k];
    x[a] = v / C[a + n * a];
  }
}

} // namespace agq
} // namespace velmoran

#endif
