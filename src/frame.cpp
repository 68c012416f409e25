// The exported global, the matrix helpers and the argument checks.
#include "frame.h"
#include "matrix.h"

// Probit clip bound; the library reads it at every use and never writes it.
extern "C" {
__attribute__((visibility("default"))) double eps = 2.22e-15;
}

VELMORAN_EXPORT void iniz(double *x, int n) {
  for (int i = 0; i < n; ++i)
    x[i] = 0.0;
}

VELMORAN_EXPORT void matprod(const double *A, const double *B, int nrA, int ncA, int nrB, int ncB,
                             double *C) {
  if (nrB != ncA) {
    Rprintf("Error - Columns of matrix a do not match rows of B\n");
    return;
  }
  velmoran::matrix_product(A, B, nrA, ncA, ncB, C);
}

VELMORAN_EXPORT void trasp(const double *A, int nr, int nc, double *At) {
  using I = std::size_t;
  if (nr <= 0 || nc <= 0)
    return;
  for (I i = 0; i < static_cast<I>(nr); ++i)
    for (I j = 0; j < static_cast<I>(nc); ++j)
      At[j + static_cast<I>(nc) * i] = A[i + static_cast<I>(nr) * j];
}

VELMORAN_EXPORT void getRt(const double *v, int q, double *R) {
  const int d = velmoran::packed_order(q);
  if (d <= 0)
    return;
  velmoran::unpack_factor(v, d, R);
}

namespace velmoran {

void require_nonnegative(const char *name, int value) {
  if (value < 0)
    Rf_error("velmoran: %s is %d but must not be negative", name, value);
}

void require_clusters(const int *csize, int K, int N) {
  long long total = 0;
  for (int i = 0; i < K; ++i) {
    if (csize[i] < 0)
      Rf_error("velmoran: csize[%d] is %d but must not be negative", i, csize[i]);
    total += csize[i];
  }
  if (total != N)
    Rf_error("velmoran: cluster sizes add up to %lld but N is %d", total, N);
}

void require_packed_count(int q) {
  if (q != 3)
    Rf_error("velmoran: q is %d but must be 3 (the packed entries of a 2 x 2 factor)", q);
}

void require_plen(int plen, int p1, int p2) {
  const long long need = static_cast<long long>(p1) + p2 + 4;
  if (plen < need)
    Rf_error("velmoran: plen is %d but must be at least p1 + p2 + 4 = %lld", plen, need);
}

} // namespace velmoran

#include "parallel.h"

#include <sched.h>

#include <cstdlib>

namespace velmoran {

unsigned configured_threads() {
  if (const char *env = std::getenv("VELMORAN_NUM_THREADS")) {
    char *end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && n >= 1)
      return n < static_cast<long>(kMaxThreads) ? static_cast<unsigned>(n) : kMaxThreads;
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n >= 1)
      return n < static_cast<int>(kMaxThreads) ? static_cast<unsigned>(n) : kMaxThreads;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw >= 1 ? (hw < kMaxThreads ? hw : kMaxThreads) : 1;
}

} // namespace velmoran
