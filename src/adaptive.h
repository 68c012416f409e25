// Adaptive Gauss-Hermite integration of the clusters: the skeleton of every
// agq_* entry point.
//
// The random effects of cluster i are b = F z, z ~ N(0, I_D), D = 1 or 2, F
// the scale sigma or the lower-triangular factor R.  In z the joint log
// density of the cluster is
//   h(z) = sum_t d(y_t | eta_t + Z_t F z) - |z|^2 / 2 [+ q_i(z_1)],
// well defined at sigma = 0 or a singular R.  Per cluster:
//  1. Newton's method on h from the caller's start (the warm-start modes, 0
//     where none), with step halving while h decreases, an iteration cap,
//     and the prior curvature I as fallback where the Hessian is not
//     negative definite or not finite.  A start where h overflows is left
//     by doubling steps, slow linear progress far from the mode by longer
//     steps, and a warm start that still fails is replaced by 0 (mode()).  The step is measured in
//     posterior standard deviations (the Newton decrement sqrt(s^T H s)): it is done below the
//     tolerance, and a full step below sqrt(tolerance) is the last, since the next would be below
//     the tolerance by quadratic convergence.
//  2. H = I + F^T (sum_t w_t Z_t Z_t^T) F [- q''] at the mode zhat and the
//     lower Cholesky factor L of H^-1; the caller's Gauss-Hermite nodes x_k
//     for the standard normal (weights w_k summing to 1, the product rule
//     over M^2 pairs in 2-D) are placed at z_k = zhat + L x_k, and
//       log L_i = h(zhat) + log|L| + log sum_k w_k exp(h(z_k) - h(zhat) + |x_k|^2 / 2).
//     The sum is shifted by the mode's value, so no cluster size, count or
//     parameter under- or overflows it.  One node (0, weight 1) gives the
//     Laplace approximation.
//  3. Scores: the expectation, under the adapted weights, of the
//     complete-data score with z held fixed: beta_j: sum_t X[t, j] r_t;
//     factor entry F_ac: sum_t r_t Z[t, a] z_c; the family's extra
//     parameter: sum_t x_t.  The beta sums are taken once per cluster from
//     the weighted mean of every r_t over the points, not per point.  For
//     families with slopes() (and, with the hook, quadratic_slopes()) the
//     motion of the points with the parameters is added (add_rule_motion),
//     which makes the gradient the exact derivative of the returned
//     log-likelihood at any number of nodes; without it the two agree only
//     to the accuracy of the rule (skewed clusters at 10 nodes: 1e-4 and
//     worse), which would leave an optimiser's gradient and objective at odds.
// Every cluster writes its own slots; the totals are the exact sums of the
// per-cluster values rounded once (exact_sum.h), so results are
// bit-identical at any thread count and equal to the totals formed from
// the per-cluster outputs in any split and any order.
//
// A family (agq_families.h) supplies Term term<Curvature>(t, eta, mu),
// optionally Slopes slopes(t, eta, mu) (the exact gradient, above), and
//   kUsesMean      term() reads mu = exp(eta) (formed here, as exp(eta_t)
//                  exp(b) with one exp per point where the shift is shared)
//   kExtraScores   0, or 1 for a score written at extra_at
//   kDeferredLog   term() hands part of d over as a factor g (see Term);
//                  optional, false where absent
//   kHasQuadratic  the two-part hook below.
//
// Hook for families with a per-cluster quadratic in z_1 (D = 1 only): with
// kHasQuadratic = true the family defines
//   static constexpr int kReColumns;          // columns of its cluster_re rows
//   Quadratic quadratic(int i, Index start, Index size) const;
//   void quadratic_scores(int i, Index start, Index size, const Quadratic &q,
//                         double mean_z, double mean_zz, double *score) const;
//   void effects(int i, Index start, Index size, const Quadratic &q,
//                double z_mode, double z_var, double *re) const;
// q(z) = c0 + c1 z + c2 z^2 enters h (value, Newton gradient and Hessian,
// point log weights), its constant c0 once per cluster: c0 may be huge
// (-1e13 at a tiny residual sd), and added at every point it would cost
// the node values eps |c0| and make Newton's slack scale with it.
// quadratic_scores receives the posterior moments E z, E z^2 under the
// adapted weights and adds the scores of parameters that enter only q to the cluster's score row
// (npar contiguous entries, already holding the skeleton's beta, factor and extra scores, zero
// elsewhere). effects writes the cluster's kReColumns random-effect outputs (z_var is the
// conditional variance 1 / H of z at the mode).  For the exact gradient the family also defines
//   void quadratic_slopes(int i, Index start, Index size, const Quadratic &q,
//                         double *dc1, double *dc2) const;
// writing the derivatives of c1 and c2 in every par entry (npar each,
// zeroed on entry).  All of them run on worker threads: no R API, no
// allocation.
#ifndef VELMORAN_ADAPTIVE_H
#define VELMORAN_ADAPTIVE_H

#include "exact_sum.h"
#include "frame.h"
#include "parallel.h"

#include <cfloat>
#include <type_traits>
#include <utility>

namespace velmoran {
namespace agq {

constexpr double kDefaultTolerance = 1e-10;
constexpr int kDefaultIterations = 50;
// A step halved this often (to 1e-9 of its length) has no ascent left.
constexpr int kMaxHalvings = 30;
// Point weights exp(h(z_k) - shift) stay below exp(kRescaleAbove); only a
// start far from the mode can reach it, and then the shift moves up.
constexpr double kRescaleAbove = 600.0;

// One observation's contribution at one value of the effects (see the
// families in agq_families.h): log-density term d - log(g), score factor
// r = dd/deta, curvature w = -d2d/deta2 and the extra score x.  Families
// with kDeferredLog hand over a factor g in [1, kMaxDeferred] whose
// logarithm the pass takes once per product of many: logarithms are the
// bulk of the work, and a product of k factors rounds by at most k ulp
// (the log-likelihood by k ulp of 1, absolutely).  Other families leave g
// unread.
struct Term {
  double d, r, w, x, g;
};
constexpr double kMaxDeferred = 1e100;
// The running product is logged and restarted above this, so it never
// exceeds kFlushAbove * kMaxDeferred = 1e300.
constexpr double kFlushAbove = 1e200;

// Derivatives at the mode for the exact gradient of the rule: the
// curvature w, its slope w3 = dw/deta, and the derivatives of r and w in the
// family's extra parameter.
struct Slopes {
  double w, w3, rx, wx;
};

struct Quadratic {
  double c0, c1, c2;
};

struct Control {
  double tolerance;
  int iterations;
};

// The random-effect part of the linear predictor, Z_t b with b = F z, F
// packed column by column (F11 [, F21, F22]).
// One intercept: the same shift b at every observation of the cluster.
struct Intercept {
  static constexpr int kDims = 1;
  static constexpr bool kShared = true;
  double F[3];
  double column(Index, int) const { return 1.0; }
  double shift(Index, const double *b) const { return b[0]; }
};

// One effect on a covariate column Z (a random slope).
struct Slope {
  static constexpr int kDims = 1;
  static constexpr bool kShared = false;
  const double *Z;
  double F[3];
  double column(Index t, int) const { return Z[t]; }
  double shift(Index t, const double *b) const { return Z[t] * b[0]; }
};

// Two correlated effects on the columns of the N x 2 matrix Z.
struct Pair {
  static constexpr int kDims = 2;
  static constexpr bool kShared = false;
  const double *Z;
  Index N;
  double F[3];
  double column(Index t, int a) const { return Z[t + N * static_cast<Index>(a)]; }
  double shift(Index t, const double *b) const { return Z[t] * b[0] + Z[t + N] * b[1]; }
};

struct Outputs {
  double *modes, *loglik, *grad, *cluster_loglik, *cluster_score, *cluster_re, *info;
};

// What every cluster of one call shares.
template <class Family, class Effects> struct Problem {
  const Family &family;
  Effects effects;
  Design design;      // fixed effects of the family's linear predictor
  const double *eta;  // fixed linear predictor (offset included), N values
  const double *mean; // exp(eta_t) where a positive normal double, else NaN; or null
  Index npar, effect_at, extra_at;
  const double *nodes, *weights;
  Index M;
  Control control;
};

template <int D> constexpr int packed = D *(D + 1) / 2;

// Family::kDeferredLog where the family declares it, else false.
template <class Family, class = void> struct DeferredLog { static constexpr bool value = false; };
template <class Family> struct DeferredLog<Family, std::void_t<decltype(Family::kDeferredLog)>> {
  static constexpr bool value = Family::kDeferredLog;
};
template <class Family> constexpr bool deferred_log = DeferredLog<Family>::value;

// Families with slopes() get the exact derivative of the rule's value; a
// family with the quadratic hook also needs quadratic_slopes().
template <class Family, class = void> struct HasSlopes { static constexpr bool value = false; };
template <class Family>
struct HasSlopes<Family,
                 std::void_t<decltype(std::declval<const Family &>().slopes(Index{}, 0.0, 0.0))>> {
  static constexpr bool value = true;
};
template <class Family, class = void> struct HasQuadraticSlopes {
  static constexpr bool value = false;
};
template <class Family>
struct HasQuadraticSlopes<Family,
                          std::void_t<decltype(std::declval<const Family &>().quadratic_slopes(
                              0, Index{}, Index{}, std::declval<const Quadratic &>(),
                              static_cast<double *>(nullptr), static_cast<double *>(nullptr)))>> {
  static constexpr bool value = true;
};
template <class Family>
constexpr bool exact_gradient = HasSlopes<Family>::value &&
                                (!Family::kHasQuadratic || HasQuadraticSlopes<Family>::value);

// Sums of one pass over a cluster's observations, in the space of Z.
template <int D> struct PassSums {
  double h = 0.0;
  double S[D] = {};         // sum_t r_t Z[t, a]
  double W[packed<D>] = {}; // sum_t w_t Z[t, a] Z[t, c], packed
  double x = 0.0;           // sum_t of the extra score
};

inline void factor_times(const double *F, int D, const double *z, double *b) {
  b[0] = F[0] * z[0];
  if (D == 2)
    b[1] = F[1] * z[0] + F[2] * z[1];
}

// One pass at effects b; Newton adds the curvature sums, the point pass
// keeps every r_t in rbuf and the extra score.
template <bool Newton, class Family, class Effects>
inline PassSums<Effects::kDims> observe(const Problem<Family, Effects> &P, Index start, Index size,
                                        const double *b, double *rbuf) {
  constexpr int D = Effects::kDims;
  PassSums<D> s;
  const Effects &E = P.effects;
  // exp(b) once per point: mu = exp(eta_t) exp(b), recomputed from eta where
  // either factor or the product is not a positive normal double.
  double B = 0.0;
  if constexpr (Family::kUsesMean && Effects::kShared) {
    B = std::exp(b[0]);
    B = std::isnormal(B) ? B : std::numeric_limits<double>::quiet_NaN();
  }
  double product = 1.0;
  for (Index t = start; t < start + size; ++t) {
    const double eta = P.eta[t] + E.shift(t, b);
    double mu = 0.0;
    if constexpr (Family::kUsesMean) {
      if constexpr (Effects::kShared) {
        mu = P.mean[t] * B;
        if (!std::isnormal(mu))
          mu = std::exp(eta);
      } else {
        mu = std::exp(eta);
      }
    }
    const Term tm = P.family.template term<Newton>(t, eta, mu);
    s.h = s.h + tm.d;
    if constexpr (deferred_log<Family>) {
      product = product * tm.g;
      if (product > kFlushAbove) {
        s.h = s.h - std::log(product);
        product = 1.0;
      }
    }
    if constexpr (Effects::kShared) {
      s.S[0] = s.S[0] + tm.r;
      if constexpr (Newton)
        s.W[0] = s.W[0] + tm.w;
    } else {
      double zc[D];
      for (int a = 0; a < D; ++a) {
        zc[a] = E.column(t, a);
        s.S[a] = s.S[a] + tm.r * zc[a];
      }
      if constexpr (Newton) {
        int k = 0;
        for (int c = 0; c < D; ++c)
          for (int a = c; a < D; ++a, ++k)
            s.W[k] = s.W[k] + tm.w * (zc[a] * zc[c]);
      }
    }
    if constexpr (!Newton) {
      rbuf[t - start] = tm.r;
      if constexpr (Family::kExtraScores > 0)
        s.x = s.x + tm.x;
    }
  }
  if constexpr (deferred_log<Family>)
    s.h = s.h - std::log(product);
  return s;
}

// h, its gradient and the negative Hessian H (packed) at z.
template <int D> struct State {
  double z[D];
  double h;
  double g[D];
  double H[packed<D>];
};

// Lower Cholesky factor of the packed symmetric H; false unless H is
// positive definite with finite entries.
template <int D> inline bool cholesky(const double *H, double *C) {
  if (!(H[0] > 0.0) || !std::isfinite(H[0]))
    return false;
  C[0] = std::sqrt(H[0]);
  if constexpr (D == 2) {
    C[1] = H[1] / C[0];
    const double rest = H[2] - C[1] * C[1];
    if (!(rest > 0.0) || !std::isfinite(rest) || !std::isfinite(C[1]))
      return false;
    C[2] = std::sqrt(rest);
  }
  return true;
}

// s = H^-1 g from the Cholesky factor C of H.
template <int D> inline void cholesky_solve(const double *C, const double *g, double *s) {
  if constexpr (D == 1) {
    s[0] = g[0] / (C[0] * C[0]);
  } else {
    const double u0 = g[0] / C[0];
    const double u1 = (g[1] - C[1] * u0) / C[2];
    s[1] = u1 / C[2];
    s[0] = (u0 - C[1] * s[1]) / C[0];
  }
}

// The lower Cholesky factor L of H^-1 and log|L| = -log det(H) / 2.  In 2-D,
// with H = [a b; b c] and the Schur complement s = a - b^2 / c:
// L = [1/sqrt(s) 0; -b / (c sqrt(s)) 1/sqrt(c)].
template <int D> inline double inverse_factor(const double *H, double *L) {
  if constexpr (D == 1) {
    L[0] = 1.0 / std::sqrt(H[0]);
    return -0.5 * std::log(H[0]);
  } else {
    const double a = H[0], b = H[1], c = H[2];
    const double schur = a - (b * b) / c;
    const double rs = std::sqrt(schur);
    L[0] = 1.0 / rs;
    L[1] = -b / (c * rs);
    L[2] = 1.0 / std::sqrt(c);
    return -0.5 * (std::log(c) + std::log(schur));
  }
}

// Per-worker scratch and the cluster being evaluated.
template <class Family, class Effects> class Cluster {
public:
  static constexpr int D = Effects::kDims;
  static constexpr int Q = packed<D>;

  Cluster(const Problem<Family, Effects> &P, int i, Index start, Index size, double *rbuf,
          double *rbar, double *slopes)
      : P_(P), i_(i), start_(start), size_(size), rbuf_(rbuf), rbar_(rbar), slopes_(slopes) {
    if constexpr (Family::kHasQuadratic) {
      static_assert(D == 1, "the quadratic hook acts on a single effect");
      q_ = P.family.quadratic(i, start, size);
    }
  }

  State<D> evaluate(const double *z) const {
    State<D> st;
    double b[D];
    for (int a = 0; a < D; ++a)
      st.z[a] = z[a];
    factor_times(P_.effects.F, D, z, b);
    const PassSums<D> s = observe<true>(P_, start_, size_, b, nullptr);
    const double *F = P_.effects.F;
    double zz = 0.0;
    for (int a = 0; a < D; ++a)
      zz = zz + z[a] * z[a];
    st.h = s.h - 0.5 * zz;
    if constexpr (D == 1) {
      st.g[0] = F[0] * s.S[0] - z[0];
      st.H[0] = 1.0 + (F[0] * F[0]) * s.W[0];
    } else {
      st.g[0] = (F[0] * s.S[0] + F[1] * s.S[1]) - z[0];
      st.g[1] = F[2] * s.S[1] - z[1];
      // F^T W F with W = [W0 W1; W1 W2]; wf = W F, column 0 and (1, 1).
      const double wf00 = s.W[0] * F[0] + s.W[1] * F[1];
      const double wf10 = s.W[1] * F[0] + s.W[2] * F[1], wf11 = s.W[2] * F[2];
      st.H[0] = 1.0 + (F[0] * wf00 + F[1] * wf10);
      st.H[1] = F[2] * wf10;
      st.H[2] = 1.0 + F[2] * wf11;
    }
    if constexpr (Family::kHasQuadratic) {
      st.h = st.h + z[0] * (q_.c1 + q_.c2 * z[0]);
      st.g[0] = st.g[0] + (q_.c1 + 2.0 * q_.c2 * z[0]);
      st.H[0] = st.H[0] - 2.0 * q_.c2;
    }
    return st;
  }

  // The mode from the caller's start.  h is concave in z for every family,
  // so Newton from any start reaches the one mode, but a stale start (the
  // previous call's mode after a large change of the factor) can sit where
  // exp(eta) overflows, or so far up the exponential wall that each step
  // gains one unit of eta and the cap is hit.  Such a run starts again from
  // 0, so that the result never depends on the start beyond the tolerance;
  // a start that works costs nothing extra.
  State<D> mode(const double *start, int *iterations, bool *trouble) const {
    bool at_zero = true;
    for (int a = 0; a < D; ++a)
      at_zero = at_zero && start[a] == 0.0;
    State<D> st = newton(start, iterations, trouble);
    if (at_zero || (std::isfinite(st.h) && !*trouble))
      return st;
    const double zero[D] = {};
    int more = 0;
    st = newton(zero, &more, trouble);
    *iterations = *iterations + more;
    return st;
  }

  // Where some exp(eta) overflows, h is -Inf but the sign of its gradient
  // still points away from the overflow: steps of doubling length that way
  // (up to 2^kMaxHalvings) find a finite start for Newton.
  State<D> leave_overflow(const State<D> &st) const {
    double dir[D];
    bool any = false;
    for (int a = 0; a < D; ++a) {
      dir[a] = st.g[a] > 0.0 ? 1.0 : st.g[a] < 0.0 ? -1.0 : 0.0;
      any = any || dir[a] != 0.0;
    }
    if (!any)
      return st;
    double length = 1.0;
    for (int k = 0; k <= kMaxHalvings; ++k, length = length * 2.0) {
      double z[D];
      for (int a = 0; a < D; ++a)
        z[a] = st.z[a] + length * dir[a];
      const State<D> next = evaluate(z);
      if (std::isfinite(next.h))
        return next;
    }
    return st;
  }

  // Safeguarded Newton from start; returns the state at the mode.
  State<D> newton(const double *start, int *iterations, bool *trouble) const {
    State<D> st = evaluate(start);
    *iterations = 0;
    *trouble = false;
    if (!std::isfinite(st.h))
      st = leave_overflow(st);
    if (!std::isfinite(st.h))
      return st;
    const double tol = P_.control.tolerance, last_below = std::sqrt(tol);
    for (;;) {
      double C[Q], step[D];
      double decrement;
      if (cholesky<D>(st.H, C)) {
        cholesky_solve<D>(C, st.g, step);
        double gs = 0.0;
        for (int a = 0; a < D; ++a)
          gs = gs + st.g[a] * step[a];
        decrement = std::sqrt(gs > 0.0 ? gs : 0.0);
      } else {
        // Not concave here: a gradient step under the prior's curvature.
        *trouble = true;
        double gg = 0.0;
        for (int a = 0; a < D; ++a) {
          step[a] = st.g[a];
          gg = gg + st.g[a] * st.g[a];
        }
        decrement = std::sqrt(gg);
      }
      if (!(decrement >= tol))
        return st; // converged (or a NaN gradient: nothing to gain)
      if (*iterations >= P_.control.iterations) {
        *trouble = true;
        return st;
      }
      ++*iterations;
      // Halve while h decreases beyond its rounding (a few ulp per term).
      const double slack = 64.0 * DBL_EPSILON * (std::fabs(st.h) + static_cast<double>(size_));
      double factor = 1.0;
      bool accepted = false;
      State<D> next;
      for (int k = 0; k <= kMaxHalvings; ++k, factor = factor * 0.5) {
        double z[D];
        for (int a = 0; a < D; ++a)
          z[a] = st.z[a] + factor * step[a];
        next = evaluate(z);
        if (next.h >= st.h - slack) {
          accepted = true;
          break;
        }
      }
      if (!accepted)
        return st; // no ascent left at working precision
      const bool last = factor == 1.0 && decrement < last_below;
      if (factor == 1.0 && decrement > 1.0 && newton_decrement(next) > 0.5 * decrement) {
        // Far from the mode and converging only linearly: on the wall of
        // an exponential (counts far below exp(eta)) each full step gains
        // about one unit of eta.  Longer steps along the same direction
        // while h still rises make that progress geometric.
        double length = 2.0;
        for (int k = 0; k < kMaxHalvings; ++k, length = length * 2.0) {
          double z[D];
          for (int a = 0; a < D; ++a)
            z[a] = st.z[a] + length * step[a];
          const State<D> longer = evaluate(z);
          if (!(longer.h > next.h))
            break;
          next = longer;
        }
      }
      st = next;
      if (last)
        return st;
    }
  }

  // sqrt(g^T H^-1 g), the distance to the Newton point in posterior sd;
  // 0 where H is not positive definite.
  static double newton_decrement(const State<D> &st) {
    double C[Q], step[D];
    if (!cholesky<D>(st.H, C))
      return 0.0;
    cholesky_solve<D>(C, st.g, step);
    double gs = 0.0;
    for (int a = 0; a < D; ++a)
      gs = gs + st.g[a] * step[a];
    return std::sqrt(gs > 0.0 ? gs : 0.0);
  }

  // The adaptive rule at the mode; fills the cluster's log-likelihood and
  // (scores) its score row, writes the mode and the effects.
  void integrate(const State<D> &at, bool scores, bool *trouble, double *loglik, double *row,
                 double *re) const {
    double H[Q], L[Q];
    for (int k = 0; k < Q; ++k)
      H[k] = at.H[k];
    double C[Q];
    if (!cholesky<D>(H, C)) {
      *trouble = true;
      for (int k = 0; k < Q; ++k)
        H[k] = (k == 0 || k == Q - 1) ? 1.0 : 0.0;
    }
    const double log_det_L = inverse_factor<D>(H, L);
    const double *F = P_.effects.F;
    double shift = at.h;
    double total = 0.0, acc[Q] = {}, extra = 0.0, mz = 0.0, mzz = 0.0;
    bool summed = false;
    double mean_g[D] = {}, moment_gx[Q] = {}; // packed (a, c), a >= c
    if (scores)
      for (Index t = 0; t < size_; ++t)
        rbar_[t] = 0.0;
    const Index M = P_.M, count = D == 1 ? M : M * M;
    for (Index k = 0; k < count; ++k) {
      double x[D], z[D], b[D], wk;
      if constexpr (D == 1) {
        x[0] = P_.nodes[k];
        wk = P_.weights[k];
        z[0] = at.z[0] + L[0] * x[0];
      } else {
        const Index k1 = k / M, k2 = k % M;
        x[0] = P_.nodes[k1];
        x[1] = P_.nodes[k2];
        wk = P_.weights[k1] * P_.weights[k2];
        z[0] = at.z[0] + L[0] * x[0];
        z[1] = at.z[1] + (L[1] * x[0] + L[2] * x[1]);
      }
      factor_times(F, D, z, b);
      const PassSums<D> s = observe<false>(P_, start_, size_, b, rbuf_);
      double zz = 0.0, xx = 0.0;
      for (int a = 0; a < D; ++a) {
        zz = zz + z[a] * z[a];
        xx = xx + x[a] * x[a];
      }
      double h = s.h - 0.5 * zz;
      if constexpr (Family::kHasQuadratic)
        h = h + z[0] * (q_.c1 + q_.c2 * z[0]);
      double exponent = (h - shift) + 0.5 * xx;
      if (!summed && exponent < -kRescaleAbove && exponent > -DBL_MAX && wk > 0.0) {
        // Nothing summed yet and this point would underflow: Newton
        // stopped short of the mode (at its cap or a coarse tolerance), so
        // the value there is no shift for the sum; this point's is.  The
        // sums are all zero, nothing needs rescaling.
        shift = shift + exponent;
        exponent = 0.0;
      }
      if (exponent > kRescaleAbove) {
        // Far above the mode's value: move the shift so that nothing overflows.
        const double c = std::exp(-exponent);
        total = total * c;
        extra = extra * c;
        mz = mz * c;
        mzz = mzz * c;
        for (int j = 0; j < D; ++j)
          mean_g[j] = mean_g[j] * c;
        for (int j = 0; j < Q; ++j)
          moment_gx[j] = moment_gx[j] * c;
        for (int j = 0; j < Q; ++j)
          acc[j] = acc[j] * c;
        if (scores)
          for (Index t = 0; t < size_; ++t)
            rbar_[t] = rbar_[t] * c;
        shift = shift + exponent;
        exponent = 0.0;
      }
      const double e = wk * std::exp(exponent);
      // A point of no weight adds exactly 0; its terms (which may have
      // overflowed where the weight underflowed) never meet it as 0 * Inf.
      if (e == 0.0)
        continue;
      summed = true;
      total = total + e;
      if (!scores)
        continue;
      for (Index t = 0; t < size_; ++t)
        rbar_[t] = rbar_[t] + e * rbuf_[t];
      int j = 0;
      for (int c = 0; c < D; ++c)
        for (int a = c; a < D; ++a, ++j)
          acc[j] = acc[j] + e * (z[c] * s.S[a]);
      if constexpr (Family::kExtraScores > 0)
        extra = extra + e * s.x;
      if constexpr (exact_gradient<Family>) {
        // The gradient in z at the point, for the motion of the points.
        double g[D];
        if constexpr (D == 1) {
          g[0] = F[0] * s.S[0] - z[0];
          if constexpr (Family::kHasQuadratic)
            g[0] = g[0] + (q_.c1 + 2.0 * q_.c2 * z[0]);
        } else {
          g[0] = (F[0] * s.S[0] + F[1] * s.S[1]) - z[0];
          g[1] = F[2] * s.S[1] - z[1];
        }
        for (int a = 0; a < D; ++a)
          mean_g[a] = mean_g[a] + e * g[a];
        // Packed like the factor: (0, 0), (1, 0), (1, 1).
        int m = 0;
        for (int c = 0; c < D; ++c)
          for (int a = c; a < D; ++a, ++m)
            moment_gx[m] = moment_gx[m] + e * (g[a] * x[c]);
      }
      if constexpr (Family::kHasQuadratic) {
        mz = mz + e * z[0];
        mzz = mzz + e * (z[0] * z[0]);
      }
    }
    *loglik = (shift + std::log(total)) + log_det_L;
    if constexpr (Family::kHasQuadratic)
      *loglik = *loglik + q_.c0;
    if (scores) {
      const Index N = P_.design.N;
      for (Index j = 0; j < P_.npar; ++j)
        row[j] = 0.0;
      for (int j = 0; j < P_.design.p; ++j) {
        const double *col = P_.design.X + N * static_cast<Index>(j) + start_;
        double sum = 0.0;
        for (Index t = 0; t < size_; ++t)
          sum = sum + col[t] * rbar_[t];
        row[j] = sum / total;
      }
      for (int k = 0; k < Q; ++k)
        row[P_.effect_at + static_cast<Index>(k)] = acc[k] / total;
      if constexpr (Family::kExtraScores > 0)
        row[P_.extra_at] = extra / total;
      if constexpr (Family::kHasQuadratic)
        P_.family.quadratic_scores(i_, start_, size_, q_, mz / total, mzz / total, row);
      if constexpr (exact_gradient<Family>) {
        if (!*trouble) {
          double Eg[D], Egx[Q];
          for (int a = 0; a < D; ++a)
            Eg[a] = mean_g[a] / total;
          for (int k = 0; k < Q; ++k)
            Egx[k] = moment_gx[k] / total;
          add_rule_motion(at, H, L, Eg, Egx, row);
        }
      }
    }
    if (re != nullptr) {
      // Inverse of H from its inverse factor: V_z = L L^T.
      if constexpr (Family::kHasQuadratic) {
        P_.family.effects(i_, start_, size_, q_, at.z[0], L[0] * L[0], re);
      } else if constexpr (D == 1) {
        re[0] = F[0] * at.z[0];
        re[1] = (F[0] * F[0]) * (L[0] * L[0]);
      } else {
        double b[2];
        factor_times(F, 2, at.z, b);
        const double v00 = L[0] * L[0], v10 = L[1] * L[0], v11 = L[1] * L[1] + L[2] * L[2];
        // F V F^T with F = [F0 0; F1 F2].
        re[0] = b[0];
        re[1] = b[1];
        re[2] = F[0] * (F[0] * v00);
        re[3] = F[0] * (F[1] * v00 + F[2] * v10);
        re[4] = F[1] * (F[1] * v00 + F[2] * v10) + F[2] * (F[1] * v10 + F[2] * v11);
      }
    }
  }

  // The rule's points move with the parameters: zhat through the mode
  // equation g(zhat) = 0 (dzhat = H^-1 dg), L through H.  Adds to each score
  //   d log|L| + E[g(z_k)]^T dzhat + sum_(a>=c) E[g_a(z_k) x_kc] dL_ac,
  // so that the gradient is the exact derivative of the returned
  // log-likelihood at any number of nodes.  One pass over the cluster at
  // the mode gathers the derivatives of the score sums S and the curvature
  // sums W in eta (through w and w3 = dw/deta).
  void add_rule_motion(const State<D> &at, const double *H, const double *L, const double *Eg,
                       const double *Egx, double *row) const {
    const int p = P_.design.p;
    const Index N = P_.design.N;
    const double *F = P_.effects.F;
    double b[D];
    factor_times(F, D, at.z, b);
    // Full D x D copies: Ff (the factor), Wf, and T[e] = sum w3 Z Z^T Z_e.
    double S[D] = {}, W[D][D] = {}, T[D][D][D] = {}, Rx[D] = {}, Wx[D][D] = {};
    double *A = slopes_, *B = slopes_ + static_cast<Index>(p) * D; // p x D, p x D x D
    for (Index k = 0; k < static_cast<Index>(p) * (D + D * D); ++k)
      slopes_[k] = 0.0;
    // mu as in the passes of observe(), so that r and w match theirs.
    double Bexp = 0.0;
    if constexpr (Family::kUsesMean && Effects::kShared) {
      Bexp = std::exp(b[0]);
      Bexp = std::isnormal(Bexp) ? Bexp : std::numeric_limits<double>::quiet_NaN();
    }
    for (Index t = start_; t < start_ + size_; ++t) {
      const double eta = P_.eta[t] + P_.effects.shift(t, b);
      double mu = 0.0;
      if constexpr (Family::kUsesMean) {
        if constexpr (Effects::kShared) {
          mu = P_.mean[t] * Bexp;
          if (!std::isnormal(mu))
            mu = std::exp(eta);
        } else {
          mu = std::exp(eta);
        }
      }
      const Term tm = P_.family.template term<false>(t, eta, mu);
      const Slopes sl = P_.family.slopes(t, eta, mu);
      double zc[D];
      for (int a = 0; a < D; ++a)
        zc[a] = P_.effects.column(t, a);
      for (int a = 0; a < D; ++a) {
        S[a] = S[a] + tm.r * zc[a];
        Rx[a] = Rx[a] + sl.rx * zc[a];
        for (int c = 0; c < D; ++c) {
          W[a][c] = W[a][c] + sl.w * (zc[a] * zc[c]);
          Wx[a][c] = Wx[a][c] + sl.wx * (zc[a] * zc[c]);
          for (int e = 0; e < D; ++e)
            T[a][c][e] = T[a][c][e] + sl.w3 * (zc[a] * zc[c] * zc[e]);
        }
      }
      for (int j = 0; j < p; ++j) {
        const double xj = P_.design.X[t + N * static_cast<Index>(j)];
        double *Aj = A + static_cast<Index>(j) * D, *Bj = B + static_cast<Index>(j) * D * D;
        for (int a = 0; a < D; ++a) {
          Aj[a] = Aj[a] + sl.w * (xj * zc[a]);
          for (int c = 0; c < D; ++c)
            Bj[a * D + c] = Bj[a * D + c] + sl.w3 * (xj * (zc[a] * zc[c]));
        }
      }
    }
    double Ff[D][D] = {}, Lf[D][D] = {};
    Ff[0][0] = F[0];
    Lf[0][0] = L[0];
    if constexpr (D == 2) {
      Ff[1][0] = F[1];
      Ff[1][1] = F[2];
      Lf[1][0] = L[1];
      Lf[1][1] = L[2];
    }
    double Hinv[D][D];
    for (int a = 0; a < D; ++a)
      for (int c = 0; c < D; ++c) {
        double v = 0.0;
        for (int e = 0; e < D; ++e)
          v = v + Lf[a][e] * Lf[c][e];
        Hinv[a][c] = v;
      }
    // F^T M F for a full symmetric M.
    auto congruence = [&](const double(*Mx)[D], double(*out)[D]) {
      for (int m = 0; m < D; ++m)
        for (int n = 0; n < D; ++n) {
          double v = 0.0;
          for (int a = 0; a < D; ++a)
            for (int c = 0; c < D; ++c)
              v = v + Ff[a][m] * Mx[a][c] * Ff[c][n];
          out[m][n] = v;
        }
    };
    // dH/dz_c' = F^T (sum_a T[.][.][a] F[a][c']) F.
    double Hz[D][D][D];
    for (int cp = 0; cp < D; ++cp) {
      double Mx[D][D];
      for (int m = 0; m < D; ++m)
        for (int n = 0; n < D; ++n) {
          double v = 0.0;
          for (int a = 0; a < D; ++a)
            v = v + T[m][n][a] * Ff[a][cp];
          Mx[m][n] = v;
        }
      congruence(Mx, Hz[cp]);
    }
    // One parameter's move: dg (direct), dH (direct) -> score correction.
    auto correction = [&](const double *dg, const double(*dHdirect)[D]) {
      double dz[D];
      for (int a = 0; a < D; ++a) {
        double v = 0.0;
        for (int c = 0; c < D; ++c)
          v = v + Hinv[a][c] * dg[c];
        dz[a] = v;
      }
      double dH[D][D];
      for (int m = 0; m < D; ++m)
        for (int n = 0; n < D; ++n) {
          double v = dHdirect[m][n];
          for (int c = 0; c < D; ++c)
            v = v + Hz[c][m][n] * dz[c];
          dH[m][n] = v;
        }
      double trace = 0.0;
      for (int m = 0; m < D; ++m)
        for (int n = 0; n < D; ++n)
          trace = trace + Hinv[m][n] * dH[n][m];
      double dL[Q];
      if constexpr (D == 1) {
        dL[0] = -0.5 * L[0] * (dH[0][0] / H[0]);
      } else {
        const double a = H[0], bb = H[1], c = H[2];
        const double schur = a - (bb * bb) / c, rs = std::sqrt(schur);
        const double ds = dH[0][0] - 2.0 * bb * dH[1][0] / c + (bb * bb) * dH[1][1] / (c * c);
        dL[0] = -0.5 * ds / (schur * rs);
        dL[1] =
            -dH[1][0] / (c * rs) + bb * dH[1][1] / (c * c * rs) + bb * ds / (2.0 * c * schur * rs);
        dL[2] = -0.5 * dH[1][1] / (c * std::sqrt(c));
      }
      double v = -0.5 * trace;
      for (int a = 0; a < D; ++a)
        v = v + Eg[a] * dz[a];
      for (int k = 0; k < Q; ++k)
        v = v + Egx[k] * dL[k];
      return v;
    };
    // Every parameter's direct moves of g and H, then its correction.
    const Index npar = P_.npar;
    double *DG = B + static_cast<Index>(p) * D * D; // npar x D
    double *DH = DG + npar * D;                     // npar x D x D
    for (Index k = 0; k < npar * (D + D * D); ++k)
      DG[k] = 0.0;
    for (int j = 0; j < p; ++j) {
      const double *Aj = A + static_cast<Index>(j) * D, *Bj = B + static_cast<Index>(j) * D * D;
      double *dg = DG + static_cast<Index>(j) * D;
      double Mx[D][D], dHd[D][D];
      for (int c = 0; c < D; ++c) {
        double v = 0.0;
        for (int a = 0; a < D; ++a)
          v = v + Ff[a][c] * Aj[a];
        dg[c] = -v;
      }
      for (int a = 0; a < D; ++a)
        for (int c = 0; c < D; ++c)
          Mx[a][c] = Bj[a * D + c];
      congruence(Mx, dHd);
      for (int m = 0; m < D * D; ++m)
        DH[static_cast<Index>(j) * D * D + static_cast<Index>(m)] = dHd[m / D][m % D];
    }
    // Factor entries F_ac (a >= c), in packed order.
    int k = 0;
    for (int c = 0; c < D; ++c)
      for (int a = c; a < D; ++a, ++k) {
        const Index at_k = P_.effect_at + static_cast<Index>(k);
        double *dg = DG + at_k * D;
        double dHd[D][D], Ta[D][D];
        for (int e = 0; e < D; ++e) {
          double v = e == c ? S[a] : 0.0;
          for (int bi = 0; bi < D; ++bi)
            v = v - Ff[bi][e] * W[bi][a] * at.z[c];
          dg[e] = v;
        }
        for (int m = 0; m < D; ++m)
          for (int n = 0; n < D; ++n)
            Ta[m][n] = T[m][n][a] * at.z[c];
        congruence(Ta, dHd);
        // E^T W F + F^T W E with E = e_a e_c^T: row and column c get (W F)[a][.].
        for (int n = 0; n < D; ++n) {
          double wf = 0.0;
          for (int bi = 0; bi < D; ++bi)
            wf = wf + W[a][bi] * Ff[bi][n];
          dHd[c][n] = dHd[c][n] + wf;
          dHd[n][c] = dHd[n][c] + wf;
        }
        for (int m = 0; m < D * D; ++m)
          DH[at_k * D * D + static_cast<Index>(m)] = dHd[m / D][m % D];
      }
    if constexpr (Family::kExtraScores > 0) {
      double *dg = DG + P_.extra_at * D;
      double dHd[D][D];
      for (int c = 0; c < D; ++c) {
        double v = 0.0;
        for (int a = 0; a < D; ++a)
          v = v + Ff[a][c] * Rx[a];
        dg[c] = v;
      }
      congruence(Wx, dHd);
      for (int m = 0; m < D * D; ++m)
        DH[P_.extra_at * D * D + static_cast<Index>(m)] = dHd[m / D][m % D];
    }
    if constexpr (Family::kHasQuadratic) {
      // q = c0 + c1 z + c2 z^2 moves g by dc1 + 2 dc2 zhat and H by -2 dc2.
      double *dc1 = DH + npar * D * D, *dc2 = dc1 + npar;
      for (Index j = 0; j < npar; ++j)
        dc1[j] = dc2[j] = 0.0;
      P_.family.quadratic_slopes(i_, start_, size_, q_, dc1, dc2);
      for (Index j = 0; j < npar; ++j) {
        DG[j] = DG[j] + (dc1[j] + 2.0 * dc2[j] * at.z[0]);
        DH[j] = DH[j] - 2.0 * dc2[j];
      }
    }
    for (Index j = 0; j < npar; ++j) {
      double dHd[D][D];
      for (int m = 0; m < D * D; ++m)
        dHd[m / D][m % D] = DH[j * D * D + static_cast<Index>(m)];
      row[j] = row[j] + correction(DG + j * D, dHd);
    }
  }

private:
  const Problem<Family, Effects> &P_;
  int i_;
  Index start_, size_;
  double *rbuf_, *rbar_, *slopes_;
  Quadratic q_{0.0, 0.0, 0.0};
};

template <class Family, class Effects> constexpr int re_columns() {
  if constexpr (Family::kHasQuadratic)
    return Family::kReColumns;
  else
    return Effects::kDims + packed<Effects::kDims>;
}

// The total of K per-cluster values: their exact sum rounded once to the
// nearest double (exact_sum.h), the same bits for any order of the clusters
// and any split of them into threads, shards or processes.
inline double cluster_total(const double *values, Index K) {
  return exact_sum(values, static_cast<std::size_t>(K));
}

// Walks the clusters (on the worker pool where the work pays for it) and
// delivers every output the caller asked for.
template <class Family, class Effects>
void integrate(const Problem<Family, Effects> &P, const int *csize, int K, const Outputs &out) {
  constexpr int D = Effects::kDims;
  const Index Kx = static_cast<Index>(K), npar = P.npar;
  const bool scores = out.grad != nullptr || out.cluster_score != nullptr;
  // Everything the workers touch is allocated here, on the calling thread.
  const Index *starts = cluster_starts(csize, K);
  Index largest = 0;
  for (int i = 0; i < K; ++i)
    largest = starts[i + 1] - starts[i] > largest ? starts[i + 1] - starts[i] : largest;
  double *cl = out.cluster_loglik != nullptr ? out.cluster_loglik : scratch(Kx);
  double *cs = !scores                        ? nullptr
               : out.cluster_score != nullptr ? out.cluster_score
                                              : scratch(Kx * npar);
  int *steps = reinterpret_cast<int *>(R_alloc(Kx, sizeof(int)));
  char *troubled = R_alloc(Kx, 1);
  const Index count = D == 1 ? P.M : P.M * P.M;
  const unsigned workers =
      threads_for(static_cast<double>(P.design.N) * (static_cast<double>(count) + 6.0), K,
                  kPooledPairsPerThread);
  const Index slope_len =
      (static_cast<Index>(P.design.p) + npar) * static_cast<Index>(D + D * D) + 2 * npar;
  const Index stride = worker_stride(2 * largest + npar + slope_len);
  double *work = scratch(stride * (workers > 0 ? workers : 1));
  constexpr int ncols = re_columns<Family, Effects>();
  run_clusters(K, workers, [&](unsigned w, int i) {
    double *base = work + stride * w;
    double *rbuf = base, *rbar = base + largest, *row = base + 2 * largest;
    double *slopes = row + npar;
    const Index row_i = static_cast<Index>(i);
    const Cluster<Family, Effects> cluster(P, i, starts[i], starts[i + 1] - starts[i], rbuf, rbar,
                                           slopes);
    double z0[D];
    for (int a = 0; a < D; ++a) {
      const double m = out.modes != nullptr ? out.modes[row_i + Kx * static_cast<Index>(a)] : 0.0;
      z0[a] = std::isfinite(m) ? m : 0.0;
    }
    bool trouble = false, rule_trouble = false;
    int iterations = 0;
    const State<D> at = cluster.mode(z0, &iterations, &trouble);
    double re[ncols > 0 ? ncols : 1];
    cluster.integrate(at, scores, &rule_trouble, &cl[row_i], row,
                      out.cluster_re != nullptr ? re : nullptr);
    if (scores)
      for (Index j = 0; j < npar; ++j)
        cs[row_i + Kx * j] = row[j];
    if (out.cluster_re != nullptr)
      for (int c = 0; c < ncols; ++c)
        out.cluster_re[row_i + Kx * static_cast<Index>(c)] = re[c];
    if (out.modes != nullptr)
      for (int a = 0; a < D; ++a)
        out.modes[row_i + Kx * static_cast<Index>(a)] = at.z[a];
    steps[i] = iterations;
    troubled[i] = static_cast<char>(trouble || rule_trouble);
  });
  if (out.loglik != nullptr)
    out.loglik[0] = cluster_total(cl, Kx);
  if (out.grad != nullptr)
    for (Index j = 0; j < npar; ++j)
      out.grad[j] = cluster_total(cs + Kx * j, Kx);
  if (out.info != nullptr) {
    double total = 0.0, capped = 0.0;
    for (Index i = 0; i < Kx; ++i) {
      total = total + static_cast<double>(steps[i]);
      capped = capped + (troubled[i] ? 1.0 : 0.0);
    }
    out.info[0] = total;
    out.info[1] = capped;
  }
}

} // namespace agq
} // namespace velmoran

#endif
