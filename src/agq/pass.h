// One pass over a cluster's observations at effects b: the sums of the
// log-density terms and, in the space of Z, of the scores and curvatures.
#ifndef VELMORAN_AGQ_PASS_H
#define VELMORAN_AGQ_PASS_H

#include "../families/contract.h"
#include "../simd/lanes.h"
#include "problem.h"
#include "side.h"

#include <limits>
#include <type_traits>

namespace velmoran {
namespace agq {

template <int Q> struct PassSums {
  double h = 0.0;
  double S[Q] = {};         // sum_t r_t Z[t, a]
  double W[packed<Q>] = {}; // sum_t w_t Z[t, a] Z[t, c], packed
  double x = 0.0;           // sum_t of the extra score
};

// mu = exp(eta_t) exp(b) with one exp per point where the shift is shared,
// recomputed from eta where either factor or the product is not a positive
// normal double.
template <class Family, class Effects> struct Means {
  double B = 0.0;
  explicit Means(const double *b) {
    if constexpr (Family::kUsesMean && Effects::kShared) {
      B = std::exp(b[0]);
      B = std::isnormal(B) ? B : std::numeric_limits<double>::quiet_NaN();
    }
  }
  double at(const double *mean, Index t, double eta) const {
    if constexpr (!Family::kUsesMean) {
      return 0.0;
    } else if constexpr (Effects::kShared) {
      const double mu = mean[t] * B;
      return std::isnormal(mu) ? mu : std::exp(eta);
    } else {
      return std::exp(eta);
    }
  }
};

// Family::kLaneKernel (the family's entry of simd::LaneKernels) where the
// family declares one, else null.
template <class Family, class = void> struct LaneKernelOf {
  static constexpr simd::LaneKernel simd::LaneKernels::*value = nullptr;
};
template <class Family> struct LaneKernelOf<Family, std::void_t<decltype(Family::kLaneKernel)>> {
  static constexpr simd::LaneKernel simd::LaneKernels::*value = Family::kLaneKernel;
};
template <class Family, class Effects>
constexpr bool has_lanes = Effects::kShared &&LaneKernelOf<Family>::value != nullptr;

// Family::kPairKernel, the family's lane form at two effects on columns,
// where it declares one, else null.
template <class Family, class = void> struct PairKernelOf {
  static constexpr simd::PairKernel simd::LaneKernels::*value = nullptr;
};
template <class Family> struct PairKernelOf<Family, std::void_t<decltype(Family::kPairKernel)>> {
  static constexpr simd::PairKernel simd::LaneKernels::*value = Family::kPairKernel;
};
template <class Family, class Effects>
constexpr bool has_pair_lanes =
    std::is_same<Effects, Columns<2>>::value &&PairKernelOf<Family>::value != nullptr;

// Family::kSlopeKernel, the family's slopes at a shared effect in lanes,
// where it declares one, else null.
template <class Family, class = void> struct SlopeKernelOf {
  static constexpr simd::SlopeKernel simd::LaneKernels::*value = nullptr;
};
template <class Family> struct SlopeKernelOf<Family, std::void_t<decltype(Family::kSlopeKernel)>> {
  static constexpr simd::SlopeKernel simd::LaneKernels::*value = Family::kSlopeKernel;
};
template <class Family, class Effects>
constexpr bool has_slope_lanes =
    Effects::kShared &&SlopeKernelOf<Family>::value != nullptr &&side_count<Family> == 0 &&
    Family::kExtraScores == 0;

// The pass by the active lane kernel (simd/lanes.h): the same terms, summed
// in lanes.  Families with a lane form use the shared mean exp(eta_t) exp(b).
template <bool Newton, class Family, class Effects, class Prior>
inline PassSums<1> observe_lanes(const simd::LaneKernels &kernels,
                                 const Problem<Family, Effects, Prior> &P, Index start, Index size,
                                 const double *b, double *rbuf) {
  const Means<Family, Effects> means(b);
  const simd::LaneRun run{
      P.family.y + start, P.eta + start, P.mean + start, b[0], means.B, size, rbuf};
  simd::LaneSums out;
  (kernels.*LaneKernelOf<Family>::value)(run, Newton, out);
  PassSums<1> s;
  s.h = out.h;
  s.S[0] = out.S;
  s.W[0] = out.W;
  return s;
}

// The same at two effects on the columns of Z; the means are the lanes'
// exp(eta_t + Z_t b), not the scalar library's, so the terms differ from the
// scalar pass's by an ulp or so of mu.
template <bool Newton, class Family, class Prior>
inline PassSums<2> observe_pair_lanes(const simd::LaneKernels &kernels,
                                      const Problem<Family, Columns<2>, Prior> &P, Index start,
                                      Index size, const double *b, double *rbuf) {
  const Columns<2> &E = P.effects;
  const simd::PairRun run{
      P.family.y + start, P.eta + start, E.Z + start, E.Z + E.N + start, b[0], b[1], size, rbuf};
  simd::PairSums out;
  (kernels.*PairKernelOf<Family>::value)(run, Newton, out);
  PassSums<2> s;
  s.h = out.h;
  for (int a = 0; a < 2; ++a)
    s.S[a] = out.S[a];
  for (int k = 0; k < 3; ++k)
    s.W[k] = out.W[k];
  return s;
}

// Newton adds the curvature sums; the point pass keeps every r_t in rbuf
// (and after them, size values per side, the side scores) and the extra
// score.  The scalar loop is the reference; families with a lane form take
// the active lane kernel, where there is one.
template <bool Newton, class Family, class Effects, class Prior>
inline PassSums<Effects::kDims> observe(const Problem<Family, Effects, Prior> &P, Index start,
                                        Index size, const double *b, double *rbuf) {
  constexpr int Q = Effects::kDims;
  if constexpr (has_lanes<Family, Effects>)
    if (const simd::LaneKernels *kernels = simd::active_kernels())
      return observe_lanes<Newton>(*kernels, P, start, size, b, rbuf);
  if constexpr (has_pair_lanes<Family, Effects>)
    if (const simd::LaneKernels *kernels = simd::active_kernels())
      return observe_pair_lanes<Newton>(*kernels, P, start, size, b, rbuf);
  // Local accumulators, not the returned object: that one may live in the
  // caller's frame, where the stores to rbuf could alias it and keep every
  // sum in memory.
  double h = 0.0, S[Q] = {}, W[packed<Q>] = {}, x = 0.0;
  const Effects &E = P.effects;
  const Means<Family, Effects> means(b);
  double product = 1.0;
  double ds[kMaxSides];
  for (Index t = start; t < start + size; ++t) {
    const double eta = P.eta[t] + E.shift(t, b);
    const double mu = means.at(P.mean, t, eta);
    const Term tm = family_term<Newton>(P.family, t, eta, mu, ds);
    h = h + tm.d;
    if constexpr (deferred_log<Family>) {
      product = product * tm.g;
      if (product > kFlushAbove) {
        h = h - std::log(product);
        product = 1.0;
      }
    }
    if constexpr (Effects::kShared) {
      S[0] = S[0] + tm.r;
      if constexpr (Newton)
        W[0] = W[0] + tm.w;
    } else {
      double zc[Q];
      for (int a = 0; a < Q; ++a) {
        zc[a] = E.column(t, a);
        S[a] = S[a] + tm.r * zc[a];
      }
      if constexpr (Newton) {
        int k = 0;
        for (int c = 0; c < Q; ++c)
          for (int a = c; a < Q; ++a, ++k)
            W[k] = W[k] + tm.w * (zc[a] * zc[c]);
      }
    }
    if constexpr (!Newton) {
      rbuf[t - start] = tm.r;
      for (int m = 0; m < side_count<Family>; ++m)
        rbuf[static_cast<Index>(m + 1) * size + (t - start)] = ds[m];
      if constexpr (Family::kExtraScores > 0)
        x = x + tm.x;
    }
  }
  if constexpr (deferred_log<Family>)
    h = h - std::log(product);
  PassSums<Q> s;
  s.h = h;
  for (int a = 0; a < Q; ++a)
    s.S[a] = S[a];
  for (int k = 0; k < packed<Q>; ++k)
    s.W[k] = W[k];
  s.x = x;
  return s;
}

// The sums the exact gradient needs at the mode (full Q x Q arrays): S, W,
// T[a][c][e] = sum w3 Z_a Z_c Z_e, Rx, Wx, and per fixed effect j
// A_j = sum w x_j Z (p x Q) and B_j = sum w3 x_j Z Z^T (p x Q x Q), then
// the same per side parameter (side.h).
template <int Q> struct SlopeSums {
  double S[Q] = {}, W[Q][Q] = {}, T[Q][Q][Q] = {}, Rx[Q] = {}, Wx[Q][Q] = {};
  double *A, *B;
};

// A side parameter's columns of A and B at observation t: -rs c Z and
// ws c Z Z^T (side.h).
template <class Family, class Effects, class Prior>
inline void add_side_slopes(const Problem<Family, Effects, Prior> &P, Index t, const double *zc,
                            const SideSlopes &ss, SlopeSums<Effects::kDims> &s) {
  constexpr int Q = Effects::kDims;
  const Index p = static_cast<Index>(P.design.p);
  for (int m = 0; m < side_count<Family>; ++m)
    P.family.side_row(t, m, [&](Index j, double c) {
      double *Aj = s.A + (p + j) * Q, *Bj = s.B + (p + j) * Q * Q;
      const double rc = ss.rs[m] * c, wc = ss.ws[m] * c;
      for (int a = 0; a < Q; ++a) {
        Aj[a] = Aj[a] - rc * zc[a];
        for (int e = 0; e < Q; ++e)
          Bj[a * Q + e] = Bj[a * Q + e] + wc * (zc[a] * zc[e]);
      }
    });
}

// The slopes of a shared effect by the active lane kernel: w_t and w3_t
// (into the caller's w and w3, size values each) in lanes, then A_j and B_j
// summed from them in the scalar loop's order, so that only S, W and T
// differ from its sums (by their order).
template <class Family, class Effects, class Prior>
inline void gather_slopes_lanes(const simd::LaneKernels &kernels,
                                const Problem<Family, Effects, Prior> &P, Index start, Index size,
                                const double *b, SlopeSums<1> &s, double *w, double *w3) {
  const Means<Family, Effects> means(b);
  const simd::LaneRun run{
      P.family.y + start, P.eta + start, P.mean + start, b[0], means.B, size, nullptr};
  simd::LaneSlopes out;
  (kernels.*SlopeKernelOf<Family>::value)(run, w, w3, out);
  s.S[0] = out.S;
  s.W[0][0] = out.W;
  s.T[0][0][0] = out.T;
  const Index N = P.design.N;
  for (int j = 0; j < P.design.p; ++j) {
    const double *x = P.design.X + N * static_cast<Index>(j) + start;
    double a = 0.0, bj = 0.0;
    for (Index t = 0; t < size; ++t) {
      a = a + w[t] * x[t];
      bj = bj + w3[t] * x[t];
    }
    s.A[j] = a;
    s.B[j] = bj;
  }
}

// w and w3, when not null, are scratch of size values each for the lane
// kernel.
template <class Family, class Effects, class Prior>
inline void gather_slopes(const Problem<Family, Effects, Prior> &P, Index start, Index size,
                          const double *b, SlopeSums<Effects::kDims> &s, double *w = nullptr,
                          double *w3 = nullptr) {
  constexpr int Q = Effects::kDims;
  const int p = P.design.p;
  const Index N = P.design.N;
  if constexpr (has_slope_lanes<Family, Effects>)
    if (const simd::LaneKernels *kernels = simd::active_kernels())
      if (w != nullptr && w3 != nullptr)
        return gather_slopes_lanes(*kernels, P, start, size, b, s, w, w3);
  for (Index k = 0; k < static_cast<Index>(P.linear_params()) * (Q + Q * Q); ++k)
    s.A[k] = 0.0;
  const Means<Family, Effects> means(b);
  double ds[kMaxSides];
  SideSlopes ss;
  for (Index t = start; t < start + size; ++t) {
    const double eta = P.eta[t] + P.effects.shift(t, b);
    const double mu = means.at(P.mean, t, eta);
    const Term tm = family_term<false>(P.family, t, eta, mu, ds);
    const Slopes sl = family_slopes(P.family, t, eta, mu, ss);
    double zc[Q];
    for (int a = 0; a < Q; ++a)
      zc[a] = P.effects.column(t, a);
    for (int a = 0; a < Q; ++a) {
      s.S[a] = s.S[a] + tm.r * zc[a];
      s.Rx[a] = s.Rx[a] + sl.rx * zc[a];
      for (int c = 0; c < Q; ++c) {
        s.W[a][c] = s.W[a][c] + sl.w * (zc[a] * zc[c]);
        s.Wx[a][c] = s.Wx[a][c] + sl.wx * (zc[a] * zc[c]);
        for (int e = 0; e < Q; ++e)
          s.T[a][c][e] = s.T[a][c][e] + sl.w3 * (zc[a] * zc[c] * zc[e]);
      }
    }
    for (int j = 0; j < p; ++j) {
      const double xj = P.design.X[t + N * static_cast<Index>(j)];
      double *Aj = s.A + static_cast<Index>(j) * Q, *Bj = s.B + static_cast<Index>(j) * Q * Q;
      for (int a = 0; a < Q; ++a) {
        Aj[a] = Aj[a] + sl.w * (xj * zc[a]);
        for (int c = 0; c < Q; ++c)
          Bj[a * Q + c] = Bj[a * Q + c] + sl.w3 * (xj * (zc[a] * zc[c]));
      }
    }
    if constexpr (0 < side_count<Family>)
      add_side_slopes(P, t, zc, ss, s);
  }
}

} // namespace agq
} // namespace velmoran

#endif
