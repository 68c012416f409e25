// The bodies of the lane kernels, included by one translation unit per
// instruction set inside its own namespace (VELMORAN_LANE_NAMESPACE), so
// that no function compiled for one instruction set can stand in for
// another's at link time.  A block of observations is one value of the
// compiler's generic vector types: each operation on it is the IEEE
// operation lane by lane, which the compiler maps onto four SSE2, two AVX2
// or one AVX-512 instruction(s), so every path computes the same bits.  Only built-ins are called
// here (the libm calls of the rare cases are the same functions on every path): an inline library
// function compiled with wider instructions could otherwise be the copy the linker keeps for the
// whole library.
#if !defined(VELMORAN_LANE_NAMESPACE) || !defined(VELMORAN_LANE_BUILT)
#error "define VELMORAN_LANE_NAMESPACE and VELMORAN_LANE_BUILT before including lane_terms.h"
#endif

#include "../families/contract.h"
#include "lanes.h"

#include <cfloat>

// The helpers below take and return blocks by value but are always inlined
// into the kernels of this unit, so no call ever passes one in registers of
// a width this unit was not built for.
// The compiler reports the ABI at the end of the unit, so the warning stays
// off to its end (this header is the whole of each unit).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmoran {
namespace simd {
namespace VELMORAN_LANE_NAMESPACE {
namespace {

constexpr int L = kLanes;
using std::size_t;
typedef double Doubles __attribute__((vector_size(8 * L)));
typedef long long Mask __attribute__((vector_size(8 * L))); // -1 where true
typedef int Ints __attribute__((vector_size(4 * L)));

#define VELMORAN_LANE_INLINE inline __attribute__((always_inline))

// A deferred product per lane is logged and restarted above this, so that
// the final product of the L lanes (each at most kLaneFlush) can be taken
// in steps of at most kFlushAbove * kLaneFlush before its logarithm.
constexpr double kLaneFlush = 1e100;
static_assert(agq::kMaxDeferred <= kLaneFlush, "a lane's product would pass 1e200");

VELMORAN_LANE_INLINE bool any(const Mask &m) {
  long long a = 0;
  for (int l = 0; l < L; ++l)
    a = a | m[l];
  return a != 0;
}

VELMORAN_LANE_INLINE Doubles splat(double v) {
  return Doubles{} + v;
}

// One block of observations t0 .. t0 + m - 1, m <= L, padded past m with a
// response 0 and a mean of 1 (finite terms that the sums then leave out).
struct Block {
  Doubles y, eta, mu;
  Ints yi;
  Mask live;
};

// The shifted predictors and the means, by the scalar rule where a mean is
// not a positive normal double: mu = mean_t B, else exp(eta_t + b).
VELMORAN_LANE_INLINE Block load(const LaneRun &run, size_t t0, int m) {
  Block k;
  Doubles eta, mean;
  if (m == L) {
    __builtin_memcpy(&eta, run.eta + t0, sizeof eta);
    __builtin_memcpy(&mean, run.mean + t0, sizeof mean);
    __builtin_memcpy(&k.yi, run.y + t0, sizeof k.yi);
    k.live = Mask{} - 1;
  } else {
    eta = Doubles{};
    mean = splat(1.0);
    k.yi = Ints{};
    for (int l = 0; l < m; ++l) {
      eta[l] = run.eta[t0 + l];
      mean[l] = run.mean[t0 + l];
      k.yi[l] = run.y[t0 + l];
    }
    for (int l = 0; l < L; ++l)
      k.live[l] = l < m ? -1 : 0;
  }
  k.y = __builtin_convertvector(k.yi, Doubles);
  k.eta = eta + run.b;
  k.mu = mean * run.B;
  const Mask normal = (k.mu >= DBL_MIN) & (k.mu <= DBL_MAX);
  if (any(~normal))
    for (int l = 0; l < L; ++l)
      if (!(k.mu[l] >= DBL_MIN && k.mu[l] <= DBL_MAX))
        k.mu[l] = __builtin_exp(k.eta[l]);
  return k;
}

VELMORAN_LANE_INLINE void store(const Doubles &r, const LaneRun &run, size_t t0, int m) {
  __builtin_memcpy(run.rbuf + t0, &r, sizeof(double) * static_cast<size_t>(m));
}

// The L partial sums added pairwise, in the same order on every path.
VELMORAN_LANE_INLINE double lane_total(const Doubles &v) {
  return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}
static_assert(L == 8, "lane_total adds eight lanes");

VELMORAN_LANE_INLINE int block_size(size_t n, size_t t0) {
  return n - t0 < static_cast<size_t>(L) ? static_cast<int>(n - t0) : L;
}

// Poisson: d = y eta - mu (0 - mu for y = 0, as the scalar family),
// r = y - mu, w = mu.
template <bool Newton> void poisson(const LaneRun &run, LaneSums &out) {
  Doubles h{}, S{}, W{};
  for (size_t t0 = 0; t0 < run.n; t0 += L) {
    const int m = block_size(run.n, t0);
    const Block k = load(run, t0, m);
    const Doubles d = ((k.y != 0.0) ? k.y * k.eta : Doubles{}) - k.mu;
    const Doubles r = k.y - k.mu;
    // Padded lanes add +0.0, which leaves a sum that started at +0.0 as it is.
    h = h + (k.live ? d : Doubles{});
    S = S + (k.live ? r : Doubles{});
    if constexpr (Newton)
      W = W + (k.live ? k.mu : Doubles{});
    else
      store(r, run, t0, m);
  }
  out.h = lane_total(h);
  out.S = lane_total(S);
  out.W = Newton ? lane_total(W) : 0.0;
}

// One trial, logit link: the scalar family's terms with n = 1.  The factor
// g = 1 + mu goes to the lane's deferred product; where mu passes
// kMaxDeferred (the rare case) g = 1 and eta + log1p(exp(-eta)) is taken
// from the term instead, as the scalar family does.
template <bool Newton> void logit_binary(const LaneRun &run, LaneSums &out) {
  Doubles h{}, S{}, W{}, prod = splat(1.0);
  for (size_t t0 = 0; t0 < run.n; t0 += L) {
    const int m = block_size(run.n, t0);
    const Block k = load(run, t0, m);
    const Mask bounded = k.mu <= agq::kMaxDeferred;
    Doubles c{};
    if (any(~bounded))
      for (int l = 0; l < L; ++l)
        if (!(k.mu[l] <= agq::kMaxDeferred))
          c[l] = k.eta[l] + __builtin_log1p(__builtin_exp(-k.eta[l]));
    const Doubles q = 1.0 / (1.0 + k.mu);
    const Doubles pi = bounded ? k.mu * q : splat(1.0);
    const Doubles d = k.y * k.eta - c;
    const Doubles g = bounded ? 1.0 + k.mu : splat(1.0);
    const Doubles r = (k.mu > 1.0) ? (k.y - 1.0) + q : k.y - pi;
    h = h + (k.live ? d : Doubles{});
    S = S + (k.live ? r : Doubles{});
    if constexpr (Newton)
      W = W + (k.live ? pi * q : Doubles{});
    else
      store(r, run, t0, m);
    prod = prod * (k.live ? g : splat(1.0));
    if (any(prod > kLaneFlush))
      for (int l = 0; l < L; ++l)
        if (prod[l] > kLaneFlush) {
          h[l] = h[l] - __builtin_log(prod[l]);
          prod[l] = 1.0;
        }
  }
  // One logarithm for the whole pass, as in the scalar pass, unless the
  // lanes' products together pass kFlushAbove.
  double total = lane_total(h), product = 1.0;
  for (int l = 0; l < L; ++l) {
    product = product * prod[l];
    if (product > agq::kFlushAbove) {
      total = total - __builtin_log(product);
      product = 1.0;
    }
  }
  out.h = total - __builtin_log(product);
  out.S = lane_total(S);
  out.W = Newton ? lane_total(W) : 0.0;
}

template <void (*Newton)(const LaneRun &, LaneSums &), void (*Point)(const LaneRun &, LaneSums &)>
void both(const LaneRun &run, bool newton, LaneSums &out) {
  if (newton)
    Newton(run, out);
  else
    Point(run, out);
}

#undef VELMORAN_LANE_INLINE

} // namespace

// Whether this unit was compiled with its instruction set.
extern const bool built;
const bool built = VELMORAN_LANE_BUILT != 0;

extern const LaneKernels kernels;
const LaneKernels kernels = {both<poisson<true>, poisson<false>>,
                             both<logit_binary<true>, logit_binary<false>>};

} // namespace VELMORAN_LANE_NAMESPACE
} // namespace simd
} // namespace velmoran
