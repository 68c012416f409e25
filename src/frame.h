// Shared frame of every entry point: R's allocator and error reporting, the
// argument checks, and the fixed linear predictor.
//
// Entry points check their sizes first and raise any R error before a C++
// object with a destructor exists (Rf_error unwinds with longjmp), then take
// all scratch from R_alloc, which the host reclaims when the call returns.
#ifndef VELMORAN_FRAME_H
#define VELMORAN_FRAME_H

#define R_NO_REMAP
#include <R.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "velmoran.h"

#define VELMORAN_EXPORT extern "C" __attribute__((visibility("default")))

// R's distribution functions under the names libR exports.  Rmath.h reaches
// them only through macros that would also rename common identifiers (beta,
// gamma, ...), so the four prototypes are declared here as Rmath.h has them.
extern "C" {
double Rf_qnorm5(double p, double mu, double sigma, int lower_tail, int log_p);
double Rf_pnorm5(double x, double mu, double sigma, int lower_tail, int log_p);
double Rf_dnorm4(double x, double mu, double sigma, int give_log);
double Rf_lgammafn(double x);
}

namespace velmoran {

using Index = std::size_t;

// A double array of `count` elements from the host's transient allocator.
inline double *scratch(Index count) {
  return reinterpret_cast<double *>(R_alloc(count, static_cast<int>(sizeof(double))));
}

// Argument checks.  Each raises an R error naming the argument and its value.
void require_nonnegative(const char *name, int value);
void require_clusters(const int *csize, int K, int N);
void require_packed_count(int q);
void require_plen(int plen, int p1, int p2);

// The checks every entry point makes: counts not negative, cluster sizes not
// negative and adding up to N.
inline void require_layout(int N, const int *csize, int K, int M) {
  require_nonnegative("N", N);
  require_nonnegative("K", K);
  require_nonnegative("M", M);
  require_clusters(csize, K, N);
}

inline bool all_finite(const double *x, Index n) {
  for (Index i = 0; i < n; ++i)
    if (!std::isfinite(x[i]))
      return false;
  return true;
}

// A design matrix, column-major with leading dimension N.
struct Design {
  const double *X;
  int p;
  Index N;

  double at(Index t, int j) const { return X[t + N * static_cast<Index>(j)]; }

  bool rows_finite(Index start, Index size) const {
    for (int j = 0; j < p; ++j)
      for (Index t = start; t < start + size; ++t)
        if (!std::isfinite(at(t, j)))
          return false;
    return true;
  }
};

// eta_t = offset_t + sum_j X[t, j] beta_j, summed from the offset (or 0.0) in
// ascending j.  The loops run column by column for locality; each eta_t still
// receives its products in ascending j, so the sums are those of the formula.
inline void linear_predictor(const Design &d, const double *beta, const double *offset,
                             double *eta) {
  for (Index t = 0; t < d.N; ++t)
    eta[t] = offset ? offset[t] : 0.0;
  for (int j = 0; j < d.p; ++j) {
    const double *col = d.X + d.N * static_cast<Index>(j);
    const double bj = beta[j];
    for (Index t = 0; t < d.N; ++t)
      eta[t] = eta[t] + col[t] * bj;
  }
}

// Difference of two int counts as a double, formed without int overflow; it
// equals the int difference converted to double whenever that is defined.
inline double count_difference(int a, int b) {
  return static_cast<double>(static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b));
}

// The standard normal score of a probability.
inline double normal_quantile(double u) {
  return Rf_qnorm5(u, 0.0, 1.0, 1, 0);
}

} // namespace velmoran

#endif
