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

// Family::kColumnsKernel, the family's lane form at three to
// simd::kMaxLaneColumns effects on columns, where it declares one, else null.
template <class Family, class = void> struct ColumnsKernelOf {
  static constexpr simd::ColumnsKernel simd::LaneKernels::*value = nullptr;
};
template <class Family>
struct ColumnsKernelOf<Family, std::void_t<decltype(Family::kColumnsKernel)>> {
  static constexpr simd::ColumnsKernel simd::LaneKernels::*value = Family::kColumnsKernel;
};
template <class Family, class Effects>
constexpr bool has_column_lanes =
    std::is_same<Effects, Columns<Effects::kDims>>::value &&Effects::kDims >= 3 &&
    Effects::kDims <= simd::kMaxLaneColumns &&ColumnsKernelOf<Family>::value != nullptr;
// Family::kRowKernel, a lane form that reads the trial counts or prior
// weights (lane_trials(), lane_weights() where the family has them, beside
// lane_responses()), else null.
template <class Family, class = void> struct RowKernelOf {
  static constexpr simd::RowKernel simd::LaneKernels::*value = nullptr;
};
template <class Family> struct RowKernelOf<Family, std::void_t<decltype(Family::kRowKernel)>> {
  static constexpr simd::RowKernel simd::LaneKernels::*value = Family::kRowKernel;
};
template <class Family, class Effects>
constexpr bool has_row_lanes = Effects::kShared &&RowKernelOf<Family>::value != nullptr;

template <class Family, class = void> struct LaneTrials {
  static const int *of(const Family &) { return nullptr; }
};
template <class Family>
struct LaneTrials<Family, std::void_t<decltype(std::declval<const Family &>().lane_trials())>> {
  static const int *of(const Family &f) { return f.lane_trials(); }
};
template <class Family, class = void> struct LaneWeights {
  static const double *of(const Family &) { return nullptr; }
};
template <class Family>
struct LaneWeights<Family, std::void_t<decltype(std::declval<const Family &>().lane_weights())>> {
  static const double *of(const Family &f) { return f.lane_weights(); }
};

template <bool Newton, class Family, class Effects, class Prior>
inline PassSums<1> observe_row_lanes(const simd::LaneKernels &kernels,
                                     const Problem<Family, Effects, Prior> &P, Index start,
                                     Index size, const double *b, double *rbuf) {
  const Means<Family, Effects> means(b);
  const int *trials = LaneTrials<Family>::of(P.family);
  const double *weight = LaneWeights<Family>::of(P.family);
  const simd::RowRun run{P.family.lane_responses() + start,
                         trials != nullptr ? trials + start : nullptr,
                         P.eta + start,
                         P.mean != nullptr ? P.mean + start : nullptr,
                         weight != nullptr ? weight + start : nullptr,
                         b[0],
                         means.B,
                         size,
                         rbuf};
  simd::LaneSums out;
  (kernels.*RowKernelOf<Family>::value)(run, Newton, out);
  PassSums<1> s;
  s.h = out.h;
  s.S[0] = out.S;
  s.W[0] = out.W;
  return s;
}

// Family::kCountKernel, a lane form with per-row constants and an extra
// score (the family's lane_run() gives its part of the inputs), else null.
template <class Family, class = void> struct CountKernelOf {
  static constexpr simd::CountKernel simd::LaneKernels::*value = nullptr;
};
template <class Family> struct CountKernelOf<Family, std::void_t<decltype(Family::kCountKernel)>> {
  static constexpr simd::CountKernel simd::LaneKernels::*value = Family::kCountKernel;
};
template <class Family, class Effects>
constexpr bool has_count_lanes = Effects::kShared &&CountKernelOf<Family>::value != nullptr;

template <bool Newton, class Family, class Effects, class Prior>
inline PassSums<1> observe_count_lanes(const simd::LaneKernels &kernels,
                                       const Problem<Family, Effects, Prior> &P, Index start,
                                       Index size, const double *b, double *rbuf) {
  const Means<Family, Effects> means(b);
  simd::CountRun run = P.family.lane_run(start);
  run.eta = P.eta + start;
  run.mean = P.mean + start;
  run.b = b[0];
  run.B = means.B;
  run.n = size;
  run.rbuf = rbuf;
  simd::CountSums out;
  (kernels.*CountKernelOf<Family>::value)(run, Newton, out);
  PassSums<1> s;
  s.h = out.h;
  s.S[0] = out.S;
  s.W[0] = out.W;
  s.x = out.x;
  return s;
}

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

// The same at three or more effects on columns, as the pair's.
template <bool Newton, class Family, class Effects, class Prior>
inline PassSums<Effects::kDims>
observe_column_lanes(const simd::LaneKernels &kernels, const Problem<Family, Effects, Prior> &P,
                     Index start, Index size, const double *b, double *rbuf) {
  constexpr int Q = Effects::kDims;
  const Effects &E = P.effects;
  const simd::ColumnsRun run{P.family.y + start, P.eta + start, E.Z + start, E.N, b, Q, size, rbuf};
  simd::ColumnsSums out;
  (kernels.*ColumnsKernelOf<Family>::value)(run, Newton, out);
  PassSums<Q> s;
  s.h = out.h;
  for (int a = 0; a < Q; ++a)
    s.S[a] = out.S[a];
  for (int k = 0; k < packed<Q>; ++k)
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
  if constexpr (has_count_lanes<Family, Effects>)
    if (const simd::LaneKernels *kernels = simd::active_kernels())
      return observe_count_lanes<Newton>(*kernels, P, start, size, b, rbuf);
  if constexpr (has_row_lanes<Family, Effects>)
    if (const simd::LaneKernels *kernels = simd::active_kernels())
      return observe_row_lanes<Newton>(*kernels, P, start, size, b, rbuf);
  if constexpr (has_pair_lanes<Family, Effects>)
    if (const simd::LaneKernels *kernels = simd::active_kernels())
      return observe_pair_lanes<Newton>(*kernels, P, start, size, b, rbuf);
  if constexpr (has_column_lanes<Family, Effects>)
    if (const simd::LaneKernels *kernels = simd::active_kernels())
      return observe_column_lanes<Newton>(*kernels, P, start, size, b, rbuf);
  // Local accumulators, not the returned object: that one may live in the
  // caller's frame, where the stores to rbuf could alias it and keep every
  // sum in memory.
  double h = 0.0, S[Q] = {}, W[packed<Q>] = {}, x = 0.0;
  const Effects &E = P.effects;
  const Means<Family, Effects> means(b);
  double product = 1.0;
  double ds[kMaxSides];
  constexpr bool moving = moving_side<Family>;
  static_assert(!moving || !Effects::kShared, "a moving side value needs its own effect column");
  const double u = moving ? b[Q - 1] : 0.0;
  SideCurvature sc{0.0, 0.0};
  for (Index t = start; t < start + size; ++t) {
    const double eta = P.eta[t] + E.shift(t, b);
    const double mu = means.at(P.mean, t, eta);
    const Term tm = moving_term<Newton>(P.family, t, eta, mu, u, ds, sc);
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
      // s moves with u alone: b's design [Z_t, e_u] adds ds to u's score
      // and W2's side entries to u's row of the curvature.
      if constexpr (moving) {
        S[Q - 1] = S[Q - 1] + ds[0];
        if constexpr (Newton) {
          for (int a = 0; a < Q - 1; ++a)
            W[at<Q>(Q - 1, a)] = W[at<Q>(Q - 1, a)] + sc.es * zc[a];
          W[at<Q>(Q - 1, Q - 1)] = W[at<Q>(Q - 1, Q - 1)] + sc.ss;
        }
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

// The sums' entries along u of a side value moving with u = b_(Q-1), with
// b's design [Z_t, e_u] (Z_t's last entry 0): W2's side entries join S and
// W, the third derivatives T, the extra parameter's slopes Rx and Wx.  A
// fixed effect moves (eta, s) by (x_j, 0), a side parameter by (0, c), so
// A_j gains W2's entry in u times that move and B_j the third derivatives.
template <class Family, class Effects, class Prior>
inline void add_moving_slopes(const Problem<Family, Effects, Prior> &P, Index t, const double *zc,
                              double dsdt, const SideCurvature &sc, const SideSlopes &ss,
                              const MovingSlopes &ms, SlopeSums<Effects::kDims> &s) {
  constexpr int Q = Effects::kDims, u = Q - 1;
  const int p = P.design.p;
  const Index N = P.design.N;
  // W3 along (e, s): ees = ws, ess, sss.
  const double ees = ss.ws[0], ess = ms.ess, sss = ms.sss;
  s.S[u] = s.S[u] + dsdt;
  s.Rx[u] = s.Rx[u] + ms.sx;
  s.W[u][u] = s.W[u][u] + sc.ss;
  s.Wx[u][u] = s.Wx[u][u] + ms.ssx;
  s.T[u][u][u] = s.T[u][u][u] + sss;
  for (int a = 0; a < u; ++a) {
    s.W[a][u] = s.W[a][u] + sc.es * zc[a];
    s.W[u][a] = s.W[a][u];
    s.Wx[a][u] = s.Wx[a][u] + ms.esx * zc[a];
    s.Wx[u][a] = s.Wx[a][u];
    const double one = ess * zc[a];
    s.T[a][u][u] = s.T[a][u][u] + one;
    s.T[u][a][u] = s.T[u][a][u] + one;
    s.T[u][u][a] = s.T[u][u][a] + one;
    for (int c = 0; c < u; ++c) {
      const double two = ees * (zc[a] * zc[c]);
      s.T[a][c][u] = s.T[a][c][u] + two;
      s.T[a][u][c] = s.T[a][u][c] + two;
      s.T[u][a][c] = s.T[u][a][c] + two;
    }
  }
  auto add_move = [&](Index j, double along_eta, double along_s) {
    double *Aj = s.A + j * Q, *Bj = s.B + j * Q * Q;
    Aj[u] = Aj[u] + (sc.es * along_eta + sc.ss * along_s);
    const double Bau = ees * along_eta + ess * along_s, Buu = ess * along_eta + sss * along_s;
    for (int a = 0; a < u; ++a) {
      Bj[a * Q + u] = Bj[a * Q + u] + Bau * zc[a];
      Bj[u * Q + a] = Bj[u * Q + a] + Bau * zc[a];
    }
    Bj[u * Q + u] = Bj[u * Q + u] + Buu;
  };
  for (int j = 0; j < p; ++j)
    add_move(static_cast<Index>(j), P.design.X[t + N * static_cast<Index>(j)], 0.0);
  P.family.side_row(t, 0, [&](Index j, double c) { add_move(static_cast<Index>(p) + j, 0.0, c); });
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
  constexpr bool moving = moving_side<Family>;
  const double u = moving ? b[Q - 1] : 0.0;
  SideCurvature sc{0.0, 0.0};
  MovingSlopes ms{0.0, 0.0, 0.0, 0.0, 0.0};
  for (Index t = start; t < start + size; ++t) {
    const double eta = P.eta[t] + P.effects.shift(t, b);
    const double mu = means.at(P.mean, t, eta);
    const Term tm = moving_term<moving>(P.family, t, eta, mu, u, ds, sc);
    const Slopes sl = moving_slopes(P.family, t, eta, mu, u, ss, ms);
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
    if constexpr (moving)
      add_moving_slopes(P, t, zc, ds[0], sc, ss, ms, s);
  }
}

} // namespace agq
} // namespace velmoran

#endif
