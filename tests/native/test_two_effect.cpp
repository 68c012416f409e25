// Logistic model with two correlated random effects b = R z: the
// two-dimensional QMC rule and the product GH rule, likelihood and
// per-cluster gradients.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "r_session.h"
#include "reference_two.h"
#include "velmoran.h"

namespace {

using vref::two::Impl;
using vref::two::Points;
using vref::two::Rule;
using vref::two::TwoEffectProblem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string rule_name(const ::testing::TestParamInfo<Rule> &info) {
  return info.param == Rule::QMC ? "QMC2" : "GH2";
}

double lik_of(const TwoEffectProblem &pb, const Points &pts) {
  double out = kNaN;
  EXPECT_TRUE(vref::two::call(Impl::Library, false, pb, pts, &out));
  return out;
}

std::vector<double> grad_of(const TwoEffectProblem &pb, const Points &pts) {
  std::vector<double> out(static_cast<size_t>(pb.K()) * static_cast<size_t>(pb.p + 1), kNaN);
  EXPECT_TRUE(vref::two::call(Impl::Library, true, pb, pts, out.data()));
  return out;
}

class TwoEffect : public ::testing::TestWithParam<Rule> {};

TEST_P(TwoEffect, MatchesTheScalarFormulasBitForBit) {
  for (int p : {0, 2}) {
    for (int M : {1, 5}) {
      SCOPED_TRACE("p = " + std::to_string(p) + ", M = " + std::to_string(M));
      const TwoEffectProblem pb = vref::two::uneven_two_effect(p);
      const Points pts = vref::two::make_points(GetParam(), pb.K(), M);
      const TwoEffectProblem before = pb;
      double lik = kNaN, lik_ref = 0.0;
      ASSERT_TRUE(vref::two::call(Impl::Library, false, pb, pts, &lik));
      vref::two::call(Impl::Reference, false, pb, pts, &lik_ref);
      EXPECT_TRUE(vtest::bits_equal(&lik_ref, &lik, 1));
      EXPECT_TRUE(std::isfinite(lik));

      std::vector<double> ref(static_cast<size_t>(pb.K()) * static_cast<size_t>(p + 1));
      vref::two::call(Impl::Reference, true, pb, pts, ref.data());
      EXPECT_TRUE(vtest::bits_equal(ref, grad_of(pb, pts)));
      EXPECT_TRUE(vtest::bits_equal(before.par, pb.par));
      EXPECT_TRUE(vtest::bits_equal(before.Z, pb.Z));
    }
  }
}

TEST_P(TwoEffect, LogLikelihoodIsTheSumOfLogsOfColumnP) {
  const TwoEffectProblem pb = vref::two::uneven_two_effect(2);
  const Points pts = vref::two::make_points(GetParam(), pb.K(), 6);
  const std::vector<double> g = grad_of(pb, pts);
  double total = 0.0;
  for (int i = 0; i < pb.K(); ++i)
    total = std::log(g[static_cast<size_t>(i + pb.K() * 2)]) + total;
  const double lik = lik_of(pb, pts);
  EXPECT_TRUE(vtest::bits_equal(&total, &lik, 1));
}

TEST_P(TwoEffect, CoefficientColumnsAreCentralDifferencesOfTheIntegral) {
  const int p = 3;
  const TwoEffectProblem pb = vref::two::uneven_two_effect(p);
  const int K = pb.K();
  const Points pts = vref::two::make_points(GetParam(), K, 7);
  const std::vector<double> g = grad_of(pb, pts);
  for (int j = 0; j < p; ++j) {
    const double h = 1e-5;
    TwoEffectProblem up = pb, down = pb;
    up.par[static_cast<size_t>(j)] += h;
    down.par[static_cast<size_t>(j)] -= h;
    const std::vector<double> gu = grad_of(up, pts), gd = grad_of(down, pts);
    for (int i = 0; i < K; ++i) {
      const size_t col_p = static_cast<size_t>(i + K * p);
      const double fd = (gu[col_p] - gd[col_p]) / (2.0 * h);
      EXPECT_TRUE(vtest::near_rel(fd, g[static_cast<size_t>(i + K * j)], 1e-6, 1e-6 * g[col_p]))
          << "cluster " << i << ", beta " << j;
    }
  }
}

// With Z[, 0] = 1 and R21 = R22 = 0 only the first coordinate acts, as the
// random intercept of scale R11: the QMC routines reproduce the one-effect
// ones exactly when the first coordinates are the one-effect points
// rearranged, whatever the second coordinates; the GH product rule sums the
// same terms in another grouping, so it agrees up to rounding.
TEST(TwoEffectReduction, ReproducesTheOneEffectLogisticRoutines) {
  const int p = 2;
  TwoEffectProblem pb = vref::two::uneven_two_effect(p);
  pb.par[static_cast<size_t>(p + 1)] = 0.0;
  pb.par[static_cast<size_t>(p + 2)] = 0.0;
  const int K = pb.K(), N = pb.N(), M = 6;
  std::vector<double> par1(pb.par.begin(), pb.par.begin() + p + 1); // beta, sigma = R11
  const double reserved = 0.0;
  const size_t n = static_cast<size_t>(K) * static_cast<size_t>(p + 1);

  const std::vector<double> U1 = vtest::qmc_points(K, M, 5);
  Points q2;
  q2.rule = Rule::QMC;
  q2.M = M;
  q2.U = vref::two::two_effect_layout(U1, vtest::qmc_points(K, M, 99), K, M);
  double lik1 = kNaN;
  std::vector<double> grad1(n, kNaN);
  ASSERT_TRUE(vtest::run_catching_r_error([&] {
    lik_QMC1(par1.data(), &p, pb.X.data(), pb.y.data(), pb.trials.data(), &N, pb.csize.data(), &K,
             &reserved, U1.data(), &M, &lik1);
    grad_QMC1(par1.data(), &p, pb.X.data(), pb.y.data(), pb.trials.data(), &N, pb.csize.data(), &K,
              &reserved, U1.data(), &M, grad1.data());
  }));
  const double lik2 = lik_of(pb, q2);
  EXPECT_TRUE(vtest::bits_equal(&lik1, &lik2, 1));
  EXPECT_TRUE(vtest::bits_equal(grad1, grad_of(pb, q2)));

  const Points g2 = vref::two::make_points(Rule::GH, K, M);
  ASSERT_TRUE(vtest::run_catching_r_error([&] {
    lik_GH1(par1.data(), &p, pb.X.data(), pb.y.data(), pb.trials.data(), &N, pb.csize.data(), &K,
            &reserved, g2.nodes.data(), g2.weights.data(), &M, &lik1);
    grad_GH1(par1.data(), &p, pb.X.data(), pb.y.data(), pb.trials.data(), &N, pb.csize.data(), &K,
             &reserved, g2.nodes.data(), g2.weights.data(), &M, grad1.data());
  }));
  EXPECT_TRUE(vtest::near_rel(lik1, lik_of(pb, g2), 1e-13));
  const std::vector<double> grad2 = grad_of(pb, g2);
  for (size_t e = 0; e < n; ++e)
    EXPECT_TRUE(vtest::near_rel(grad1[e], grad2[e], 1e-13, 1e-300));
}

// Cluster i reads only its own two columns of U: changing its second
// coordinates changes its row (R22 != 0) and leaves every other row alone.
TEST(TwoEffectQmc, SecondCoordinatesOfOneClusterAffectOnlyThatCluster) {
  const TwoEffectProblem pb = vref::two::uneven_two_effect(2);
  const int K = pb.K(), M = 6, i = 3;
  const Points pts = vref::two::make_points(Rule::QMC, K, M);
  Points changed = pts;
  for (int k = 0; k < M; ++k) {
    double &u = changed.U[static_cast<size_t>(k + M * (K + i))];
    u = 1.0 - u;
  }
  const std::vector<double> a = grad_of(pb, pts), b = grad_of(pb, changed);
  for (int r = 0; r < K; ++r)
    for (int j = 0; j <= 2; ++j) {
      const size_t e = static_cast<size_t>(r + K * j);
      if (r == i)
        EXPECT_NE(a[e], b[e]) << "row " << r << ", column " << j;
      else
        EXPECT_TRUE(vtest::same_bits(a[e], b[e])) << "row " << r << ", column " << j;
    }
}

TEST_P(TwoEffect, DegenerateLayouts) {
  {
    SCOPED_TRACE("K = 0");
    const TwoEffectProblem pb = vref::two::uneven_two_effect(2, {});
    const Points pts = vref::two::make_points(GetParam(), 0, 4);
    EXPECT_EQ(lik_of(pb, pts), 0.0);
    double sentinel[2] = {3.0, 4.0};
    ASSERT_TRUE(vref::two::call(Impl::Library, true, pb, pts, sentinel));
    EXPECT_EQ(sentinel[0], 3.0);
    EXPECT_EQ(sentinel[1], 4.0);
  }
  {
    SCOPED_TRACE("M = 0");
    const TwoEffectProblem pb = vref::two::uneven_two_effect(2);
    const Points pts = vref::two::make_points(GetParam(), pb.K(), 0);
    EXPECT_EQ(lik_of(pb, pts), -kInf);
    for (double g : grad_of(pb, pts))
      EXPECT_TRUE(vtest::same_bits(g, 0.0));
  }
}

// Clusters where the direct arithmetic breaks down although the model is
// well defined: pi rounds to 1 with y = n (0 * log 0), exp overflows
// (Inf / Inf), pi underflows to 0 with y = 0 (each such cluster has a
// likelihood near 1), and a big binary cluster whose integral underflows.
// The log-likelihood must come out finite and match the long double oracle,
// the matrix too where the true values are doubles, while the ordinary
// cluster beside it keeps its direct result.
TEST_P(TwoEffect, BrokenDirectArithmeticIsMended) {
  enum class Counts { AllSuccesses, NoSuccesses, AlternatingBinary };
  struct Case {
    const char *name;
    int size;         // of the faulty cluster
    double intercept; // of the faulty cluster's rows
    Counts counts;
    bool grad_in_range;
  };
  const Case cases[] = {{"pi_rounds_to_one", 4, 40.0, Counts::AllSuccesses, true},
                        {"exp_overflows", 4, 720.0, Counts::AllSuccesses, true},
                        {"pi_underflows", 4, -750.0, Counts::NoSuccesses, true},
                        // 1500 log(1/2) is about -1040 at every point.
                        {"integral_underflows", 1500, 0.0, Counts::AlternatingBinary, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TwoEffectProblem pb = vref::two::uneven_two_effect(2, {3, c.size});
    const int N = pb.N(), K = pb.K();
    // A second intercept column, 1 on the faulty cluster's rows only.
    for (int t = 0; t < N; ++t)
      pb.X[static_cast<size_t>(t + N * 1)] = t >= 3 ? 1.0 : 0.0;
    pb.par[1] = c.intercept;
    for (int t = 3; t < N; ++t) {
      const size_t e = static_cast<size_t>(t);
      switch (c.counts) {
      case Counts::AllSuccesses:
        pb.y[e] = pb.trials[e];
        break;
      case Counts::NoSuccesses:
        pb.y[e] = 0;
        break;
      case Counts::AlternatingBinary:
        pb.trials[e] = 1;
        pb.y[e] = t % 2;
        break;
      }
    }
    pb.par[2] = 0.3; // small effects: every point stays saturated
    pb.par[3] = 0.1;
    pb.par[4] = 0.2;
    const Points pts = vref::two::make_points(GetParam(), K, 5);

    double direct = 0.0;
    vref::two::call(Impl::Reference, false, pb, pts, &direct);
    ASSERT_FALSE(std::isfinite(direct)) << "the fixture does not break the direct arithmetic";

    const auto want = vref::two::wide::two_effect(
        GetParam(), pb.par.data(), pb.p, pb.X.data(), pb.Z.data(), pb.y.data(), pb.trials.data(), N,
        pb.csize.data(), K, vref::two::data_or_dummy(pts.U), vref::two::data_or_dummy(pts.nodes),
        vref::two::data_or_dummy(pts.weights), pts.M);
    // Rounding of 1500 terms of about 0.7 in the big cluster: well below
    // 1e-13 of its log-likelihood.
    EXPECT_TRUE(vtest::near_rel(static_cast<double>(want[0].log_L + want[1].log_L), lik_of(pb, pts),
                                1e-13, 1e-14));
    const std::vector<double> g = grad_of(pb, pts);
    std::vector<double> ref(g.size());
    vref::two::call(Impl::Reference, true, pb, pts, ref.data());
    for (int j = 0; j <= 2; ++j)
      EXPECT_TRUE(vtest::same_bits(ref[static_cast<size_t>(K * j)], g[static_cast<size_t>(K * j)]));
    if (!c.grad_in_range) {
      for (int j = 0; j <= 2; ++j)
        EXPECT_FALSE(std::isnan(g[static_cast<size_t>(1 + K * j)])) << "column " << j;
      continue;
    }
    const long double L = std::exp(want[1].log_L);
    EXPECT_TRUE(vtest::near_rel(static_cast<double>(L), g[static_cast<size_t>(1 + K * 2)], 1e-13));
    // The score factors are y - n pi with pi within 1e-17 of 0 or 1: the
    // derivatives are about 1e-17 of L, which the library may round to 0.
    for (int j = 0; j < 2; ++j)
      EXPECT_TRUE(vtest::near_rel(static_cast<double>(L * want[1].dlog[static_cast<size_t>(j)]),
                                  g[static_cast<size_t>(1 + K * j)], 1e-10, 1e-14));
  }
}

// q other than 3 would unpack past the 2 x 2 factor (q >= 6) or build a
// factor the parameter layout does not match: refused before anything is
// written.
TEST_P(TwoEffect, RefusesAPackedCountOtherThanThree) {
  for (int q : {2, 4, 6}) {
    for (bool grad : {false, true}) {
      TwoEffectProblem pb = vref::two::uneven_two_effect(2);
      pb.q = q;
      pb.par.resize(static_cast<size_t>(2 + q), 0.5);
      std::vector<double> out(static_cast<size_t>(pb.K()) * 3, 17.0);
      std::string message;
      EXPECT_FALSE(vref::two::call(Impl::Library, grad, pb,
                                   vref::two::make_points(GetParam(), pb.K(), 4), out.data(),
                                   &message));
      const std::string want = "velmoran: q is " + std::to_string(q) + " but must be 3";
      EXPECT_EQ(message.rfind(want, 0), 0u) << message;
      for (double v : out)
        EXPECT_EQ(v, 17.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothRules, TwoEffect, ::testing::Values(Rule::QMC, Rule::GH), rule_name);

} // namespace
