// The bodies of the lane kernels, included by one translation unit per
// instruction set inside its own namespace (VELMORAN_LANE_NAMESPACE), so
// that no function compiled for one instruction set can stand in for
// another's at link time.  A block of eight observations is L / W values of
// the compiler's generic vector type of the unit's own width W (2 doubles
// for SSE2, 4 for AVX2, 8 for AVX-512: wider generic vectors than the
// hardware's are lowered lane by lane for comparisons).  Each operation is
// the IEEE operation lane by lane, so every path computes the same bits.
// Only built-ins and the mask tests of <immintrin.h> (always inlined, never
// emitted out of line) are called here; the libm calls of the rare cases are
// the same functions on every path.  An inline library function compiled
// with wider instructions could otherwise be the copy the linker keeps for
// the whole library.
#if !defined(VELMORAN_LANE_NAMESPACE) || !defined(VELMORAN_LANE_BUILT) ||                          \
    !defined(VELMORAN_LANE_WIDTH)
#error "define VELMORAN_LANE_NAMESPACE, _BUILT and _WIDTH before including lane_terms.h"
#endif

#include "../families/contract.h"
#include "lanes.h"

#include <cfloat>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

// A deferred product per lane is logged and restarted above this.  At most
// kLaneFlush each, the L lanes multiply pairwise to at most kLaneFlush^4 =
// 1e300 per half of a block, so that the pass takes one logarithm (two where
// the halves together overflow).
constexpr double kLaneFlush = 1e75;
static_assert(agq::kMaxDeferred <= 1e200, "a lane's product before its flush would overflow");
static_assert(L == 8, "the lane totals and products reduce eight lanes");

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
// The same by the sign bits where the unit's instruction set reads them in
// one instruction (an integer test: no bits of a result depend on it).
VELMORAN_LANE_INLINE bool any(const Mask &m) {
#if VELMORAN_LANE_WIDTH == 8 && defined(__AVX512DQ__)
  return _mm512_movepi64_mask(reinterpret_cast<__m512i>(m)) != 0;
#elif VELMORAN_LANE_WIDTH == 4 && defined(__AVX2__)
  return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)) != 0;
#elif VELMORAN_LANE_WIDTH == 2 && defined(__SSE2__)
  return _mm_movemask_pd(reinterpret_cast<__m128d>(m)) != 0;
#else
  return any_of(m);
#endif
}

VELMORAN_LANE_INLINE Doubles splat(double v) {
  return Doubles{} + v;
}

VELMORAN_LANE_INLINE Doubles load(const double *p) {
  Doubles v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

typedef unsigned long long Bits __attribute__((vector_size(8 * W)));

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

// Beyond this the lanes' 2^k would leave the normal range.
constexpr double kExpBound = 708.0;

// Arguments outside [-708, 708], and NaN, take the library's exp.
__attribute__((noinline, cold)) Doubles exp_outside(Doubles e, const Doubles &x) {
  double v[W], a[W];
  __builtin_memcpy(v, &e, sizeof v);
  __builtin_memcpy(a, &x, sizeof a);
  for (int l = 0; l < W; ++l)
    if (!(a[l] >= -kExpBound && a[l] <= kExpBound))
      v[l] = __builtin_exp(a[l]);
  __builtin_memcpy(&e, v, sizeof e);
  return e;
}

// exp(x) = 2^k exp(r) with k = rint(x / ln 2) (by the 1.5 * 2^52 shifter,
// whose low bits then hold k) and r = (x - k ln2_hi) - k ln2_lo, |r| <=
// 0.347: ln2_hi has 32 significant bits, so k ln2_hi is exact for |k| <=
// 1022 and x - k ln2_hi is exact (Sterbenz), leaving only the rounding of
// the tiny k ln2_lo.  exp(r) = 1 + (r + r^2 P(r)), P the Taylor polynomial
// of degree 11 (truncation 4e-18 relative), so the last addition carries
// almost all of the rounding.  P is summed by Estrin's scheme (pairs, then
// pairs of pairs in r^2, r^4, r^8): eight dependent operations instead of
// Horner's 22, which would leave each vector waiting on its own chain.
// 2^k is written into the exponent field.  Every step is one IEEE
// operation per lane, so every path gives the same bits.
VELMORAN_LANE_INLINE Doubles lane_exp(const Doubles &x) {
  const Doubles shifter = splat(0x1.8p52);
  const Doubles t = x * 0x1.71547652b82fep0 + shifter;
  const Doubles k = t - shifter;
  const Doubles r = (x - k * 0x1.62e42feep-1) - k * 0x1.a39ef35793c76p-33;
  // c_n = 1 / (n + 2)!
  constexpr double c0 = 1.0 / 2, c1 = 1.0 / 6, c2 = 1.0 / 24, c3 = 1.0 / 120, c4 = 1.0 / 720,
                   c5 = 1.0 / 5040, c6 = 1.0 / 40320, c7 = 1.0 / 362880, c8 = 1.0 / 3628800,
                   c9 = 1.0 / 39916800, c10 = 1.0 / 479001600.0, c11 = 1.0 / 6227020800.0;
  const Doubles r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const Doubles p01 = c0 + c1 * r, p23 = c2 + c3 * r, p45 = c4 + c5 * r, p67 = c6 + c7 * r,
                p89 = c8 + c9 * r, p1011 = c10 + c11 * r;
  const Doubles q03 = p01 + p23 * r2, q47 = p45 + p67 * r2, q811 = p89 + p1011 * r2;
  const Doubles p = (q03 + q47 * r4) + q811 * r8;
  const Doubles e = 1.0 + (r + r2 * p);
  const Bits two_k = (((Bits)t - (Bits)shifter) + 1023u) << 52;
  Doubles out = e * (Doubles)two_k;
  if (any(~((x >= -kExpBound) & (x <= kExpBound))))
    out = exp_outside(out, x);
  return out;
}

// Lanes outside [lo, hi) of a block add +0.0, which leaves a sum that
// started at +0.0 as it is.
VELMORAN_LANE_INLINE Mask live_lanes(int j, int lo, int hi) {
  Mask lane;
  for (int e = 0; e < W; ++e)
    lane[e] = j * W + e;
  return (lane >= lo) & (lane < hi);
}

VELMORAN_LANE_INLINE void store_scores(const Doubles &r, double *rbuf, size_t t0, int j, int m) {
  const int n = m - j * W < W ? m - j * W : W;
  if (n > 0)
    __builtin_memcpy(rbuf + t0 + j * W, &r, sizeof(double) * static_cast<size_t>(n));
}

typedef double Eight __attribute__((vector_size(64)));
typedef double Four __attribute__((vector_size(32)));
typedef double Two __attribute__((vector_size(16)));

// The L lanes of a block as one vector of eight (lane l is element l).
VELMORAN_LANE_INLINE Eight lanes_of(const Doubles *v) {
#if VELMORAN_LANE_WIDTH == 8
  return v[0];
#elif VELMORAN_LANE_WIDTH == 4
  return __builtin_shufflevector(v[0], v[1], 0, 1, 2, 3, 4, 5, 6, 7);
#else
  const Four lo = __builtin_shufflevector(v[0], v[1], 0, 1, 2, 3),
             hi = __builtin_shufflevector(v[2], v[3], 0, 1, 2, 3);
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
#endif
}

// Neighbouring lanes combined, (x0 op x1, x2 op x3, ...), by shuffles in
// registers: a store of the vector and scalar reloads of its lanes would
// wait on store forwarding at every pass.
VELMORAN_LANE_INLINE Four pairs_added(const Eight &x) {
  return __builtin_shufflevector(x, x, 0, 2, 4, 6) + __builtin_shufflevector(x, x, 1, 3, 5, 7);
}
VELMORAN_LANE_INLINE Two pairs_added(const Four &x) {
  return __builtin_shufflevector(x, x, 0, 2) + __builtin_shufflevector(x, x, 1, 3);
}

// The L partial sums added pairwise, ((x0 + x1) + (x2 + x3)) + ((x4 + x5) +
// (x6 + x7)), in the same order on every path.
VELMORAN_LANE_INLINE double lane_total(const Doubles *v) {
  const Two t = pairs_added(pairs_added(lanes_of(v)));
  return t[0] + t[1];
}

// One vector of terms: log-density d, score r, curvature w, the deferred
// factor g (1 where the family defers none) and dw/deta, w3 (read only by
// the slopes, left out of the passes by the compiler).
struct LaneTerm {
  Doubles d, r, w, g, w3;
};

// Poisson: d = y eta - mu (0 - mu for y = 0, as the scalar family),
// r = y - mu, w = mu.
struct PoissonTerm {
  static constexpr bool kDeferred = false;
  VELMORAN_LANE_INLINE static LaneTerm at(const Doubles &y, const Doubles &eta, const Doubles &mu) {
    return {((y != 0.0) ? y * eta : Doubles{}) - mu, y - mu, mu, splat(1.0), mu};
  }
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

struct LogitTerm {
  static constexpr bool kDeferred = true;
  VELMORAN_LANE_INLINE static LaneTerm at(const Doubles &y, const Doubles &eta, const Doubles &mu) {
    const Mask bounded = mu <= agq::kMaxDeferred;
    Doubles c{};
    if (any(~bounded))
      c = unbounded_terms(mu, eta);
    const Doubles q = 1.0 / (1.0 + mu);
    const Doubles pi = bounded ? mu * q : splat(1.0);
    const Doubles w = pi * q;
    return {y * eta - c, (mu > 1.0) ? (y - 1.0) + q : y - pi, w, bounded ? 1.0 + mu : splat(1.0),
            w * (q - pi)};
  }
};

// Lanes whose product passed kLaneFlush hand its logarithm to their sum.
struct Flushed {
  Doubles h, prod;
};
__attribute__((noinline, cold)) Flushed flush(Doubles h, Doubles prod) {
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
  return {h, prod};
}

// The per-lane sums of a pass in the space of Q columns z, each sum in the
// scalar pass's order of operations: S_a += r z_a, the packed W_ac += w
// (z_a z_c).  Q = 1 is the shared intercept, whose column of ones is not
// read.  The sums are values, never addressed, so that they stay in
// registers across the pass.  Without Curvature only the value and score
// sums are kept: zeroing the q (q + 1) / 2 curvature sums at every point of
// a large rule costs more than a short cluster's rows.
template <int Q, bool Deferred, bool Curvature = true> struct Sums {
  static constexpr int P = Curvature ? Q * (Q + 1) / 2 : 1;
  Doubles h[V] = {}, S[Q][V] = {}, Wz[P][V] = {}, prod[V];
  Sums() {
    for (int j = 0; j < V; ++j)
      prod[j] = splat(1.0);
  }
  template <bool Newton>
  VELMORAN_LANE_INLINE void add(int j, const LaneTerm &tm, const Doubles *z) {
    static_assert(Curvature || !Newton, "curvature sums were not kept");
    h[j] = h[j] + tm.d;
    if constexpr (Q == 1) {
      S[0][j] = S[0][j] + tm.r;
      if constexpr (Newton)
        Wz[0][j] = Wz[0][j] + tm.w;
    } else {
      for (int a = 0; a < Q; ++a)
        S[a][j] = S[a][j] + tm.r * z[a];
      if constexpr (Newton) {
        int k = 0;
        for (int c = 0; c < Q; ++c)
          for (int a = c; a < Q; ++a, ++k)
            Wz[k][j] = Wz[k][j] + tm.w * (z[a] * z[c]);
      }
    }
    if constexpr (Deferred) {
      prod[j] = prod[j] * tm.g;
      if (any(prod[j] > kLaneFlush)) {
        const Flushed f = flush(h[j], prod[j]);
        h[j] = f.h;
        prod[j] = f.prod;
      }
    }
  }
  // The lanes' products multiplied pairwise, each half of the block at most
  // kLaneFlush^4; one logarithm for the whole pass, as in the scalar pass,
  // unless the two halves together overflow.
  double log_density() const {
    const double total = lane_total(h);
    if constexpr (!Deferred)
      return total;
    const Eight p = lanes_of(prod);
    const Four p2 =
        __builtin_shufflevector(p, p, 0, 2, 4, 6) * __builtin_shufflevector(p, p, 1, 3, 5, 7);
    const Two p4 = __builtin_shufflevector(p2, p2, 0, 2) * __builtin_shufflevector(p2, p2, 1, 3);
    const double product = p4[0] * p4[1];
    if (product <= DBL_MAX)
      return total - __builtin_log(product);
    return (total - __builtin_log(p4[0])) - __builtin_log(p4[1]);
  }
};

VELMORAN_LANE_INLINE Doubles responses(const int *y) {
  Ints yi;
  __builtin_memcpy(&yi, y, sizeof yi);
  return __builtin_convertvector(yi, Doubles);
}

// One intercept: the shifted predictors eta_t + b and means mean_t B.  A
// block is L observations; a cluster shorter than a block is copied into
// padded arrays first (responses 0, means 1: finite terms that the sums
// leave out).
struct SharedSource {
  static constexpr int Q = 1;
  struct Block {
    const int *y;
    const double *eta, *mean;
  };
  struct Padded {
    int y[L];
    double eta[L], mean[L];
    Padded(const SharedSource &s, size_t t0, int m) {
      for (int l = 0; l < L; ++l) {
        y[l] = l < m ? s.run.y[t0 + l] : 0;
        eta[l] = l < m ? s.run.eta[t0 + l] : 0.0;
        mean[l] = l < m ? s.run.mean[t0 + l] : 1.0;
      }
    }
    Block block() const { return {y, eta, mean}; }
  };
  // A copy, not a reference: the stores of the scores cannot then alias b
  // and B, which stay in registers.
  const LaneRun run;
  Block at(size_t t0) const { return {run.y + t0, run.eta + t0, run.mean + t0}; }
  VELMORAN_LANE_INLINE void in(const Block &k, int j, Doubles &y, Doubles &eta, Doubles &mu,
                               Doubles *) const {
    y = responses(k.y + j * W);
    eta = load(k.eta + j * W) + run.b;
    mu = load(k.mean + j * W) * run.B;
    if (any(~((mu >= DBL_MIN) & (mu <= DBL_MAX))))
      mu = fix_means(mu, eta);
  }
};

// Two effects on columns z0, z1: eta_t + (z0_t b0 + z1_t b1) and its
// exponential in lanes.  Padded lanes have responses, columns and
// predictors 0.
struct PairSource {
  static constexpr int Q = 2;
  struct Block {
    const int *y;
    const double *eta, *z0, *z1;
  };
  struct Padded {
    int y[L];
    double eta[L], z0[L], z1[L];
    Padded(const PairSource &s, size_t t0, int m) {
      for (int l = 0; l < L; ++l) {
        y[l] = l < m ? s.run.y[t0 + l] : 0;
        eta[l] = l < m ? s.run.eta[t0 + l] : 0.0;
        z0[l] = l < m ? s.run.z0[t0 + l] : 0.0;
        z1[l] = l < m ? s.run.z1[t0 + l] : 0.0;
      }
    }
    Block block() const { return {y, eta, z0, z1}; }
  };
  const PairRun run;
  Block at(size_t t0) const { return {run.y + t0, run.eta + t0, run.z0 + t0, run.z1 + t0}; }
  VELMORAN_LANE_INLINE void in(const Block &k, int j, Doubles &y, Doubles &eta, Doubles &mu,
                               Doubles *z) const {
    y = responses(k.y + j * W);
    z[0] = load(k.z0 + j * W);
    z[1] = load(k.z1 + j * W);
    eta = load(k.eta + j * W) + (z[0] * run.b0 + z[1] * run.b1);
    mu = lane_exp(eta);
  }
};

// A block whose lanes [lo, hi) count (Tail; all of them otherwise).
template <class Term, bool Newton, bool Tail, class Source, class S>
VELMORAN_LANE_INLINE void add_block(const Source &src, const typename Source::Block &k, size_t t0,
                                    int lo, int hi, double *rbuf, S &sums) {
  for (int j = 0; j < V; ++j) {
    Doubles y, eta, mu, z[Source::Q];
    src.in(k, j, y, eta, mu, z);
    LaneTerm tm = Term::at(y, eta, mu);
    if constexpr (!Newton)
      store_scores(tm.r, rbuf, t0, j, hi);
    if constexpr (Tail) {
      const Mask live = live_lanes(j, lo, hi);
      tm.d = live ? tm.d : Doubles{};
      tm.r = live ? tm.r : Doubles{};
      tm.w = live ? tm.w : Doubles{};
      tm.g = live ? tm.g : splat(1.0);
    }
    sums.template add<Newton>(j, tm, z);
  }
}

// The last m < L rows of a cluster of at least L rows are the live lanes of
// the block that ends with the cluster: its first L - m lanes repeat rows
// already summed and count for nothing (their scores are stored again, the
// same bits).  Loading in place avoids a copy into padded arrays, whose
// narrow stores a full-width load would wait on.  Only a cluster shorter
// than a block is copied and padded.
template <class Term, bool Newton, class Source, class S>
void pass(const Source &src, size_t n, double *rbuf, S &sums) {
  size_t t0 = 0;
  for (; t0 + L <= n; t0 += L)
    add_block<Term, Newton, false>(src, src.at(t0), t0, 0, L, rbuf, sums);
  if (t0 == n)
    return;
  const int m = static_cast<int>(n - t0);
  if (n >= static_cast<size_t>(L)) {
    add_block<Term, Newton, true>(src, src.at(n - L), n - L, L - m, L, rbuf, sums);
  } else {
    const typename Source::Padded tail(src, t0, m);
    add_block<Term, Newton, true>(src, tail.block(), t0, 0, m, rbuf, sums);
  }
}

template <class Term> void shared(const LaneRun &run, bool newton, LaneSums &out) {
  Sums<1, Term::kDeferred> sums;
  const SharedSource src{run};
  if (newton)
    pass<Term, true>(src, run.n, run.rbuf, sums);
  else
    pass<Term, false>(src, run.n, run.rbuf, sums);
  out.h = sums.log_density();
  out.S = lane_total(sums.S[0]);
  out.W = newton ? lane_total(sums.Wz[0]) : 0.0;
}

template <class Term> void pair(const PairRun &run, bool newton, PairSums &out) {
  Sums<2, Term::kDeferred> sums;
  const PairSource src{run};
  if (newton)
    pass<Term, true>(src, run.n, run.rbuf, sums);
  else
    pass<Term, false>(src, run.n, run.rbuf, sums);
  out.h = sums.log_density();
  for (int a = 0; a < 2; ++a)
    out.S[a] = lane_total(sums.S[a]);
  for (int k = 0; k < 3; ++k)
    out.W[k] = newton ? lane_total(sums.Wz[k]) : 0.0;
}

template <class Term, bool Tail>
VELMORAN_LANE_INLINE void add_slopes(const SharedSource &src, const SharedSource::Block &k,
                                     size_t t0, int lo, int hi, double *w, double *w3, Doubles *S,
                                     Doubles *Wv, Doubles *T) {
  for (int j = 0; j < V; ++j) {
    Doubles y, eta, mu;
    src.in(k, j, y, eta, mu, nullptr);
    LaneTerm tm = Term::at(y, eta, mu);
    store_scores(tm.w, w, t0, j, hi);
    store_scores(tm.w3, w3, t0, j, hi);
    if constexpr (Tail) {
      const Mask live = live_lanes(j, lo, hi);
      tm.r = live ? tm.r : Doubles{};
      tm.w = live ? tm.w : Doubles{};
      tm.w3 = live ? tm.w3 : Doubles{};
    }
    S[j] = S[j] + tm.r;
    Wv[j] = Wv[j] + tm.w;
    T[j] = T[j] + tm.w3;
  }
}

// The blocks as in pass(), the last one in place where the cluster fills a
// block.
template <class Term> void slopes(const LaneRun &run, double *w, double *w3, LaneSlopes &out) {
  const SharedSource src{run};
  Doubles S[V] = {}, Wv[V] = {}, T[V] = {};
  const size_t n = run.n;
  size_t t0 = 0;
  for (; t0 + L <= n; t0 += L)
    add_slopes<Term, false>(src, src.at(t0), t0, 0, L, w, w3, S, Wv, T);
  if (t0 < n) {
    const int m = static_cast<int>(n - t0);
    if (n >= static_cast<size_t>(L)) {
      add_slopes<Term, true>(src, src.at(n - L), n - L, L - m, L, w, w3, S, Wv, T);
    } else {
      const SharedSource::Padded tail(src, t0, m);
      add_slopes<Term, true>(src, tail.block(), t0, 0, m, w, w3, S, Wv, T);
    }
  }
  out.S = lane_total(S);
  out.W = lane_total(Wv);
  out.T = lane_total(T);
}

// The logarithms first: the families' kernels below use them.
#include "lane_log.h"

#include "count_lanes.h"
#include "lane_columns.h"
#include "probit_lanes.h"
#include "row_lanes.h"

void exp_values(const double *x, double *out, size_t n) {
  size_t t = 0;
  for (; t + W <= n; t += W) {
    const Doubles e = lane_exp(load(x + t));
    __builtin_memcpy(out + t, &e, sizeof e);
  }
  if (t < n) {
    double pad[W] = {};
    for (size_t l = 0; t + l < n; ++l)
      pad[l] = x[t + l];
    const Doubles e = lane_exp(load(pad));
    __builtin_memcpy(out + t, &e, sizeof(double) * (n - t));
  }
}

void add_scaled(double *acc, const double *x, double e, size_t n) {
  size_t t = 0;
  for (; t + L <= n; t += L)
    for (int j = 0; j < V; ++j) {
      const Doubles a = load(acc + t + j * W) + load(x + t + j * W) * e;
      __builtin_memcpy(acc + t + j * W, &a, sizeof a);
    }
  for (; t < n; ++t)
    acc[t] = acc[t] + x[t] * e;
}

#undef VELMORAN_LANE_INLINE

} // namespace

// Whether this unit was compiled with its instruction set.
extern const bool built;
const bool built = VELMORAN_LANE_BUILT != 0;

extern const LaneKernels kernels;
const LaneKernels kernels = {shared<PoissonTerm>,
                             shared<LogitTerm>,
                             pair<PoissonTerm>,
                             pair<LogitTerm>,
                             slopes<PoissonTerm>,
                             slopes<LogitTerm>,
                             exp_values,
                             columns<PoissonTerm>,
                             columns<LogitTerm>,
                             probit_shared,
                             negbin_shared,
                             rows_shared<LogitCountsTerm>,
                             rows_shared<WeightedPoissonTerm>,
                             add_scaled};

} // namespace VELMORAN_LANE_NAMESPACE
} // namespace simd
} // namespace velmoran
