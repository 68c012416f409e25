// One cluster of the adaptive rule, composed of the units beside it.  The
// random effects of the cluster are b = F z, z ~ N(0, I_Q), F the packed
// lower factor; in z the cluster's log density is
//   h(z) = sum_t d(y_t | eta_t + Z_t F z) - |z|^2 / 2 + prior(z),
// well defined at F = 0 or a singular F.
//  1. the mode zhat of h (mode.h) from the caller's start;
//  2. H = I + F^T (sum_t w_t Z_t Z_t^T) F - prior'' at zhat, L with
//     L L^T = H^-1 (linalg.h), the rule's points z_k = zhat + L x_k and
//       log L_i = log|L| + log sum_k w_k exp(h(z_k) + |x_k|^2 / 2)
//     by the shifted sums (sums.h); the one node 0 gives the Laplace
//     approximation;
//  3. scores: the expectation under the adapted weights of the
//     complete-data score at fixed z (the fixed effects once per cluster
//     from the weighted mean of every r_t over the points; factor entry
//     F_ac: sum_t r_t Z[t, a] z_c; the family's extra parameter: sum_t x_t;
//     the prior's own parameters from the moments of z), plus the motion
//     of the points (motion.h).
#ifndef VELMORAN_AGQ_CLUSTER_H
#define VELMORAN_AGQ_CLUSTER_H

#include "../parallel.h"
#include "mode.h"
#include "motion.h"
#include "pass.h"
#include "sums.h"

namespace velmoran {
namespace agq {

// Per-worker scratch of one cluster step.
struct Scratch {
  double *rbuf, *rbar, *slopes;
};

template <class Family, class Effects, class Prior> class ClusterStep {
public:
  static constexpr int Q = Effects::kDims;
  static constexpr int P = packed<Q>;
  using PriorCluster = decltype(std::declval<const Prior &>().cluster(0, Index{}, Index{}));

  ClusterStep(const Problem<Family, Effects, Prior> &problem, const Layout &layout, int i,
              Index start, Index size, const Scratch &scratch)
      : P_(problem), lay_(layout), start_(start), size_(size), w_(scratch),
        prior_(problem.prior.cluster(i, start, size)), rule_(&problem.rule_for(i)) {
    scale_factor();
  }

  // h, g and H at z (the evaluator of mode.h).
  State<Q> evaluate(const double *z) const {
    State<Q> st;
    double b[Q];
    for (int a = 0; a < Q; ++a)
      st.z[a] = z[a];
    const double *F = F_;
    if (walk_stopped(static_cast<double>(size_)))
      return abandoned(st);
    factor_times<Q>(F, z, b);
    const PassSums<Q> s = observe<true>(P_, start_, size_, b, nullptr);
    double zz = 0.0;
    for (int a = 0; a < Q; ++a)
      zz = zz + z[a] * z[a];
    st.h = (s.h - 0.5 * (tau_ * zz)) + prior_.template value<Q>(z);
    gradient(s.S, z, st.g);
    if constexpr (Q == 1) {
      st.H[0] = tau_ + (F[0] * F[0]) * s.W[0];
    } else {
      double Ff[Q][Q], W[Q][Q], FWF[Q][Q];
      unpack_lower<Q>(F, Ff);
      unpack_symmetric<Q>(s.W, W);
      congruence<Q>(Ff, W, FWF);
      for (int c = 0; c < Q; ++c)
        for (int a = c; a < Q; ++a)
          st.H[at<Q>(a, c)] = a == c ? tau_ + FWF[a][c] : FWF[a][c];
    }
    prior_.template add<Q>(z, st.g, st.H);
    return st;
  }

  // The mode from a start in z; the state is in u = z / s.
  State<Q> mode(const double *start, int *iterations, bool *trouble) const {
    double u[Q];
    for (int a = 0; a < Q; ++a)
      u[a] = start[a] / s_;
    return find_mode<Q>(*this, u, P_.control, size_, iterations, trouble);
  }

  // The rule integrate() applies from now on.
  void use_rule(const Rule &rule) { rule_ = &rule; }

  // Coordinate a of the mode in z.
  double mode_z(const State<Q> &md, int a) const { return s_ * md.z[a]; }

  // The rule at the mode: the cluster's log-likelihood and (scores) its
  // score row, and (re) its effects.
  void integrate(const State<Q> &md, bool scores, bool *trouble, double *loglik, double *row,
                 double *re) const {
    double H[P], L[P], C[P];
    for (int k = 0; k < P; ++k)
      H[k] = md.H[k];
    if (!cholesky<Q>(H, C)) {
      *trouble = true;
      for (int c = 0; c < Q; ++c)
        for (int a = c; a < Q; ++a)
          H[at<Q>(a, c)] = a == c ? 1.0 : 0.0;
    }
    // log|L| in z: the rule runs in u = z / s, dz = s^Q du.
    double log_det_L = inverse_factor<Q>(H, L);
    if (s_ != 1.0)
      log_det_L = log_det_L + static_cast<double>(Q) * std::log(s_);
    const double *F = F_;
    // Accumulators: the extra score, E z, E z z^T, E g, E g x^T and the
    // factor scores (the last three packed (a, c), a >= c).
    double acc[1 + 2 * Q + 3 * P] = {};
    double *extra = acc, *Ez = acc + 1, *Ezz = Ez + Q, *Eg = Ezz + P, *Egx = Eg + Q,
           *factor = Egx + P;
    // r_t, then each side's scores (side.h), per observation.
    const Index per_point = static_cast<Index>(1 + side_count<Family>) * size_;
    if (scores)
      for (Index t = 0; t < per_point; ++t)
        w_.rbar[t] = 0.0;
    ShiftedSums sums(md.h, acc, sizeof acc / sizeof acc[0], scores ? w_.rbar : nullptr,
                     scores ? per_point : 0);
    const Rule &rule = *rule_;
    const simd::LaneKernels *kernels = simd::active_kernels();
    for (Index k = 0; k < rule.M; ++k) {
      if (walk_stopped(static_cast<double>(size_)))
        break;
      const double *x = rule.x + k * Q;
      double z[Q], b[Q];
      for (int a = 0; a < Q; ++a) {
        double v = L[at<Q>(a, 0)] * x[0];
        for (int c = 1; c <= a; ++c)
          v = v + L[at<Q>(a, c)] * x[c];
        z[a] = md.z[a] + v;
      }
      factor_times<Q>(F, z, b);
      const PassSums<Q> s = observe<false>(P_, start_, size_, b, w_.rbuf);
      // Read through a pointer: GCC 12 at -O2 takes s.S for maybe
      // uninitialised in the factor loop below for some families (a false
      // report: every member of PassSums has an initialiser).
      const double *score = s.S;
      double zz = 0.0;
      for (int a = 0; a < Q; ++a)
        zz = zz + z[a] * z[a];
      const double h = (s.h - 0.5 * (tau_ * zz)) + prior_.template value<Q>(z);
      const double e = sums.weight(h, rule.half_xx[k], rule.w[k]);
      if (e == 0.0 || !scores)
        continue;
      if (kernels != nullptr)
        kernels->add_scaled(w_.rbar, w_.rbuf, e, static_cast<std::size_t>(per_point));
      else
        for (Index t = 0; t < per_point; ++t)
          w_.rbar[t] = w_.rbar[t] + e * w_.rbuf[t];
      if constexpr (Family::kExtraScores > 0)
        extra[0] = extra[0] + e * s.x;
      double g[Q];
      gradient(s.S, z, g);
      prior_.template add<Q>(z, g, nullptr);
      int j = 0;
      for (int c = 0; c < Q; ++c) {
        Ez[c] = Ez[c] + e * z[c];
        Eg[c] = Eg[c] + e * g[c];
        for (int a = c; a < Q; ++a, ++j) {
          factor[j] = factor[j] + e * (z[c] * score[a]);
          Ezz[j] = Ezz[j] + e * (z[a] * z[c]);
          Egx[j] = Egx[j] + e * (g[a] * x[c]);
        }
      }
    }
    if (!sums.positive())
      *trouble = true; // signed weights summing to no positive total
    *loglik = (sums.log_total() + log_det_L) + prior_.constant();
    if (scores) {
      const double total = sums.total();
      for (Index j = 0; j < lay_.npar; ++j)
        row[j] = 0.0;
      const Index N = P_.design.N;
      for (int j = 0; j < P_.design.p; ++j) {
        const double *col = P_.design.X + N * static_cast<Index>(j) + start_;
        double sum = 0.0;
        for (Index t = 0; t < size_; ++t)
          sum = sum + col[t] * w_.rbar[t];
        row[j] = sum / total;
      }
      if constexpr (0 < side_count<Family>)
        side_scores(total, row);
      // d/dF = s d/dF_s at fixed u.
      for (int k = 0; k < P; ++k)
        row[lay_.effect_at + static_cast<Index>(k)] = s_ * (factor[k] / total);
      if constexpr (Family::kExtraScores > 0)
        row[lay_.extra_at] = extra[0] / total;
      for (int k = 0; k < 1 + 2 * Q + 2 * P; ++k)
        acc[k] = acc[k] / total; // the moments, now means
      prior_.template scores<Q>(Ez, Ezz, row);
      if (!*trouble)
        add_motion(md, L, Eg, Egx, row);
    }
    if (re != nullptr)
      effects(md, L, re);
  }

private:
  // The side parameters' rows from the adapted means of the side scores.
  void side_scores(double total, double *row) const {
    double *side = row + P_.design.p;
    for (int m = 0; m < side_count<Family>; ++m) {
      const double *mean = w_.rbar + static_cast<Index>(m + 1) * size_;
      for (Index t = 0; t < size_; ++t)
        P_.family.side_row(start_ + t, m, [&](Index j, double c) { side[j] += c * mean[t]; });
    }
    for (int j = 0; j < P_.side_params; ++j)
      side[j] = side[j] / total;
  }

  // The state an interrupted walk gives in place of a pass: flat and with
  // unit curvature, so that the mode search ends at once.
  static State<Q> abandoned(State<Q> &st) {
    st.h = 0.0;
    for (int a = 0; a < Q; ++a)
      st.g[a] = 0.0;
    for (int c = 0; c < Q; ++c)
      for (int a = c; a < Q; ++a)
        st.H[at<Q>(a, c)] = a == c ? 1.0 : 0.0;
    return st;
  }

  // g_c = sum_(a >= c) F_ac S_a - tau z_c.
  void gradient(const double *S, const double *z, double *g) const {
    const double *F = F_;
    for (int c = 0; c < Q; ++c) {
      double v = F[at<Q>(c, c)] * S[c];
      for (int a = c + 1; a < Q; ++a)
        v = v + F[at<Q>(a, c)] * S[a];
      g[c] = v - tau_ * z[c];
    }
  }

  void add_motion(const State<Q> &md, const double *L, const double *Eg, const double *Egx,
                  double *row) const {
    const Index p = static_cast<Index>(P_.linear_params()), npar = lay_.npar;
    SlopeSums<Q> s;
    s.A = w_.slopes;
    s.B = s.A + p * Q;
    double *DG = s.B + p * Q * Q, *DH = DG + npar * Q, *extra_scratch = DH + npar * Q * Q;
    double b[Q];
    factor_times<Q>(F_, md.z, b);
    // The scores' buffers are free by now: the slopes' lanes take them.
    gather_slopes(P_, start_, size_, b, s, w_.rbuf, w_.rbar);
    const Motion<Q> motion(s, F_, L, md.z, Eg, Egx);
    motion.direct(lay_, DG, DH);
    prior_.template motion<Q>(md.z, npar, extra_scratch, DG, DH);
    for (Index j = 0; j < npar; ++j) {
      const double c = motion.correction(DG + j * Q, DH + j * Q * Q);
      const bool factor = j >= lay_.effect_at && j < lay_.effect_at + static_cast<Index>(P);
      row[j] = row[j] + (factor ? s_ * c : c);
    }
  }

  // b = F zhat and its conditional covariance F L L^T F^T (packed), or the
  // prior's own columns.
  void effects(const State<Q> &md, const double *L, double *re) const {
    if constexpr (Prior::kReColumns > 0) {
      prior_.template effects<Q>(md.z, L, re);
    } else if constexpr (Q == 1) {
      const double *F = F_;
      re[0] = F[0] * md.z[0];
      re[1] = (F[0] * F[0]) * (L[0] * L[0]);
    } else {
      factor_times<Q>(F_, md.z, re);
      double Ff[Q][Q], Lf[Q][Q], FL[Q][Q];
      unpack_lower<Q>(F_, Ff);
      unpack_lower<Q>(L, Lf);
      for (int a = 0; a < Q; ++a)
        for (int c = 0; c < Q; ++c) {
          double v = 0.0;
          for (int k = c; k <= a; ++k)
            v = v + Ff[a][k] * Lf[k][c];
          FL[a][c] = v;
        }
      for (int c = 0; c < Q; ++c)
        for (int a = c; a < Q; ++a) {
          double v = 0.0;
          for (int k = 0; k <= c; ++k)
            v = v + FL[a][k] * FL[c][k];
          re[Q + at<Q>(a, c)] = v;
        }
    }
  }

  // A factor beyond 2^100 would overflow H = I + F^T W F (beyond 1e154) or
  // the motion of the rule (its third derivatives, beyond 1e100): the rule then
  // runs in u = z / s with s = 2^-e (max |F| < 2^e), the factor F_s = s F
  // of order 1 and the prior precision tau = s^2 (H_u = tau I + F_s^T W
  // F_s), all scalings exact powers of two.  Beyond 2^537 tau underflows
  // to 0, the flat-prior limit, which is the value to rounding wherever the
  // likelihood alone is integrable in b (elsewhere H is singular and the
  // cluster is flagged).  s = 1 otherwise, and for a prior policy of its
  // own (which reads z).
  void scale_factor() {
    const double *F = P_.effects.F;
    double largest = 0.0;
    for (int k = 0; k < P; ++k)
      largest = std::fabs(F[k]) > largest ? std::fabs(F[k]) : largest;
    s_ = 1.0;
    if (Prior::kReColumns == 0 && largest > 0x1p100 && std::isfinite(largest)) {
      int e = 0;
      std::frexp(largest, &e);
      s_ = std::ldexp(1.0, -e);
    }
    tau_ = s_ * s_;
    for (int k = 0; k < P; ++k)
      F_[k] = F[k] * s_;
  }

  const Problem<Family, Effects, Prior> &P_;
  double F_[P], s_, tau_;
  Layout lay_;
  Index start_, size_;
  Scratch w_;
  PriorCluster prior_;
  const Rule *rule_;
};

} // namespace agq
} // namespace velmoran

#endif
