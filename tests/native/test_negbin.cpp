// Negative binomial random-intercept routines: what the size parameter adds
// to the count behaviour that test_poisson.cpp covers for both families.
#include <gtest/gtest.h>

#include <cmath>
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

class NegBinRule : public ::testing::TestWithParam<Rule> {};

std::string rule_name(const ::testing::TestParamInfo<Rule> &info) {
  return info.param == Rule::QMC ? "QMC1" : "GH1";
}

// The variance mu + mu^2 / theta tends to mu: with the same data and beta,
// sigma, the negative binomial log-likelihood and cluster integrals tend to
// the Poisson ones (both leave out lgamma(y + 1)).  The gap shrinks like
// 1 / theta; above theta = 256 the routines take the cancellation-free
// terms, so it keeps shrinking (the mends tests go on to log theta = 50).
TEST_P(NegBinRule, ApproachesThePoissonAsLogThetaGrows) {
  Problem pois = vref::count::uneven_problem(Family::Poisson, 2);
  const Points pts = vref::count::make_points(GetParam(), pois.K(), 10);
  const double lik_pois = vref::count::lib_lik(pois, pts);
  const std::vector<double> grad_pois = vref::count::lib_grad(pois, pts);

  double previous_gap = INFINITY;
  for (double log_theta : {2.0, 5.0, 8.0, 11.0}) {
    SCOPED_TRACE("log theta = " + std::to_string(log_theta));
    Problem nb = pois;
    nb.fam = Family::NegBin;
    nb.par.push_back(log_theta);
    const double gap = std::fabs(vref::count::lib_lik(nb, pts) - lik_pois);
    // 1 / theta falls by e^3 = 20 per step; ask for a factor of 10.
    EXPECT_LT(gap, previous_gap / 10.0);
    previous_gap = gap;
    const std::vector<double> grad_nb = vref::count::lib_grad(nb, pts);
    for (size_t e = 0; e < grad_nb.size(); ++e)
      EXPECT_TRUE(vtest::near_rel(grad_pois[e], grad_nb[e], 50.0 * std::exp(-log_theta), 1e-12));
  }
  EXPECT_LT(previous_gap, 1e-3);
}

// A small size gives the negative binomial heavy tails: at eta far beyond
// 709.8 the node log-likelihood is about (y - (y + theta)) eta = -theta eta,
// finite and, for theta = 0.005, not negligible.  The direct terms are
// Inf - Inf there; the log-scale evaluation must keep those points' finite
// contributions (the long double oracle forms log(theta + mu) from eta).
TEST_P(NegBinRule, HeavyTailBeyondTheExpRangeKeepsItsContribution) {
  Problem pb;
  pb.fam = Family::NegBin;
  pb.p = 1;
  pb.csize = {3};
  pb.y = {0, 3, 1};
  pb.X = {1.0, 1.0, 1.0};
  pb.offset = {0.2, 0.25, 0.3};
  pb.par = {0.0, 400.0, std::log(0.005)};
  const Points pts = vref::count::make_points(GetParam(), 1, 20);

  double direct = 0.0;
  vref::count::call(Impl::Reference, false, pb, pts, &direct);
  ASSERT_TRUE(std::isnan(direct)) << "the fixture does not reach the overflow";

  const std::vector<vref::count::wide::Cluster> want = vref::count::oracle(pb, pts);
  // The points beyond the range carry about 1e-6 (GH) to 1e-5 (QMC) of the
  // integral here, far above the tolerance: dropping them would fail.
  const double lik = vref::count::lib_lik(pb, pts);
  EXPECT_TRUE(vtest::near_rel(static_cast<double>(want[0].log_L), lik, 1e-12));

  const std::vector<double> grad = vref::count::lib_grad(pb, pts);
  const long double L = std::exp(want[0].log_L);
  EXPECT_TRUE(vtest::near_rel(static_cast<double>(L), grad[1], 1e-11));
  EXPECT_TRUE(vtest::near_rel(static_cast<double>(L * want[0].dlog[0]), grad[0], 1e-10, 1e-14));
}

INSTANTIATE_TEST_SUITE_P(BothRules, NegBinRule, ::testing::Values(Rule::QMC, Rule::GH), rule_name);

} // namespace
