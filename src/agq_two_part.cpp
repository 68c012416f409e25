// Adaptive Gauss-Hermite entry point of the two-part model for
// semicontinuous responses.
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
// The adaptive skeleton integrates z1 against the occurrence likelihood
// (Bernoulli logit with effect R11 z1) times exp(q(z1)), q entering through
// the skeleton's per-cluster quadratic.  Its scores of beta1 and R11 are the
// occurrence point sums; those of beta2, R21, R22 and sigma_e are the
// derivatives of q at fixed z1, averaged over the adapted nodes, and as q is
// quadratic in z1 they need only E z1 and E z1^2.  The skeleton adds the
// motion of the mode and the curvature with the parameters (through the
// derivatives of q's coefficients, quadratic_slopes), which makes the
// gradient the exact derivative of the returned log-likelihood.
#include "agq_call.h"
#include "agq_families.h"

namespace velmoran {
namespace agq {
namespace {

// The amount part of one cluster.
struct Amounts {
  double m = 0.0;  // occurrences
  double S1 = 0.0; // sum of the residuals
  double Q = 0.0;  // centred sum of squares of the residuals
  double D = 0.0;  // s^2 + m R22^2
  double c0 = 0.0, a = 0.0, b = 0.0;
};

// The occurrence terms of a logistic model with one trial per observation,
// and the closed-form amount part as the skeleton's quadratic.
class TwoPartTerms {
public:
  static constexpr bool kUsesMean = true;
  static constexpr bool kDeferredLog = LogitTerms<SingleTrial>::kDeferredLog;
  static constexpr int kExtraScores = 0;
  static constexpr bool kHasQuadratic = true;
  static constexpr int kReColumns = 5; // b, g, v11, v21, v22

  // eta2 = X2 beta2 for every observation; factor = (R11, R21, R22, sigma_e).
  TwoPartTerms(const int *ybin, const double *ycont, const double *eta2, Design X2, int p1,
               const double *factor)
      : occurrence_{ybin, {}}, ybin_(ybin), ycont_(ycont), eta2_(eta2), X2_(X2),
        p1_(static_cast<Index>(p1)), R11_(factor[0]), R21_(factor[1]), R22_(factor[2]),
        se_(factor[3]), s2_(factor[3] * factor[3]) {}

  template <bool Curvature> Term term(Index t, double eta, double mu) const {
    return occurrence_.template term<Curvature>(t, eta, mu);
  }
  Slopes slopes(Index t, double eta, double mu) const { return occurrence_.slopes(t, eta, mu); }

  Quadratic quadratic(int, Index start, Index size) const {
    const Amounts am = amounts(start, size);
    // c0 - (a - b z)^2 / 2 expanded.
    return {am.c0 - 0.5 * (am.a * am.a), am.a * am.b, -0.5 * (am.b * am.b)};
  }

  // With e = a - b z1 (so E e = a - b E z1):
  //   dq/dbeta2_j  = hc_j / s^2 + e g_j / sqrt(m D),
  //                  g_j = sum X2[t, j], hc_j = sum (d_t - dbar) X2[t, j],
  //   dq/dR21      = e z1 sqrt(m / D),
  //   dq/dR22      = m R22 (e^2 - 1) / D,
  //   dq/dsigma_e  = (Q / s^2 - (m - 1)) / sigma_e + sigma_e (e^2 - 1) / D,
  // the last two from dq/dD = (e^2 - 1) / (2 D), sums over the occurrences.
  void quadratic_scores(int, Index start, Index size, const Quadratic &, double mean_z,
                        double mean_zz, double *score) const {
    const Amounts am = amounts(start, size);
    if (am.m == 0.0)
      return;
    const double Ee = am.a - am.b * mean_z;
    const double var = mean_zz - mean_z * mean_z;
    const double Ee2 = Ee * Ee + (am.b * am.b) * (var > 0.0 ? var : 0.0);
    const double Eez = am.a * mean_z - am.b * mean_zz;
    const double root = std::sqrt(am.m * am.D), dbar = am.S1 / am.m;
    const Index beta2 = p1_, factor = p1_ + static_cast<Index>(X2_.p);
    for (int j = 0; j < X2_.p; ++j) {
      double g = 0.0, hc = 0.0;
      for (Index t = start; t < start + size; ++t)
        if (ybin_[t] == 1) {
          const double x = X2_.at(t, j);
          g = g + x;
          hc = hc + ((ycont_[t] - eta2_[t]) - dbar) * x;
        }
      score[beta2 + static_cast<Index>(j)] += hc / s2_ + (Ee * g) / root;
    }
    score[factor + 1] += Eez * std::sqrt(am.m / am.D);
    score[factor + 2] += ((am.m * R22_) * (Ee2 - 1.0)) / am.D;
    score[factor + 3] += (am.Q / s2_ - (am.m - 1.0)) / se_ + (se_ * (Ee2 - 1.0)) / am.D;
  }

  // Derivatives of c1 = a b and c2 = -b^2 / 2 in the parameters that enter
  // q, for the motion of the mode and the curvature with them (b does not
  // depend on beta2; a and b scale as D^(-1/2), and dD = 2 m R22 dR22 +
  // 2 sigma_e dsigma_e).
  void quadratic_slopes(int, Index start, Index size, const Quadratic &, double *dc1,
                        double *dc2) const {
    const Amounts am = amounts(start, size);
    if (am.m == 0.0)
      return;
    const double root = std::sqrt(am.m * am.D);
    const Index beta2 = p1_, factor = p1_ + static_cast<Index>(X2_.p);
    for (int j = 0; j < X2_.p; ++j) {
      double g = 0.0;
      for (Index t = start; t < start + size; ++t)
        if (ybin_[t] == 1)
          g = g + X2_.at(t, j);
      dc1[beta2 + static_cast<Index>(j)] += -(am.b * g) / root;
    }
    const double scale = std::sqrt(am.m / am.D), ab = am.a * am.b, bb = am.b * am.b;
    dc1[factor + 1] += am.a * scale;
    dc2[factor + 1] += -am.b * scale;
    const double r22 = (am.m * R22_) / am.D, se = se_ / am.D;
    dc1[factor + 2] += -2.0 * ab * r22;
    dc2[factor + 2] += bb * r22;
    dc1[factor + 3] += -2.0 * ab * se;
    dc2[factor + 3] += bb * se;
  }

  // The joint conditional mode of (b, g) and its covariance.  Given z1, z2
  // is normal with mean R22 (S1 - m R21 z1) / D and variance s^2 / D, so with
  // v the variance of z1 at its mode the covariance of z is
  // [v, beta v; beta v, s^2 / D + beta^2 v], beta = -m R21 R22 / D, and
  // (b, g) = R z.  Without occurrences D = s^2 and z2 keeps its prior.
  void effects(int, Index start, Index size, const Quadratic &, double z_mode, double z_var,
               double *re) const {
    const Amounts am = amounts(start, size);
    const double D = am.m == 0.0 ? s2_ : am.D;
    const double z2 = am.m == 0.0 ? 0.0 : R22_ * (std::sqrt(am.m / am.D) * (am.a - am.b * z_mode));
    const double slope = R21_ * (s2_ / D); // R21 + R22 beta
    re[0] = R11_ * z_mode;
    re[1] = R21_ * z_mode + R22_ * z2;
    re[2] = (R11_ * R11_) * z_var;
    re[3] = (R11_ * slope) * z_var;
    re[4] = (slope * slope) * z_var + (R22_ * R22_) * (s2_ / D);
  }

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

  LogitTerms<SingleTrial> occurrence_;
  const int *ybin_;
  const double *ycont_, *eta2_;
  Design X2_;
  Index p1_;
  double R11_, R21_, R22_, se_, s2_;
};

void two_part(const double *par, const double *X1, const int *p1, const double *X2, const int *p2,
              const int *ybin, const double *ycont, const int *N, const int *csize, const int *K,
              const double *nodes, const double *weights, const int *M, const double *control,
              const Outputs &out) {
  require_array("p1", p1);
  require_array("p2", p2);
  require_nonnegative("p1", *p1);
  require_nonnegative("p2", *p2);
  check_frame(par, N, csize, K, nodes, weights, M);
  if (*N > 0) {
    require_array("ybin", ybin);
    require_array("ycont", ycont);
    if (*p1 > 0)
      require_array("X1", X1);
    if (*p2 > 0)
      require_array("X2", X2);
  }
  const Control ctl = checked_control(control);

  const Index n = static_cast<Index>(*N), np1 = static_cast<Index>(*p1);
  const Index npar = np1 + static_cast<Index>(*p2) + 4;
  const Design X1d{X1, *p1, n}, X2d{X2, *p2, n};
  double *eta1 = scratch(n), *eta2 = scratch(n);
  linear_predictor(X1d, par, nullptr, eta1);
  linear_predictor(X2d, par + np1, nullptr, eta2);
  const double *mean = shared_means(eta1, n);
  const double *factor = par + (npar - 4);
  const TwoPartTerms family(ybin, ycont, eta2, X2d, *p1, factor);
  // The occurrence effect's scale R11 takes the skeleton's factor score, in
  // its slot after beta2; the family has no extra score (extra_at unused).
  const Index r11_at = npar - 4;
  const Problem<TwoPartTerms, Intercept> P{
      family,  Intercept{{factor[0], 0.0, 0.0}}, X1d, eta1, mean, npar, r11_at, npar, nodes,
      weights, static_cast<Index>(*M),           ctl};
  integrate(P, csize, *K, out);
}

} // namespace
} // namespace agq
} // namespace velmoran

VELMORAN_EXPORT void agq_tp1(const double *par, const double *X1, const int *p1, const double *X2,
                             const int *p2, const int *ybin, const double *ycont, const int *N,
                             const int *csize, const int *K, const double *nodes,
                             const double *weights, const int *M, const double *control,
                             double *modes, double *loglik, double *grad, double *cluster_loglik,
                             double *cluster_score, double *cluster_re, double *info) {
  velmoran::agq::two_part(
      par, X1, p1, X2, p2, ybin, ycont, N, csize, K, nodes, weights, M, control,
      velmoran::agq::Outputs{modes, loglik, grad, cluster_loglik, cluster_score, cluster_re, info});
}
