// Faults found by fuzzing the entry points (fuzz/), each pinned by the call
// its minimized input reduces to and by values computed independently here.
// The fuzz inputs themselves are kept in fuzz/regressions/ and replayed by
// every fuzz run.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "r_session.h"
#include "velmoran.h"

namespace {

struct Finding {
  const char *name;
  std::function<void(double *)> call;
  std::vector<double> expected;
  double rel; // the values come from the log-scale pass, whose rounding differs
};

void PrintTo(const Finding &f, std::ostream *os) {
  *os << f.name;
}

std::string finding_name(const ::testing::TestParamInfo<Finding> &info) {
  return info.param.name;
}

// One Poisson observation (X = 2, y = 0, offset 0) and two points whose
// normal scores are -+qnorm(0.75), with sigma and beta chosen so that the
// linear predictor is 0 at the first point and 709.6 at the second.  There
// mu = exp(709.6) = 1.5e308 is finite, so is the node log-likelihood
// -mu, and its shifted weight exp(l - max) is exactly 0; but the point sum
// X (y - mu) = -3e308 overflows to -Inf, and the log-scale pass added
// 0 * -Inf = NaN to dL/dbeta.  The second point contributes nothing at double
// precision (its weight is exp(-1.5e308)), so the cluster is the first point
// alone: weight factor 1/2, l = -mu = -1, S = 2 (0 - 1).
struct PoissonScoreOverflow {
  const double z = 0.67448975019608171; // qnorm(0.75)
  const double par[2] = {709.6 / 4, 709.6 / (2 * z)};
  const int p = 1, N = 1, csize = 1, K = 1, y = 0, M = 2;
  const double X = 2.0, offset = 0.0;
  const double U[2] = {0.25, 0.75};
  const double nodes[2] = {-0.5, 0.5}, weights[2] = {1.0, 1.0};
};

const PoissonScoreOverflow kPso;
const std::vector<double> kPsoExpected = {0.5 * std::exp(-1.0) * -2.0, 0.5 * std::exp(-1.0)};

// One negative binomial observation (theta = 1, y = 170, X = 1, offset 709)
// at two points where mu = exp(709 -+ 0.337) is finite but (y + theta) mu
// overflows, so the score factor y - ((y + theta) mu) / (theta + mu) came out
// -Inf in both passes and dL/dbeta with it.  Its true value is
// y - (y + theta) / (1 + theta / mu) = -1 at both points (mu / (1 + mu)
// rounds to 1), so dL/dbeta = -L_i; and log(theta + mu) = eta at double
// precision, so each node log-likelihood is lgamma(171) - eta.  The routine
// forms it as 170 eta - 171 eta + ..., terms near 1.2e5 whose rounding
// (about 1e-11 each) passes into L_i relatively: hence the tolerance.
struct NegBinScoreOverflow {
  const double par[3] = {0.0, 0.5, 0.0};
  const int p = 1, N = 1, csize = 1, K = 1, y = 170, M = 2;
  const double X = 1.0, offset = 709.0;
  const double U[2] = {0.25, 0.75};
  const double nodes[2] = {-0.5, 0.5}, weights[2] = {1.0, 1.0};

  static double integral() {
    const double z = 0.67448975019608171, lg = std::lgamma(171.0);
    return 0.5 * std::exp(lg - (709.0 - 0.5 * z)) + 0.5 * std::exp(lg - (709.0 + 0.5 * z));
  }
};

const NegBinScoreOverflow kNbo;
const std::vector<double> kNboExpected = {-NegBinScoreOverflow::integral(),
                                          NegBinScoreOverflow::integral()};

const Finding kFindings[] = {
    {"grad_pois_GH1_score_sum_overflows",
     [](double *out) {
       const auto &c = kPso;
       grad_pois_GH1(c.par, &c.p, &c.X, &c.y, &c.N, &c.csize, &c.K, nullptr, &c.offset, c.nodes,
                     c.weights, &c.M, out);
     },
     kPsoExpected, 1e-14},
    {"grad_pois_QMC1_score_sum_overflows",
     [](double *out) {
       const auto &c = kPso;
       grad_pois_QMC1(c.par, &c.p, &c.X, &c.y, &c.N, &c.csize, &c.K, nullptr, &c.offset, c.U, &c.M,
                      out);
     },
     kPsoExpected, 1e-14},
    {"grad_nb_GH1_mean_product_overflows",
     [](double *out) {
       const auto &c = kNbo;
       grad_nb_GH1(c.par, &c.p, &c.X, &c.y, &c.N, &c.csize, &c.K, nullptr, &c.offset, c.nodes,
                   c.weights, &c.M, out);
     },
     kNboExpected, 1e-10},
    {"grad_nb_QMC1_mean_product_overflows",
     [](double *out) {
       const auto &c = kNbo;
       grad_nb_QMC1(c.par, &c.p, &c.X, &c.y, &c.N, &c.csize, &c.K, nullptr, &c.offset, c.U, &c.M,
                    out);
     },
     kNboExpected, 1e-10},
};

class Regression : public ::testing::TestWithParam<Finding> {};

TEST_P(Regression, GivesTheIndependentlyComputedValues) {
  const Finding &f = GetParam();
  std::vector<double> out(f.expected.size(), std::nan(""));
  std::string message;
  ASSERT_TRUE(vtest::run_catching_r_error([&] { f.call(out.data()); }, &message)) << message;
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_TRUE(vtest::near_rel(f.expected[i], out[i], f.rel)) << "out[" << i << "]";
}

INSTANTIATE_TEST_SUITE_P(FuzzFindings, Regression, ::testing::ValuesIn(kFindings), finding_name);

} // namespace
