// Accuracy of the adaptive rule against references that share nothing with
// the library (adaptive_fixture.h): the log-likelihood against a dense
// trapezoid of each cluster's integral, one node against the Laplace
// approximation written out, and the gradient against central differences
// of the log-likelihood.
#include "adaptive_fixture.h"
#include "r_session.h"

#include <cfloat>
#include <cmath>
#include <map>
#include <sstream>

namespace {

using agqtest::Data;
using agqtest::Family;
using agqtest::LD;
using agqtest::Result;
using agqtest::Rule;
using agqtest::Scenario;

struct Case {
  const char *name;
  Scenario setup;
  double intercept, sd;         // where the model is evaluated
  double beta2 = 0.45;          // slope of the covariate
  double scale_covariate = 1.0; // covariate column times this (extreme predictors)
};

// Data shaped to hit the hard cases: large clusters, large sd, huge counts
// and trial numbers, linear predictors of +-800 (logit) and +-30 (probit).
const Case kCases[] = {
    {"logit binary", {Family::Logit, 1, 25, 5, 40, 1.2, -0.3}, -0.1, 1.4},
    {"logit binary sd 3", {Family::Logit, 1, 12, 20, 60, 3.0, 0.5, 1, false, 2.0, 2}, 0.3, 2.6},
    {"logit slope", {Family::Logit, 1, 25, 5, 40, 1.0, 0.2, 1, true, 2.0, 3}, 0.1, 0.8},
    {"logit 1e6 trials", {Family::Logit, 1, 6, 3, 6, 1.0, 0.4, 1000000, false, 2.0, 4}, 0.35, 1.1},
    {"logit one cluster of 5000",
     {Family::Logit, 1, 1, 5000, 5000, 1.0, 0.3, 1, false, 2, 5},
     0.2,
     1.0},
    {"logit eta +-800",
     {Family::Logit, 1, 10, 4, 12, 1.0, 0.0, 1, false, 2.0, 6},
     0.0,
     1.5,
     800.0,
     1.0},
    {"probit binary", {Family::Probit, 1, 25, 5, 40, 0.8, -0.2, 1, false, 2.0, 7}, -0.1, 0.9},
    {"probit binomial", {Family::Probit, 1, 15, 5, 20, 0.7, 0.1, 8, false, 2.0, 8}, 0.15, 0.6},
    {"probit eta +-30",
     {Family::Probit, 1, 10, 4, 12, 1.0, 0.0, 1, false, 2.0, 9},
     0.0,
     1.2,
     30.0,
     1.0},
    {"poisson mean 1000", {Family::Poisson, 1, 20, 3, 12, 0.5, 6.9, 1, false, 2.0, 10}, 6.95, 0.4},
    {"poisson mean 1e6", {Family::Poisson, 1, 8, 2, 6, 0.3, 13.8, 1, false, 2.0, 11}, 13.81, 0.25},
    {"poisson small counts",
     {Family::Poisson, 1, 25, 2, 15, 1.0, -0.5, 1, false, 2.0, 12},
     -0.4,
     0.8},
    {"negbin", {Family::NegBin, 1, 25, 3, 15, 0.8, 1.0, 1, false, 2.0, 13}, 1.1, 0.7},
    {"logit two effects", {Family::Logit, 2, 15, 8, 16, 1.2, 0.2, 1, false, 2.0, 14}, 0.1, 1.0},
    {"probit two effects", {Family::Probit, 2, 15, 8, 16, 0.9, -0.1, 1, false, 2.0, 15}, 0.0, 0.8},
    {"poisson two effects", {Family::Poisson, 2, 15, 4, 10, 0.7, 1.5, 1, false, 2.0, 16}, 1.4, 0.6},
    {"negbin two effects", {Family::NegBin, 2, 15, 4, 10, 0.7, 1.5, 1, false, 3.0, 17}, 1.6, 0.5},
};

struct Prepared {
  Data data;
  std::vector<double> par;
};

Prepared prepare(const Case &c) {
  Prepared p{agqtest::simulate(c.setup), {}};
  if (c.scale_covariate != 1.0) {
    // A covariate of +-1 with a huge slope: every linear predictor is about +-beta2.
    const size_t N = static_cast<size_t>(p.data.N);
    for (size_t t = 0; t < N; ++t)
      p.data.X[N + t] = p.data.X[N + t] > 0 ? 1.0 : -1.0;
  }
  p.par = agqtest::parameters(p.data, c.intercept, c.sd);
  p.par[1] = c.beta2;
  return p;
}

// The trapezoid's grid: fine in one dimension, coarser (still far below
// the quadrature's error) in two.
LD reference(const Prepared &p) {
  return p.data.dims == 1 ? agqtest::reference_loglik(p.data, p.par, 0.1L, 14)
                          : agqtest::reference_loglik(p.data, p.par, 0.25L, 12);
}

// The rule converges to the reference as nodes are added.  Ten nodes are not
// always enough for 1e-6: a small cluster whose responses are all 0 or all
// 1 has a one-sided, skewed posterior (about 1e-5 off for 20 binary zeros
// at sd 0.9; 1.5e-3 for 12 clusters at sd 3), so the accuracy is checked
// at 10 nodes within 1e-2 and at 40 (1-D) / 15 x 15 (2-D) within 1e-8 /
// 1e-6 (or the rounding of log-likelihoods in the hundreds of millions).
TEST(AdaptiveAccuracy, LogLikelihoodConvergesToDenseReference) {
  const Rule rule10 = agqtest::hermite_rule(10), rule7 = agqtest::hermite_rule(7);
  const Rule rule40 = agqtest::hermite_rule(40), rule15 = agqtest::hermite_rule(15);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Prepared p = prepare(c);
    const bool one = p.data.dims == 1;
    Result few, many;
    agqtest::evaluate(p.data, p.par, one ? rule10 : rule7, &few);
    agqtest::evaluate(p.data, p.par, one ? rule40 : rule15, &many);
    const double ref = static_cast<double>(reference(p));
    EXPECT_NEAR(few.loglik, ref, 1e-2) << "reference " << ref;
    EXPECT_EQ(few.info[1], 0.0) << "clusters where Newton did not converge";
    const double tol = std::max(one ? 1e-8 : 1e-6, 1e-15 * std::fabs(ref));
    EXPECT_NEAR(many.loglik, ref, tol) << "reference " << ref;
  }
}

// One node at 0 with weight 1 is the Laplace approximation:
// sum_i h(zhat_i) - log det H_i / 2, the mode found by golden-section search
// and H by central differences (good to about 1e-8 relative).  The same
// mode and curvature give the random-effect outputs: b = F zhat and its
// conditional covariance F H^-1 F^T.
TEST(AdaptiveAccuracy, OneNodeIsTheLaplaceApproximation) {
  const Rule laplace = agqtest::hermite_rule(1);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Prepared p = prepare(c);
    const int dims = p.data.dims;
    Result r;
    agqtest::evaluate(p.data, p.par, laplace, &r, true);
    const std::vector<size_t> s = agqtest::starts_of(p.data);
    const size_t K = static_cast<size_t>(p.data.K), at = static_cast<size_t>(p.data.p);
    LD ref = 0;
    for (size_t i = 0; i < K; ++i) {
      const agqtest::ClusterDensity f{p.data, p.par, s[i], static_cast<size_t>(p.data.csize[i])};
      const agqtest::ModeInfo m = agqtest::find_mode(f, dims);
      const LD det = dims == 1 ? m.H[0] : m.H[0] * m.H[2] - m.H[1] * m.H[1];
      ref += m.value - logl(det) / 2;
      // b = F z and V = F H^-1 F^T, F = sigma or [R11 0; R21 R22].
      const LD F0 = p.par[at], F1 = dims == 2 ? p.par[at + 1] : 0,
               F2 = dims == 2 ? p.par[at + 2] : 0;
      LD expect[5];
      size_t columns = 2;
      if (dims == 1) {
        expect[0] = F0 * m.z[0];
        expect[1] = F0 * F0 / m.H[0];
      } else {
        const LD v00 = m.H[2] / det, v10 = -m.H[1] / det, v11 = m.H[0] / det;
        columns = 5;
        expect[0] = F0 * m.z[0];
        expect[1] = F1 * m.z[0] + F2 * m.z[1];
        expect[2] = F0 * F0 * v00;
        expect[3] = F0 * (F1 * v00 + F2 * v10);
        expect[4] = F1 * (F1 * v00 + F2 * v10) + F2 * (F1 * v10 + F2 * v11);
      }
      // The search places a mode to about sqrt(long double epsilon x |h|)
      // (1e-7 for clusters of large |h|).
      for (size_t k = 0; k < columns; ++k)
        EXPECT_TRUE(
            vtest::near_rel(static_cast<double>(expect[k]), r.cluster_re[i + K * k], 1e-6, 1e-7))
            << "cluster " << i << " column " << k;
    }
    EXPECT_NEAR(r.loglik, static_cast<double>(ref), 2e-7 * p.data.K);
  }
}

// The rule itself, written out: nodes at the mode plus the Cholesky factor
// C of H^-1 times the node, weights w_k exp(h(z_k) - h(zhat) + |x_k|^2 / 2)
// |C|, with the mode and H found independently (golden-section search and
// central differences).  The curvature's differencing error (about 1e-8
// relative) moves the result only through the rule's own error, far below
// the tolerance.
TEST(AdaptiveAccuracy, TenNodesAreTheAdaptiveRuleWrittenOut) {
  const Rule rule10 = agqtest::hermite_rule(10), rule7 = agqtest::hermite_rule(7);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Prepared p = prepare(c);
    const int dims = p.data.dims;
    const Rule &rule = dims == 1 ? rule10 : rule7;
    Result r;
    agqtest::evaluate(p.data, p.par, rule, &r);
    const std::vector<size_t> s = agqtest::starts_of(p.data);
    LD total = 0;
    for (int i = 0; i < p.data.K; ++i) {
      const agqtest::ClusterDensity f{p.data, p.par, s[static_cast<size_t>(i)],
                                      static_cast<size_t>(p.data.csize[static_cast<size_t>(i)])};
      const agqtest::ModeInfo m = agqtest::find_mode(f, dims);
      const LD a = m.H[0], b = m.H[1], cc = dims == 1 ? 1 : m.H[2];
      const LD schur = a - b * b / cc;
      const LD C0 = 1 / sqrtl(dims == 1 ? a : schur), C1 = dims == 1 ? 0 : -b / (cc * sqrtl(schur)),
               C2 = 1 / sqrtl(cc);
      LD sum = 0;
      const int M = rule.M;
      for (int k1 = 0; k1 < M; ++k1)
        for (int k2 = 0; k2 < (dims == 1 ? 1 : M); ++k2) {
          const LD x1 = rule.nodes[static_cast<size_t>(k1)];
          const LD x2 = dims == 1 ? 0 : rule.nodes[static_cast<size_t>(k2)];
          const LD w = static_cast<LD>(rule.weights[static_cast<size_t>(k1)]) *
                       (dims == 1 ? 1 : rule.weights[static_cast<size_t>(k2)]);
          const LD z[2] = {m.z[0] + C0 * x1, m.z[1] + C1 * x1 + C2 * x2};
          sum += w * expl(f(z) - m.value + (x1 * x1 + x2 * x2) / 2);
        }
      // |C|: the Jacobian of z in x.
      total += m.value + logl(sum) + logl(C0 * (dims == 1 ? 1 : C2));
    }
    EXPECT_NEAR(r.loglik, static_cast<double>(total), 1e-7 * p.data.K);
  }
}

// Every gradient entry within 1e-6 relative of central differences of the
// log-likelihood the call returns, at 10 nodes and 7 x 7: the gradient is
// the exact derivative of the rule's value, the motion of the mode and of
// the curvature with the parameters included.  One node (Laplace) too.
TEST(AdaptiveAccuracy, GradientMatchesCentralDifferences) {
  const Rule rule1 = agqtest::hermite_rule(10), rule2 = agqtest::hermite_rule(7),
             laplace = agqtest::hermite_rule(1);
  for (const Case &c : kCases)
    for (const Rule *nodes : {&laplace, &rule1}) {
      SCOPED_TRACE(c.name);
      Prepared p = prepare(c);
      const Rule &rule = nodes == &laplace ? laplace : p.data.dims == 1 ? rule1 : rule2;
      SCOPED_TRACE(rule.M);
      // Away from the maximum, so that no entry is near 0 by accident.
      p.par[0] += 0.05;
      p.par[1] -= 0.05 * (c.scale_covariate == 1.0 ? 1.0 : 0.0);
      Result r;
      agqtest::evaluate(p.data, p.par, rule, &r);
      double largest = 0;
      for (double g : r.grad)
        largest = std::max(largest, std::fabs(g));
      for (size_t j = 0; j < p.par.size(); ++j) {
        const double h = 1e-5 * std::max(1.0, std::fabs(p.par[j]));
        std::vector<double> up = p.par, down = p.par;
        up[j] += h;
        down[j] -= h;
        Result ru, rd;
        agqtest::evaluate(p.data, up, rule, &ru);
        agqtest::evaluate(p.data, down, rule, &rd);
        const double fd = (ru.loglik - rd.loglik) / (up[j] - down[j]);
        // Entries far below the largest are held to 1e-8 of it, and no entry
        // closer than the rounding of the differences allows.
        const double rounding = 100.0 * DBL_EPSILON * std::fabs(r.loglik) / h;
        EXPECT_TRUE(vtest::near_rel(fd, r.grad[j], 1e-6, std::max(1e-8 * largest, rounding)))
            << "parameter " << j;
      }
    }
}

} // namespace
