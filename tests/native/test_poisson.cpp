// The count families with one random intercept: what the Poisson and the
// negative binomial routines share (the negative binomial is the Poisson
// with one more parameter), run over both families and both rules, and the
// Poisson's own faults of the direct arithmetic.  Negative-binomial-only
// behaviour is in test_negbin.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "r_session.h"
#include "reference_count.h"

namespace {

using vref::count::Family;
using vref::count::Impl;
using vref::count::Points;
using vref::count::Problem;
using vref::count::Rule;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Variant {
  const char *name;
  Family fam;
  Rule rule;
};

std::string variant_name(const ::testing::TestParamInfo<Variant> &info) {
  return info.param.name;
}

const Variant kVariants[] = {{"pois_QMC1", Family::Poisson, Rule::QMC},
                             {"pois_GH1", Family::Poisson, Rule::GH},
                             {"nb_QMC1", Family::NegBin, Rule::QMC},
                             {"nb_GH1", Family::NegBin, Rule::GH}};

class CountRoutines : public ::testing::TestWithParam<Variant> {
protected:
  Problem problem(int p) const { return vref::count::uneven_problem(GetParam().fam, p); }
  Points points(int K, int M) const { return vref::count::make_points(GetParam().rule, K, M); }
};

// The direct evaluation must be the formulas' own arithmetic, bit for bit,
// on inputs where it is usable; the inputs stay untouched.
TEST_P(CountRoutines, MatchTheScalarFormulasBitForBit) {
  for (int p : {0, 1, 3}) {
    for (int M : {1, 6, 15}) {
      SCOPED_TRACE("p = " + std::to_string(p) + ", M = " + std::to_string(M));
      const Problem pb = problem(p);
      const Points pts = points(pb.K(), M);
      const Problem pb_before = pb;
      const Points pts_before = pts;

      double lik = kNaN, lik_ref = 0.0;
      ASSERT_TRUE(vref::count::call(Impl::Library, false, pb, pts, &lik));
      vref::count::call(Impl::Reference, false, pb, pts, &lik_ref);
      EXPECT_TRUE(vtest::bits_equal(&lik_ref, &lik, 1));
      EXPECT_TRUE(std::isfinite(lik));

      const size_t n = static_cast<size_t>(pb.K()) * static_cast<size_t>(p + 1);
      std::vector<double> grad(n, kNaN), grad_ref(n, 0.0);
      ASSERT_TRUE(vref::count::call(Impl::Library, true, pb, pts, grad.data()));
      vref::count::call(Impl::Reference, true, pb, pts, grad_ref.data());
      EXPECT_TRUE(vtest::bits_equal(grad_ref, grad));

      EXPECT_TRUE(vtest::bits_equal(pb_before.X, pb.X));
      EXPECT_TRUE(vtest::bits_equal(pb_before.offset, pb.offset));
      EXPECT_TRUE(vtest::bits_equal(pb_before.par, pb.par));
      EXPECT_TRUE(vtest::bits_equal(pts_before.U, pts.U));
      EXPECT_TRUE(vtest::bits_equal(pts_before.nodes, pts.nodes));
      EXPECT_EQ(pb_before.y, pb.y);
      EXPECT_EQ(pb_before.csize, pb.csize);
    }
  }
}

// Likelihood and gradient routines form the same cluster integrals: the
// log-likelihood is the sum of the logs of column p, added in cluster order.
TEST_P(CountRoutines, LogLikelihoodIsTheSumOfLogsOfColumnP) {
  const Problem pb = problem(2);
  const Points pts = points(pb.K(), 9);
  const double lik = vref::count::lib_lik(pb, pts);
  const std::vector<double> grad = vref::count::lib_grad(pb, pts);
  double total = 0.0;
  for (int i = 0; i < pb.K(); ++i)
    total = std::log(grad[static_cast<size_t>(i + pb.K() * 2)]) + total;
  EXPECT_TRUE(vtest::bits_equal(&total, &lik, 1));
}

// Column j is dL_i/dbeta_j: the node values do not depend on beta, so a
// central difference of column p agrees to the accuracy of the difference.
TEST_P(CountRoutines, CoefficientColumnsAreCentralDifferencesOfTheIntegral) {
  const int p = 3;
  const Problem pb = problem(p);
  const Points pts = points(pb.K(), 12);
  const std::vector<double> grad = vref::count::lib_grad(pb, pts);
  const int K = pb.K();
  for (int j = 0; j < p; ++j) {
    const double h = 1e-5;
    Problem up = pb, down = pb;
    up.par[static_cast<size_t>(j)] += h;
    down.par[static_cast<size_t>(j)] -= h;
    const std::vector<double> gu = vref::count::lib_grad(up, pts);
    const std::vector<double> gd = vref::count::lib_grad(down, pts);
    for (int i = 0; i < K; ++i) {
      SCOPED_TRACE("cluster " + std::to_string(i) + ", beta " + std::to_string(j));
      const double L = grad[static_cast<size_t>(i + K * p)];
      const double fd =
          (gu[static_cast<size_t>(i + K * p)] - gd[static_cast<size_t>(i + K * p)]) / (2.0 * h);
      // Error O(h^2) of the difference plus rounding of L / h; both far
      // below 1e-6 of L for these moderate clusters.
      EXPECT_TRUE(vtest::near_rel(fd, grad[static_cast<size_t>(i + K * j)], 1e-6, 1e-6 * L));
    }
  }
}

// Adding delta to every offset and adding delta to the intercept change the
// linear predictor identically, up to the rounding of one addition.
TEST_P(CountRoutines, OffsetShiftEqualsInterceptShift) {
  const double delta = 0.37;
  const Problem pb = problem(2);
  const Points pts = points(pb.K(), 10);
  Problem by_offset = pb, by_intercept = pb;
  for (double &o : by_offset.offset)
    o += delta;
  by_intercept.par[0] += delta;
  EXPECT_TRUE(vtest::near_rel(vref::count::lib_lik(by_intercept, pts),
                              vref::count::lib_lik(by_offset, pts), 1e-13));
  const std::vector<double> a = vref::count::lib_grad(by_offset, pts);
  const std::vector<double> b = vref::count::lib_grad(by_intercept, pts);
  for (size_t e = 0; e < a.size(); ++e)
    EXPECT_TRUE(vtest::near_rel(b[e], a[e], 1e-12, 1e-300));
  // And the shift does change the result: the comparison is not vacuous.
  EXPECT_NE(vref::count::lib_lik(pb, pts), vref::count::lib_lik(by_offset, pts));
}

// No clusters, no points, only empty clusters: the empty-rule and
// empty-product cases of the cluster skeleton.
TEST_P(CountRoutines, DegenerateLayouts) {
  const Variant v = GetParam();
  {
    SCOPED_TRACE("K = 0: lik is 0, grad writes nothing");
    Problem pb = vref::count::uneven_problem(v.fam, 2, {});
    const Points pts = points(0, 5);
    double lik = 99.0;
    ASSERT_TRUE(vref::count::call(Impl::Library, false, pb, pts, &lik));
    EXPECT_EQ(lik, 0.0);
    double sentinel[3] = {7.0, 8.0, 9.0};
    ASSERT_TRUE(vref::count::call(Impl::Library, true, pb, pts, sentinel));
    EXPECT_EQ(sentinel[0], 7.0);
    EXPECT_EQ(sentinel[2], 9.0);
  }
  {
    SCOPED_TRACE("M = 0: every integral is 0, lik is -Inf and the rows are 0");
    const Problem pb = problem(2);
    const Points pts = points(pb.K(), 0);
    EXPECT_EQ(vref::count::lib_lik(pb, pts), -kInf);
    for (double g : vref::count::lib_grad(pb, pts))
      EXPECT_TRUE(vtest::same_bits(g, 0.0));
  }
  {
    SCOPED_TRACE("empty clusters: L_i is the sum of the weight factors");
    const Problem pb = vref::count::uneven_problem(v.fam, 1, {0, 0});
    const Points pts = points(2, 7);
    double wsum = 0.0;
    for (double w : pts.weights)
      wsum = wsum + (1.0 * w) * 0.5;
    if (v.rule == Rule::QMC)
      for (int k = 0; k < 7; ++k)
        wsum = wsum + 1.0 / 7.0;
    const std::vector<double> g = vref::count::lib_grad(pb, pts);
    EXPECT_EQ(g[0], 0.0);
    EXPECT_EQ(g[1], 0.0);
    EXPECT_TRUE(vtest::bits_equal(&wsum, &g[2], 1));
    EXPECT_TRUE(vtest::bits_equal(&wsum, &g[3], 1));
  }
}

// Genuine trouble stays visible: a non-finite input is not "mended".
TEST_P(CountRoutines, NonFiniteInputsStayVisible) {
  Problem pb = problem(2);
  const Points pts = points(pb.K(), 6);
  pb.offset[0] = kNaN;
  EXPECT_TRUE(std::isnan(vref::count::lib_lik(pb, pts)));
  const std::vector<double> g = vref::count::lib_grad(pb, pts);
  EXPECT_TRUE(std::isnan(g[static_cast<size_t>(pb.K() * 2)])); // column p of cluster 0
}

// ---- Faults of the direct arithmetic ----------------------------------------
// Each case makes the direct evaluation unusable for one cluster (Inf, NaN,
// or an integral outside the normal range) although every input is finite;
// the library must then give the value the long double oracle computes.

struct FaultCase {
  const char *name;
  std::vector<int> csize;
  std::vector<int> y;
  double eta;         // offset of every observation (p = 1, X = 1, beta = 0)
  double eta_nb;      // the same for the negative binomial, where it must differ
  double sigma;       // random-intercept scale
  bool grad_in_range; // the true L_i and its derivatives are doubles
};

Problem fault_problem(Family fam, const FaultCase &fc) {
  Problem pb;
  pb.fam = fam;
  pb.p = 1;
  pb.csize = fc.csize;
  pb.y = fc.y;
  const size_t N = fc.y.size();
  pb.X.assign(N, 1.0);
  pb.offset.assign(N, fam == Family::NegBin && !std::isnan(fc.eta_nb) ? fc.eta_nb : fc.eta);
  // Spread the predictors a little so that the observations differ.
  for (size_t t = 0; t < N; ++t)
    pb.offset[t] += 0.01 * static_cast<double>(t % 5);
  pb.par = {0.0, fc.sigma};
  if (fam == Family::NegBin)
    pb.par.push_back(std::log(4.0));
  return pb;
}

std::vector<FaultCase> fault_cases() {
  std::vector<FaultCase> cases;
  // Counts of 60 at mu near 60 give node log-likelihoods of about 190 per
  // observation without lgamma(y + 1): five of them exceed 709, exp
  // overflows and the direct log-likelihood is +Inf.
  cases.push_back(
      {"node_loglik_above_709", {5}, {60, 62, 58, 61, 59}, std::log(60.0), kNaN, 0.3, false});
  // 400 observations near mu = 20 with counts 0 and 1: node log-likelihoods
  // below -3000 at every node, the integral underflows to 0 and its log to
  // -Inf.
  {
    FaultCase fc{"integral_underflows", {400}, {}, 3.0, kNaN, 0.3, false};
    for (int t = 0; t < 400; ++t)
      fc.y.push_back(t % 2);
    cases.push_back(fc);
  }
  // sigma = 400 puts the outer node values beyond +709.8 (mu = Inf: Inf - Inf
  // or 0 * Inf) and below -745 (mu = 0: 0 * log 0, or y log 0 = -Inf); the
  // true terms there are -Inf and finite, the integral is a moderate number.
  cases.push_back({"mu_overflow_and_underflow", {3}, {0, 2, 1}, 0.2, kNaN, 400.0, true});
  // Every node below -745: mu = 0 everywhere, log(mu) = -Inf for y > 0 and
  // 0 * log 0 for y = 0, while the true log-likelihood is y * eta.
  cases.push_back({"mu_underflow_everywhere", {4}, {0, 1, 2, 0}, -800.0, kNaN, 0.5, false});
  // One zero count at sigma = 0 with node log-likelihood -737 at every node
  // (-mu for the Poisson, -theta log(1 + mu / theta) for the negative
  // binomial): the integral is the subnormal exp(-737), whose few
  // significant bits would put an error of about 1e-4 into its log.
  cases.push_back({"integral_subnormal",
                   {1},
                   {0},
                   std::log(737.0),
                   std::log(4.0) + std::log(std::expm1(737.0 / 4.0)),
                   0.0,
                   false});
  return cases;
}

class CountFaults : public ::testing::TestWithParam<Variant> {};

TEST_P(CountFaults, LogScaleResultMatchesTheLongDoubleOracle) {
  const Variant v = GetParam();
  for (const FaultCase &fc : fault_cases()) {
    SCOPED_TRACE(fc.name);
    // The faulty cluster sits between two ordinary ones.
    Problem pb = fault_problem(v.fam, fc);
    const Problem normal = vref::count::uneven_problem(v.fam, 1, {2, 3});
    Problem mixed = normal;
    mixed.csize = {2, fc.csize[0], 3};
    mixed.y.insert(mixed.y.begin() + 2, pb.y.begin(), pb.y.end());
    mixed.X.insert(mixed.X.begin() + 2, pb.X.begin(), pb.X.end());
    mixed.offset.insert(mixed.offset.begin() + 2, pb.offset.begin(), pb.offset.end());
    mixed.par = pb.par; // eta = offset, the case's scale and size
    const int K = 3;
    const Points pts = vref::count::make_points(v.rule, K, 20);

    std::vector<double> ref(3 * 2);
    vref::count::call(Impl::Reference, true, mixed, pts, ref.data());
    EXPECT_FALSE(std::isnormal(ref[1 + K]) && std::isfinite(ref[1]))
        << "the fixture does not break the direct arithmetic";

    const std::vector<vref::count::wide::Cluster> want = vref::count::oracle(mixed, pts);
    long double want_lik = 0.0L;
    for (const auto &c : want)
      want_lik += c.log_L;
    const double lik = vref::count::lib_lik(mixed, pts);
    EXPECT_TRUE(std::isfinite(lik));
    // The library's log-scale terms take log(mu) as computed where mu is a
    // double; that and the log-sum-exp round at about 1e-16 of the largest
    // node log-likelihood (a few thousand here).
    EXPECT_TRUE(vtest::near_rel(static_cast<double>(want_lik), lik, 1e-13, 1e-9));

    const std::vector<double> grad = vref::count::lib_grad(mixed, pts);
    // Neighbours whose own direct result is usable keep it (at sigma = 400
    // they break as well and are mended like the middle cluster).
    for (int i : {0, 2}) {
      const double Li = ref[static_cast<size_t>(i + K)];
      if (std::isnormal(Li) && std::isfinite(ref[static_cast<size_t>(i)])) {
        EXPECT_TRUE(vtest::same_bits(ref[static_cast<size_t>(i)], grad[static_cast<size_t>(i)]));
        EXPECT_TRUE(vtest::same_bits(Li, grad[static_cast<size_t>(i + K)]));
        // Where both apply, the oracle agrees with the formulas.
        EXPECT_TRUE(vtest::near_rel(
            std::log(Li), static_cast<double>(want[static_cast<size_t>(i)].log_L), 1e-13, 1e-13));
      }
    }
    const double L = grad[1 + K], G = grad[1];
    if (fc.grad_in_range) {
      const long double want_L = std::exp(want[1].log_L);
      EXPECT_TRUE(vtest::near_rel(static_cast<double>(want_L), L, 1e-12));
      EXPECT_TRUE(
          vtest::near_rel(static_cast<double>(want_L * want[1].dlog[0]), G, 1e-11, 1e-13 * L));
    } else {
      // The true integral lies outside the normal double range: the matrix
      // form holds it as 0, a subnormal or +Inf, but never as NaN.
      EXPECT_FALSE(std::isnan(L));
      EXPECT_FALSE(std::isnan(G));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothFamiliesBothRules, CountRoutines, ::testing::ValuesIn(kVariants),
                         variant_name);
INSTANTIATE_TEST_SUITE_P(BothFamiliesBothRules, CountFaults, ::testing::ValuesIn(kVariants),
                         variant_name);

} // namespace
