// The bodies of the lane kernels, included by one translation unit per
// instruction set inside its own namespace (VELMORAN_LANE_NAMESPACE), so
// that no function compiled for one instruction set can stand in for
// another's at link time.  A block of eight observations is L / W values of
// the compiler's generic vector type of the unit's own width W (2 doubles
// for SSE2, 4 for AVX2, 8 for AVX-512: wider generic vectors than the
// hardware's are lowered lane by lane for comparisons).  Each operation is
// the IEEE operation lane by lane, so every path computes the same bits.
// Only built-ins are called here (the libm calls of the rare cases are the
// same functions on every path): an inline library function compiled with
// wider instructions could otherwise be the copy the linker keeps for the
// whole library.
#if !defined(VELMORAN_LANE_NAMESPACE) || !defined(VELMORAN_LANE_BUILT) ||                          \
    !defined(VELMORAN_LANE_WIDTH)
#error "define VELMORAN_LANE_NAMESPACE, _BUILT and _WIDTH before including lane_terms.h"
#endif

#include "../families/contract.h"
#include "lanes.h"

#include <cfloat>

// The helpers below take and return vectors by value but are always inlined
// into the kernels of this unit (the cold ones are internal to it), so no
// call passes one across units.  The compiler reports the ABI at the end of
// the unit, so the warning stays off to its end (this header is the whole
// of each unit).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmoran {
namespace simd {
namespace VELMORAN_LANE_NAMESPACE {
namespace {

constexpr int L = kLanes;
// The width of the unit's vectors, in doubles, and the number of vectors of
// one block of L observations: lane l of a block is element l % W of its
// vector l / W, whatever W.
constexpr int W = VELMORAN_LANE_WIDTH;
constexpr int V = L / W;
static_assert(V * W == L, "a block is a whole number of vectors");
using std::size_t;
typedef double Doubles __attribute__((vector_size(8 * W)));
typedef long long Mask __attribute__((vector_size(8 * W))); // -1 where true
typedef int Ints __attribute__((vector_size(4 * W)));

#define VELMORAN_LANE_INLINE inline __attribute__((always_inline))

// A deferred product per lane is logged and restarted above this, so that
// the final product of the L lanes (each at most kLaneFlush) can be taken
// in steps of at most kFlushAbove * kLaneFlush before its logarithm.
constexpr double kLaneFlush = 1e100;
static_assert(agq::kMaxDeferred <= kLaneFlush, "a lane's product would pass 1e200");

// Whether any lane of m is set, by halving (two lanes read at the end).
template <class M> VELMORAN_LANE_INLINE bool any_of(const M &m) {
  constexpr int n = static_cast<int>(sizeof(M) / sizeof(long long));
  if constexpr (n == 8) {
    typedef long long Half __attribute__((vector_size(32)));
    const Half h =
        __builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7);
    return any_of(h);
  } else if constexpr (n == 4) {
    typedef long long Half __attribute__((vector_size(16)));
    const Half h = __builtin_shufflevector(m, m, 0, 1) | __builtin_shufflevector(m, m, 2, 3);
    return any_of(h);
  } else {
    return (m[0] | m[1]) != 0;
  }
}
VELMORAN_LANE_INLINE bool any(const Mask &m) {
  return any_of(m);
}

VELMORAN_LANE_INLINE Doubles splat(double v) {
  return Doubles{} + v;
}

VELMORAN_LANE_INLINE Doubles load(const double *p) {
  Doubles v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// The rare case of the means, out of the way of the common one: lanes whose
// mu = mean_t B is not a positive normal double take exp(eta_t + b), as in
// the scalar pass.
__attribute__((noinline, cold)) Doubles fix_means(Doubles mu, const Doubles &eta) {
  double m[W], e[W];
  __builtin_memcpy(m, &mu, sizeof m);
  __builtin_memcpy(e, &eta, sizeof e);
  for (int l = 0; l < W; ++l)
    if (!(m[l] >= DBL_MIN && m[l] <= DBL_MAX))
      m[l] = __builtin_exp(e[l]);
  __builtin_memcpy(&mu, m, sizeof mu);
  return mu;
}

// One block of L observations: its responses, shifted predictors and means.
// The last, shorter block of a cluster is copied into padded arrays first
// (responses 0, means 1: finite terms that its sums leave out).
struct Block {
  const int *y;
  const double *eta, *mean;
};

struct Padded {
  int y[L];
  double eta[L], mean[L];
  Padded(const LaneRun &run, size_t t0, int m) {
    for (int l = 0; l < L; ++l) {
      y[l] = l < m ? run.y[t0 + l] : 0;
      eta[l] = l < m ? run.eta[t0 + l] : 0.0;
      mean[l] = l < m ? run.mean[t0 + l] : 1.0;
    }
  }
  Block block() const { return {y, eta, mean}; }
};

// Vector j of a block: responses, shifted predictors, means.
VELMORAN_LANE_INLINE void terms_in(const LaneRun &run, const Block &k, int j, Doubles &y,
                                   Doubles &eta, Doubles &mu) {
  Ints yi;
  __builtin_memcpy(&yi, k.y + j * W, sizeof yi);
  y = __builtin_convertvector(yi, Doubles);
  eta = load(k.eta + j * W) + run.b;
  mu = load(k.mean + j * W) * run.B;
  if (any(~((mu >= DBL_MIN) & (mu <= DBL_MAX))))
    mu = fix_means(mu, eta);
}

// Lanes past the end of the cluster add +0.0, which leaves a sum that
// started at +0.0 as it is.
VELMORAN_LANE_INLINE Mask live_lanes(int j, int m) {
  Mask lane;
  for (int e = 0; e < W; ++e)
    lane[e] = j * W + e;
  return lane < m;
}

VELMORAN_LANE_INLINE void store_scores(const Doubles &r, const LaneRun &run, size_t t0, int j,
                                       int m) {
  const int n = m - j * W < W ? m - j * W : W;
  if (n > 0)
    __builtin_memcpy(run.rbuf + t0 + j * W, &r, sizeof(double) * static_cast<size_t>(n));
}

// The L partial sums added pairwise, in the same order on every path.
VELMORAN_LANE_INLINE double lane_total(const Doubles *v) {
  double x[L];
  for (int j = 0; j < V; ++j)
    __builtin_memcpy(x + j * W, v + j, sizeof(Doubles));
  return ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
}
static_assert(L == 8, "lane_total adds eight lanes");

// Poisson: d = y eta - mu (0 - mu for y = 0, as the scalar family),
// r = y - mu, w = mu.
struct PoissonSums {
  Doubles h[V] = {}, S[V] = {}, W_[V] = {};
  template <bool Newton, bool Tail>
  VELMORAN_LANE_INLINE void add(const LaneRun &run, const Block &k, size_t t0, int m) {
    for (int j = 0; j < V; ++j) {
      Doubles y, eta, mu;
      terms_in(run, k, j, y, eta, mu);
      Doubles d = ((y != 0.0) ? y * eta : Doubles{}) - mu;
      Doubles r = y - mu;
      if constexpr (Tail) {
        const Mask live = live_lanes(j, m);
        d = live ? d : Doubles{};
        mu = live ? mu : Doubles{};
        if constexpr (Newton)
          r = live ? r : Doubles{};
        else
          store_scores(r, run, t0, j, m);
        r = live ? r : Doubles{};
      } else if constexpr (!Newton) {
        store_scores(r, run, t0, j, W * (j + 1));
      }
      h[j] = h[j] + d;
      S[j] = S[j] + r;
      if constexpr (Newton)
        W_[j] = W_[j] + mu;
    }
  }
  double log_density() const { return lane_total(h); }
};

// One trial, logit link: the scalar family's terms with n = 1.  The factor
// g = 1 + mu goes to the lane's deferred product; where mu passes
// kMaxDeferred (the rare case) g = 1 and eta + log1p(exp(-eta)) is taken
// from the term instead, as the scalar family does.
__attribute__((noinline, cold)) Doubles unbounded_terms(const Doubles &mu, const Doubles &eta) {
  double m[W], e[W], c[W];
  __builtin_memcpy(m, &mu, sizeof m);
  __builtin_memcpy(e, &eta, sizeof e);
  for (int l = 0; l < W; ++l)
    c[l] = m[l] <= agq::kMaxDeferred ? 0.0 : e[l] + __builtin_log1p(__builtin_exp(-e[l]));
  Doubles out;
  __builtin_memcpy(&out, c, sizeof out);
  return out;
}

// Lanes whose product passed kLaneFlush hand its logarithm to their sum.
__attribute__((noinline, cold)) void flush(Doubles &h, Doubles &prod) {
  double hv[W], pv[W];
  __builtin_memcpy(hv, &h, sizeof hv);
  __builtin_memcpy(pv, &prod, sizeof pv);
  for (int l = 0; l < W; ++l)
    if (pv[l] > kLaneFlush) {
      hv[l] = hv[l] - __builtin_log(pv[l]);
      pv[l] = 1.0;
    }
  __builtin_memcpy(&h, hv, sizeof h);
  __builtin_memcpy(&prod, pv, sizeof prod);
}

struct LogitSums {
  Doubles h[V] = {}, S[V] = {}, W_[V] = {}, prod[V];
  LogitSums() {
    for (int j = 0; j < V; ++j)
      prod[j] = splat(1.0);
  }
  template <bool Newton, bool Tail>
  VELMORAN_LANE_INLINE void add(const LaneRun &run, const Block &k, size_t t0, int m) {
    for (int j = 0; j < V; ++j) {
      Doubles y, eta, mu;
      terms_in(run, k, j, y, eta, mu);
      const Mask bounded = mu <= agq::kMaxDeferred;
      Doubles c{};
      if (any(~bounded))
        c = unbounded_terms(mu, eta);
      const Doubles q = 1.0 / (1.0 + mu);
      const Doubles pi = bounded ? mu * q : splat(1.0);
      Doubles d = y * eta - c;
      Doubles g = bounded ? 1.0 + mu : splat(1.0);
      Doubles r = (mu > 1.0) ? (y - 1.0) + q : y - pi;
      Doubles w = pi * q;
      if constexpr (Tail) {
        const Mask live = live_lanes(j, m);
        if constexpr (!Newton)
          store_scores(r, run, t0, j, m);
        d = live ? d : Doubles{};
        r = live ? r : Doubles{};
        w = live ? w : Doubles{};
        g = live ? g : splat(1.0);
      } else if constexpr (!Newton) {
        store_scores(r, run, t0, j, W * (j + 1));
      }
      h[j] = h[j] + d;
      S[j] = S[j] + r;
      if constexpr (Newton)
        W_[j] = W_[j] + w;
      prod[j] = prod[j] * g;
      if (any(prod[j] > kLaneFlush))
        flush(h[j], prod[j]);
    }
  }
  // One logarithm for the whole pass, as in the scalar pass, unless the
  // lanes' products together pass kFlushAbove.
  double log_density() const {
    double total = lane_total(h), product = 1.0, p[L];
    for (int j = 0; j < V; ++j)
      __builtin_memcpy(p + j * W, prod + j, sizeof(Doubles));
    for (int l = 0; l < L; ++l) {
      product = product * p[l];
      if (product > agq::kFlushAbove) {
        total = total - __builtin_log(product);
        product = 1.0;
      }
    }
    return total - __builtin_log(product);
  }
};

template <class Sums, bool Newton> void pass(const LaneRun &run, LaneSums &out) {
  Sums sums;
  size_t t0 = 0;
  for (; t0 + L <= run.n; t0 += L)
    sums.template add<Newton, false>(run, {run.y + t0, run.eta + t0, run.mean + t0}, t0, L);
  if (t0 < run.n) {
    const int m = static_cast<int>(run.n - t0);
    const Padded tail(run, t0, m);
    sums.template add<Newton, true>(run, tail.block(), t0, m);
  }
  out.h = sums.log_density();
  out.S = lane_total(sums.S);
  out.W = Newton ? lane_total(sums.W_) : 0.0;
}

template <class Sums> void both(const LaneRun &run, bool newton, LaneSums &out) {
  if (newton)
    pass<Sums, true>(run, out);
  else
    pass<Sums, false>(run, out);
}

#undef VELMORAN_LANE_INLINE

} // namespace

// Whether this unit was compiled with its instruction set.
extern const bool built;
const bool built = VELMORAN_LANE_BUILT != 0;

extern const LaneKernels kernels;
const LaneKernels kernels = {both<PoissonSums>, both<LogitSums>};

} // namespace VELMORAN_LANE_NAMESPACE
} // namespace simd
} // namespace velmoran
