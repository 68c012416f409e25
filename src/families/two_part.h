// The two-part model for semicontinuous responses in the adaptive rule.
//
// par = (beta1 (p1), beta2 (p2), R11, R21, R22, sigma_e).  Occurrence: ybin_t
// is Bernoulli with logit(pi_t) = X1_t beta1 + b.  Amount, where ybin_t = 1:
// normal with mean X2_t beta2 + g and standard deviation s = |sigma_e|.
// (b, g) = R z with z ~ N(0, I_2) and R = [R11 0; R21 R22].
//
// Given z1 the residuals d_t = ycont_t - X2_t beta2 of the m occurrences of a
// cluster are N(c 1, s^2 I + R22^2 J) with c = R21 z1, so z2 integrates out in
// closed form.  With D = s^2 + m R22^2, dbar = S1 / m and the centred sum of
// squares Q = sum (d_t - dbar)^2, the log density of the amounts is
//   q(z1) = -(m - 1) log s - log(D) / 2 - Q / (2 s^2) - m (dbar - c)^2 / (2 D)
//         = c0 - (a - b z1)^2 / 2,   a = S1 / sqrt(m D),  b = R21 sqrt(m / D),
// leaving out (m / 2) log(2 pi), as lik_tp_GH1 does.  (log det of the
// covariance is 2 (m - 1) log s + log D, and its inverse is
// (I - R22^2 J / D) / s^2.)  Q is formed from centred residuals, never as
// S2 - S1^2 / m, so a cluster whose amounts sit far from X2 beta2 keeps its
// digits.  Nothing divides by Sigma11 or by the conditional variance of g,
// so every term is finite at R11 = 0, R21 = 0 and R22 = 0; only s != 0 is
// needed.
//
// The core integrates z1 against the occurrence likelihood (the logistic
// family with one trial and effect R11 z1) times exp(q(z1)), q entering as
// the cluster's prior policy (agq/prior.h).  Its scores of beta1 and R11 are the
// occurrence point sums; those of beta2, R21, R22 and sigma_e are the
// derivatives of q at fixed z1, averaged over the adapted nodes, and as q is
// quadratic in z1 they need only E z1 and E z1^2.  The core adds the
// motion of the mode and the curvature with the parameters (through the
// derivatives of q's coefficients, quadratic_slopes), which makes the
// gradient the exact derivative of the returned log-likelihood.
#ifndef VELMORAN_FAMILIES_TWO_PART_H
#define VELMORAN_FAMILIES_TWO_PART_H

#include "logit.h"

namespace velmoran {
namespace agq {

// The amount part of one cluster.
struct Amounts {
  double m = 0.0;  // occurrences
  double S1 = 0.0; // sum of the residuals
  double Q = 0.0;  // centred sum of squares of the residuals
  double D = 0.0;  // s^2 + m R22^2
  double c0 = 0.0, a = 0.0, b = 0.0;
};

// The amounts' closed-form log density as the prior policy of z1.
class AmountPrior {
public:
  static constexpr int kReColumns = 5; // b, g, v11, v21, v22

  // eta2 = X2 beta2 for every observation; factor = (R11, R21, R22, sigma_e).
  AmountPrior(const int *ybin, const double *ycont, const double *eta2, Design X2, int p1,
              const double *factor)
      : ybin_(ybin), ycont_(ycont), eta2_(eta2), X2_(X2), p1_(static_cast<Index>(p1)),
        R11_(factor[0]), R21_(factor[1]), R22_(factor[2]), se_(factor[3]),
        s2_(factor[3] * factor[3]) {}

  // q(z) = c0 + c1 z + c2 z^2 = c0 - (a - b z)^2 / 2 of one cluster.  Its
  // constant c0 enters once per cluster: c0 may be huge (-1e13 at a tiny
  // residual sd), and added at every point it would cost the node values
  // eps |c0| and make Newton's slack scale with it.
  class Cluster {
  public:
    Cluster(const AmountPrior &prior, Index start, Index size)
        : P_(prior), start_(start), size_(size), am_(prior.amounts(start, size)),
          c0_(am_.c0 - 0.5 * (am_.a * am_.a)), c1_(am_.a * am_.b), c2_(-0.5 * (am_.b * am_.b)) {}

    double constant() const { return c0_; }
    template <int Q> double value(const double *z) const {
      static_assert(Q == 1, "the amounts' quadratic acts on a single effect");
      return z[0] * (c1_ + c2_ * z[0]);
    }
    template <int Q> void add(const double *z, double *g, double *H) const {
      g[0] = g[0] + (c1_ + 2.0 * c2_ * z[0]);
      if (H != nullptr)
        H[0] = H[0] - 2.0 * c2_;
    }

    // With e = a - b z1 (so E e = a - b E z1):
    //   dq/dbeta2_j  = hc_j / s^2 + e g_j / sqrt(m D),
    //                  g_j = sum X2[t, j], hc_j = sum (d_t - dbar) X2[t, j],
    //   dq/dR21      = e z1 sqrt(m / D),
    //   dq/dR22      = m R22 (e^2 - 1) / D,
    //   dq/dsigma_e  = (Q / s^2 - (m - 1)) / sigma_e + sigma_e (e^2 - 1) / D,
    // the last two from dq/dD = (e^2 - 1) / (2 D), sums over the occurrences.
    template <int Q> void scores(const double *Ez, const double *Ezz, double *score) const {
      const Amounts &am = am_;
      if (am.m == 0.0)
        return;
      const double mean_z = Ez[0], mean_zz = Ezz[0];
      const double Ee = am.a - am.b * mean_z;
      const double var = mean_zz - mean_z * mean_z;
      const double Ee2 = Ee * Ee + (am.b * am.b) * (var > 0.0 ? var : 0.0);
      const double Eez = am.a * mean_z - am.b * mean_zz;
      const double root = std::sqrt(am.m * am.D), dbar = am.S1 / am.m;
      const Index beta2 = P_.p1_, factor = P_.p1_ + static_cast<Index>(P_.X2_.p);
      for (int j = 0; j < P_.X2_.p; ++j) {
        double g = 0.0, hc = 0.0;
        for (Index t = start_; t < start_ + size_; ++t)
          if (P_.ybin_[t] == 1) {
            const double x = P_.X2_.at(t, j);
            g = g + x;
            hc = hc + ((P_.ycont_[t] - P_.eta2_[t]) - dbar) * x;
          }
        score[beta2 + static_cast<Index>(j)] += hc / P_.s2_ + (Ee * g) / root;
      }
      score[factor + 1] += Eez * std::sqrt(am.m / am.D);
      score[factor + 2] += ((am.m * P_.R22_) * (Ee2 - 1.0)) / am.D;
      score[factor + 3] += (am.Q / P_.s2_ - (am.m - 1.0)) / P_.se_ + (P_.se_ * (Ee2 - 1.0)) / am.D;
    }

    // q moves g by dc1 + 2 dc2 zhat and H by -2 dc2, with the derivatives
    // of c1 = a b and c2 = -b^2 / 2 in the parameters that enter q (b does
    // not depend on beta2; a and b scale as D^(-1/2), and dD = 2 m R22 dR22
    // + 2 sigma_e dsigma_e).
    template <int Q>
    void motion(const double *zhat, Index npar, double *scratch, double *DG, double *DH) const {
      const Amounts &am = am_;
      if (am.m == 0.0)
        return;
      double *dc1 = scratch, *dc2 = scratch + npar;
      for (Index j = 0; j < npar; ++j)
        dc1[j] = dc2[j] = 0.0;
      const double root = std::sqrt(am.m * am.D);
      const Index beta2 = P_.p1_, factor = P_.p1_ + static_cast<Index>(P_.X2_.p);
      for (int j = 0; j < P_.X2_.p; ++j) {
        double g = 0.0;
        for (Index t = start_; t < start_ + size_; ++t)
          if (P_.ybin_[t] == 1)
            g = g + P_.X2_.at(t, j);
        dc1[beta2 + static_cast<Index>(j)] += -(am.b * g) / root;
      }
      const double scale = std::sqrt(am.m / am.D), ab = am.a * am.b, bb = am.b * am.b;
      dc1[factor + 1] += am.a * scale;
      dc2[factor + 1] += -am.b * scale;
      const double r22 = (am.m * P_.R22_) / am.D, se = P_.se_ / am.D;
      dc1[factor + 2] += -2.0 * ab * r22;
      dc2[factor + 2] += bb * r22;
      dc1[factor + 3] += -2.0 * ab * se;
      dc2[factor + 3] += bb * se;
      for (Index j = 0; j < npar; ++j) {
        DG[j] = DG[j] + (dc1[j] + 2.0 * dc2[j] * zhat[0]);
        DH[j] = DH[j] - 2.0 * dc2[j];
      }
    }

    // The joint conditional mode of (b, g) and its covariance.  Given z1, z2
    // is normal with mean R22 (S1 - m R21 z1) / D and variance s^2 / D, so
    // with v the variance of z1 at its mode the covariance of z is
    // [v, beta v; beta v, s^2 / D + beta^2 v], beta = -m R21 R22 / D, and
    // (b, g) = R z.  Without occurrences D = s^2 and z2 keeps its prior.
    template <int Q> void effects(const double *zhat, const double *L, double *re) const {
      const Amounts &am = am_;
      const double z_mode = zhat[0], z_var = L[0] * L[0];
      const double s2 = P_.s2_, R22 = P_.R22_, R21 = P_.R21_, R11 = P_.R11_;
      const double D = am.m == 0.0 ? s2 : am.D;
      const double z2 = am.m == 0.0 ? 0.0 : R22 * (std::sqrt(am.m / am.D) * (am.a - am.b * z_mode));
      const double slope = R21 * (s2 / D); // R21 + R22 beta
      re[0] = R11 * z_mode;
      re[1] = R21 * z_mode + R22 * z2;
      re[2] = (R11 * R11) * z_var;
      re[3] = (R11 * slope) * z_var;
      re[4] = (slope * slope) * z_var + (R22 * R22) * (s2 / D);
    }

  private:
    const AmountPrior &P_;
    Index start_, size_;
    Amounts am_;
    double c0_, c1_, c2_;
  };

  Cluster cluster(int, Index start, Index size) const { return Cluster(*this, start, size); }

private:
  Amounts amounts(Index start, Index size) const {
    Amounts am;
    for (Index t = start; t < start + size; ++t)
      if (ybin_[t] == 1) {
        am.m = am.m + 1.0;
        am.S1 = am.S1 + (ycont_[t] - eta2_[t]);
      }
    if (am.m == 0.0)
      return am;
    const double dbar = am.S1 / am.m;
    for (Index t = start; t < start + size; ++t)
      if (ybin_[t] == 1) {
        const double e = (ycont_[t] - eta2_[t]) - dbar;
        am.Q = am.Q + e * e;
      }
    am.D = s2_ + am.m * (R22_ * R22_);
    am.c0 = -0.5 * std::log(am.D) - (0.5 * am.Q) / s2_;
    // Skipped at m = 1, where it is 0 whatever s.
    if (am.m != 1.0)
      am.c0 = am.c0 - (am.m - 1.0) * (0.5 * std::log(s2_));
    am.a = am.S1 / std::sqrt(am.m * am.D);
    am.b = R21_ * std::sqrt(am.m / am.D);
    return am;
  }

  const int *ybin_;
  const double *ycont_, *eta2_;
  Design X2_;
  Index p1_;
  double R11_, R21_, R22_, se_, s2_;
};

// The registry's entry: the occurrence terms of a logistic model with one
// trial per observation, and the amounts as the prior.  par = (beta1,
// beta2, R11, R21, R22, sigma_e); the amounts' parameters follow the factor
// (extra_at is R21's slot).
struct TwoPartFamily {
  using Response = int;
  template <class Run> static void with(const FamilyData &d, const Run &run) {
    double *eta2 = scratch(d.N);
    linear_predictor(d.X2, d.par + d.p, nullptr, eta2);
    const double *factor = d.par + (d.extra_at - 1);
    run(LogitTerms<SingleTrial>{d.y, {}}, AmountPrior(d.y, d.ydouble, eta2, d.X2, d.p, factor));
  }
};

} // namespace agq
} // namespace velmoran

#endif
