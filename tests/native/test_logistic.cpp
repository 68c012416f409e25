// Binomial models with one random intercept: the logistic link by the QMC
// and the GH rule, and the probit link by the GH rule.  The checks that hold
// for every link and rule run over all three variants; the probit clip has
// its own file.
#include "reference_binary.h"

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using vref::BinaryData;
using vref::Form;
using vref::Link;
using vref::Points;
using vref::Rule;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const Form kForms[] = {Form::Lik, Form::Grad, Form::Tot};

const char *form_name(Form f) {
  return f == Form::Lik ? "lik" : f == Form::Grad ? "grad" : "tot";
}

struct Variant {
  Link link;
  Rule rule;
  std::string name() const {
    return std::string(link == Link::Logit ? "logit_" : "probit_") + vref::rule_name(rule);
  }
};
const Variant kLogitGh{Link::Logit, Rule::GH}, kLogitQmc{Link::Logit, Rule::QMC},
    kProbitGh{Link::Probit, Rule::GH};
const Variant kVariants[] = {kLogitGh, kLogitQmc, kProbitGh};

std::vector<double> run(const Variant &v, Form form, const BinaryData &d, const Points &pts,
                        std::vector<double> fill = {}) {
  return vref::run(v.link, v.rule, form, d, pts, std::move(fill));
}
double lik(const Variant &v, const BinaryData &d, const Points &pts) {
  return vref::lik(v.link, v.rule, d, pts);
}
double lik_slope(const Variant &v, const BinaryData &d, const Points &pts, int j, double h) {
  return vref::lik_slope(v.link, v.rule, d, pts, j, h);
}
std::vector<double> reference(const Variant &v, Form form, const BinaryData &d, const Points &pts,
                              const std::vector<double> &fill) {
  return vref::run_reference(v.link, v.rule, form, d, pts, fill);
}

// ---- Normal inputs: the formulas exactly ---------------------------------

struct NormalCase {
  std::string name;
  Variant v;
  std::vector<int> sizes;
  int p;
  int max_trials; // 1: binary responses
  int M;
};

void PrintTo(const NormalCase &c, std::ostream *os) {
  *os << c.name;
}

class BinaryNormal : public ::testing::TestWithParam<NormalCase> {
protected:
  void SetUp() override {
    const NormalCase &c = GetParam();
    d = vref::make_binary(c.sizes, c.p, c.max_trials, 17u + static_cast<unsigned>(c.M));
    pts = vref::make_points(d.K, c.M, 5);
  }
  BinaryData d;
  Points pts;
};

TEST_P(BinaryNormal, MatchesPlainFormulasBitForBit) {
  const Variant &v = GetParam().v;
  for (Form f : kForms) {
    // Garbage in every output form, and a NaN sentinel past its end: lik
    // sets, grad overwrites, tot adds, and nothing beyond is written.
    std::vector<double> fill(vref::out_length(f, d) + 1, kNaN);
    if (f == Form::Tot)
      for (size_t j = 0; j + 1 < fill.size(); ++j)
        fill[j] = 0.75 - 0.5 * static_cast<double>(j);
    EXPECT_TRUE(vtest::bits_equal(vref::run_library(v.link, v.rule, f, d, pts, fill),
                                  reference(v, f, d, pts, fill)))
        << form_name(f);
  }
}

TEST_P(BinaryNormal, LikelihoodIsSumOfLogsOfIntegralColumnBitForBit) {
  const Variant &v = GetParam().v;
  const std::vector<double> grad = run(v, Form::Grad, d, pts);
  double sum = 0;
  for (int i = 0; i < d.K; ++i)
    sum = std::log(grad[static_cast<size_t>(i + d.K * d.p)]) + sum;
  EXPECT_TRUE(vtest::same_bits(sum, lik(v, d, pts)));
}

TEST_P(BinaryNormal, TotalScoreIsSumOfGradientRatios) {
  const Variant &v = GetParam().v;
  const std::vector<double> grad = run(v, Form::Grad, d, pts);
  const std::vector<double> tot = run(v, Form::Tot, d, pts);
  for (int j = 0; j < d.p; ++j) {
    double sum = 0;
    for (int i = 0; i < d.K; ++i)
      sum += grad[static_cast<size_t>(i + d.K * j)] / grad[static_cast<size_t>(i + d.K * d.p)];
    EXPECT_TRUE(vtest::near_rel(sum, tot[j], 1e-13, 1e-14)) << "beta " << j;
  }
}

TEST_P(BinaryNormal, ScoresMatchCentralDifferences) {
  // h = 1e-5: truncation error ~h^2 and cancellation ~1e-16 |lik| / h both
  // stay well below the 1e-6 relative tolerance.
  const Variant &v = GetParam().v;
  const double h = 1e-5;
  const std::vector<double> tot = run(v, Form::Tot, d, pts);
  for (int j = 0; j <= d.p; ++j)
    EXPECT_TRUE(vtest::near_rel(lik_slope(v, d, pts, j, h), tot[j], 1e-6, 1e-8))
        << "par[" << j << "]";

  // Column j of the gradient matrix is the derivative of column p.
  const std::vector<double> grad = run(v, Form::Grad, d, pts);
  for (int j = 0; j < d.p; ++j) {
    BinaryData up = d, down = d;
    up.par[j] += h;
    down.par[j] -= h;
    const std::vector<double> gu = run(v, Form::Grad, up, pts);
    const std::vector<double> gd = run(v, Form::Grad, down, pts);
    for (int i = 0; i < d.K; ++i) {
      const size_t L = static_cast<size_t>(i + d.K * d.p);
      EXPECT_TRUE(vtest::near_rel((gu[L] - gd[L]) / (2 * h), grad[static_cast<size_t>(i + d.K * j)],
                                  1e-6, 1e-8 * grad[L]))
          << "cluster " << i << ", beta " << j;
    }
  }
}

TEST_P(BinaryNormal, LeavesInputsUnchangedAndIgnoresReservedSlot) {
  const Variant &v = GetParam().v;
  const BinaryData d0 = d;
  const Points pts0 = pts;
  const std::vector<double> junk = {kNaN, 1e308, -0.0};
  for (Form f : kForms) {
    std::vector<double> plain(vref::out_length(f, d), 0.0), with_junk = plain;
    ASSERT_TRUE(vtest::run_catching_r_error([&] {
      vref::call_library(v.link, v.rule, f, d, pts, plain.data(), nullptr);
      vref::call_library(v.link, v.rule, f, d, pts, with_junk.data(), junk.data());
    }));
    EXPECT_TRUE(vtest::bits_equal(plain, with_junk)) << form_name(f);
  }
  EXPECT_TRUE(vtest::bits_equal(d.par, d0.par));
  EXPECT_TRUE(vtest::bits_equal(d.X, d0.X));
  EXPECT_EQ(d.y, d0.y);
  EXPECT_EQ(d.trials, d0.trials);
  EXPECT_EQ(d.csize, d0.csize);
  EXPECT_TRUE(vtest::bits_equal(pts.U, pts0.U));
  EXPECT_TRUE(vtest::bits_equal(pts.nodes, pts0.nodes));
  EXPECT_TRUE(vtest::bits_equal(pts.weights, pts0.weights));
}

const NormalCase kNormalCases[] = {
    {"binomial_p3_logit_GH", kLogitGh, {3, 1, 4, 2, 5}, 3, 6, 12},
    {"binomial_p3_logit_QMC", kLogitQmc, {3, 1, 4, 2, 5}, 3, 6, 12},
    {"binomial_p3_probit_GH", kProbitGh, {3, 1, 4, 2, 5}, 3, 6, 12},
    {"binary_p1_logit_GH", kLogitGh, {5, 9, 1, 7}, 1, 1, 9},
    {"binary_p1_logit_QMC", kLogitQmc, {5, 9, 1, 7}, 1, 1, 16},
    {"binary_p1_probit_GH", kProbitGh, {5, 9, 1, 7}, 1, 1, 9},
    {"no_covariates_logit_GH", kLogitGh, {2, 4, 3}, 0, 4, 7},
    {"no_covariates_logit_QMC", kLogitQmc, {2, 4, 3}, 0, 4, 5},
    {"no_covariates_probit_GH", kProbitGh, {2, 4, 3}, 0, 4, 7},
    {"empty_clusters_logit_GH", kLogitGh, {0, 3, 0, 0, 2, 4, 0}, 2, 3, 10},
    {"empty_clusters_logit_QMC", kLogitQmc, {0, 3, 0, 0, 2, 4, 0}, 2, 3, 10},
    {"empty_clusters_probit_GH", kProbitGh, {0, 3, 0, 0, 2, 4, 0}, 2, 3, 10},
};
INSTANTIATE_TEST_SUITE_P(Fixtures, BinaryNormal, ::testing::ValuesIn(kNormalCases),
                         [](const auto &param_info) { return param_info.param.name; });

// ---- Closed forms and degenerate shapes ----------------------------------

TEST(Logistic, OnePointAtZeroGivesFixedEffectsLikelihoodAndScore) {
  BinaryData d = vref::make_binary({7}, 2, 5, 3);
  Points gh, qmc;
  gh.M = qmc.M = 1;
  gh.nodes = {0.0};
  gh.weights = {2.0};
  qmc.U = {0.5};
  double want = 0, score0 = 0, score1 = 0;
  for (int t = 0; t < d.N; ++t) {
    const double eta = d.par[0] * vref::x_at(d, t, 0) + d.par[1] * vref::x_at(d, t, 1);
    const double pi = Rf_plogis(eta, 0.0, 1.0, 1, 0);
    want += Rf_dbinom(d.y[t], d.trials[t], pi, 1) - Rf_lchoose(d.trials[t], d.y[t]);
    score0 += vref::x_at(d, t, 0) * (d.y[t] - d.trials[t] * pi);
    score1 += vref::x_at(d, t, 1) * (d.y[t] - d.trials[t] * pi);
  }
  for (const Variant &v : {kLogitGh, kLogitQmc}) {
    SCOPED_TRACE(v.name());
    const Points &pts = v.rule == Rule::GH ? gh : qmc;
    EXPECT_TRUE(vtest::near_rel(want, lik(v, d, pts), 1e-13));
    const std::vector<double> tot = run(v, Form::Tot, d, pts);
    EXPECT_TRUE(vtest::near_rel(score0, tot[0], 1e-12, 1e-13));
    EXPECT_TRUE(vtest::near_rel(score1, tot[1], 1e-12, 1e-13));
  }
}

TEST(BinaryShapes, NoClustersSetsLikelihoodToZeroAndWritesNothingElse) {
  BinaryData d = vref::make_binary({}, 1, 3, 1);
  const Points pts = vref::make_points(0, 4);
  for (const Variant &v : kVariants) {
    SCOPED_TRACE(v.name());
    EXPECT_TRUE(vtest::bits_equal(run(v, Form::Lik, d, pts), {0.0}));
    EXPECT_TRUE(vtest::bits_equal(run(v, Form::Grad, d, pts, {kNaN, 4.0}), {kNaN, 4.0}));
    EXPECT_TRUE(vtest::bits_equal(run(v, Form::Tot, d, pts, {1.5, -2.0}), {1.5, -2.0}));
  }
}

TEST(BinaryShapes, NoPointsGiveZeroIntegrals) {
  const BinaryData d = vref::make_binary({2, 3}, 2, 3, 4);
  const Points pts = vref::make_points(d.K, 0);
  for (const Variant &v : kVariants) {
    SCOPED_TRACE(v.name());
    EXPECT_TRUE(vtest::bits_equal(run(v, Form::Lik, d, pts), {-kInf}));
    EXPECT_TRUE(vtest::bits_equal(run(v, Form::Grad, d, pts), std::vector<double>(6, 0.0)));
    for (double x : run(v, Form::Tot, d, pts))
      EXPECT_TRUE(std::isnan(x));
  }
}

TEST(BinaryShapes, EmptyClusterHasUnitIntegralAndNoScore) {
  const BinaryData d = vref::make_binary({3, 0, 2}, 2, 4, 6);
  const Points pts = vref::make_points(d.K, 6);
  double gh_sum = 0, qmc_sum = 0;
  for (int k = 0; k < pts.M; ++k) {
    gh_sum = gh_sum + (1.0 * pts.weights[k]) * 0.5;
    qmc_sum = qmc_sum + 1.0 / pts.M;
  }
  for (const Variant &v : kVariants) {
    SCOPED_TRACE(v.name());
    const std::vector<double> grad = run(v, Form::Grad, d, pts);
    EXPECT_TRUE(vtest::bits_equal({grad[1], grad[4], grad[7]},
                                  {0.0, 0.0, v.rule == Rule::GH ? gh_sum : qmc_sum}));
  }
}

TEST(LogisticQmc, EachClusterReadsOnlyItsOwnRowOfPoints) {
  const BinaryData d = vref::make_binary({3, 2, 4, 3}, 2, 3, 8);
  Points pts = vref::make_points(d.K, 6);
  const std::vector<double> before = run(kLogitQmc, Form::Grad, d, pts);
  const int changed = 2;
  for (int k = 0; k < pts.M; ++k) {
    double &u = pts.U[static_cast<size_t>(changed + d.K * k)];
    u = 1.0 - u;
  }
  const std::vector<double> after = run(kLogitQmc, Form::Grad, d, pts);
  for (int i = 0; i < d.K; ++i)
    for (int j = 0; j <= d.p; ++j) {
      const size_t at = static_cast<size_t>(i + d.K * j);
      if (i == changed) {
        EXPECT_NE(before[at], after[at]) << "column " << j;
      } else {
        EXPECT_TRUE(vtest::same_bits(before[at], after[at])) << "cluster " << i << " column " << j;
      }
    }
}

// ---- Where the direct arithmetic fails: the true finite values -----------

struct FaultCase {
  std::string name;
  Variant v;
  std::function<void(BinaryData &)> make_extreme; // applied to cluster 1 of `sizes`
  std::vector<int> sizes = {3, 4, 3};
};

void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << c.name << " " << c.v.name();
}

class BinaryFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BinaryFault, GivesTheLogScaleValues) {
  const FaultCase &c = GetParam();
  const Variant &v = c.v;
  BinaryData d = vref::make_binary(c.sizes, 2, 3, 21);
  c.make_extreme(d);
  const Points pts = vref::make_points(d.K, 10, 9);
  const int faulty = 1;

  // The plain formulas really do fail here: a result that is not finite,
  // or an integral that is not a normal double.
  const double plain = reference(v, Form::Lik, d, pts, {0.0})[0];
  const std::vector<double> plain_tot = reference(v, Form::Tot, d, pts, {0.0, 0.0, 0.0});
  const std::vector<double> plain_grad = reference(v, Form::Grad, d, pts, std::vector<double>(9));
  EXPECT_FALSE(std::isfinite(plain) && std::isfinite(plain_tot[0]) && std::isfinite(plain_tot[2]) &&
               std::isnormal(plain_grad[faulty + 2 * d.K]));

  const std::vector<vref::ClusterTruth> truth = vref::log_scale_truth(v.link, v.rule, d, pts);
  long double want = 0;
  std::vector<long double> want_score(3);
  for (const auto &ct : truth) {
    want += ct.loglik;
    for (int j = 0; j < 3; ++j)
      want_score[j] += ct.score[j];
  }
  EXPECT_TRUE(vtest::near_rel(static_cast<double>(want), lik(v, d, pts), 1e-12));

  const std::vector<double> tot = run(v, Form::Tot, d, pts);
  const double h = 1e-5;
  for (int j = 0; j < 3; ++j) {
    EXPECT_TRUE(vtest::near_rel(static_cast<double>(want_score[j]), tot[j], 1e-9, 1e-9))
        << "par[" << j << "]";
    EXPECT_TRUE(vtest::near_rel(lik_slope(v, d, pts, j, h), tot[j], 1e-5, 1e-6))
        << "par[" << j << "]";
  }

  // The gradient matrix: ordinary clusters exactly as the formulas; the
  // faulty one the true integral and derivatives, 0 where they underflow.
  const std::vector<double> grad = run(v, Form::Grad, d, pts);
  for (int i = 0; i < d.K; ++i) {
    const long double L = std::exp(truth[i].loglik);
    for (int j = 0; j <= 2; ++j) {
      const size_t at = static_cast<size_t>(i + d.K * j);
      if (i != faulty) {
        EXPECT_TRUE(vtest::same_bits(plain_grad[at], grad[at])) << "cluster " << i;
      } else {
        const long double want_g = j == 2 ? L : L * truth[i].score[j];
        EXPECT_TRUE(vtest::near_rel(static_cast<double>(want_g), grad[at], 1e-9, 1e-320))
            << "column " << j;
      }
    }
  }
}

// Cluster 1 of the fixture holds rows 3 .. 6; its row 4 gets the extreme
// predictor eta = beta_0 + beta_1 x through x (beta_1 is set to 1).
void extreme_row(BinaryData &d, double eta, int y, int n) {
  d.par[1] = 1.0;
  vref::x_at(d, 4, 1) = eta - d.par[0];
  d.y[4] = y;
  d.trials[4] = n;
}

std::vector<FaultCase> fault_cases() {
  std::vector<FaultCase> cases;
  for (const Variant &v : {kLogitGh, kLogitQmc}) {
    // pi rounds to 1: n log(1) + 0 * log(0) is NaN; the true term is ~ -n e^-40.
    cases.push_back({"all_successes_where_pi_rounds_to_one", v,
                     [](BinaryData &d) { extreme_row(d, 40.0, 3, 3); }});
    // exp overflows and pi = Inf / Inf; the true term is ~0.
    cases.push_back(
        {"predictor_beyond_exp_overflow", v, [](BinaryData &d) { extreme_row(d, 720.0, 2, 2); }});
    // Same, with a failure: the true term is about -720, so the integral is
    // subnormal, not a usable double.
    cases.push_back(
        {"failure_beyond_exp_overflow", v, [](BinaryData &d) { extreme_row(d, 720.0, 1, 2); }});
    // e = 0 and pi = 0: 0 * log(0) is NaN; the true term is ~ -2 e^-760.
    cases.push_back({"no_successes_below_exp_underflow", v,
                     [](BinaryData &d) { extreme_row(d, -760.0, 0, 2); }});
    // 1050 failures at eta = 0 with a small scale: every node log-likelihood
    // lies near 1050 log(1/2) = -728, so the integral is subnormal; its log
    // is finite but has lost about 24 bits.
    cases.push_back({"integral_in_the_subnormal_range", v, [](BinaryData &d) {
                       extreme_row(d, 0.0, 0, 1050);
                       d.par[2] = 0.01;
                     }});
  }
  // 2000 observations: every node log-likelihood lies near -1300,
  // exp gives 0 and the integral vanishes, whatever the link.
  for (const Variant &v : kVariants)
    cases.push_back(
        {"big_cluster_whose_integral_underflows", v, [](BinaryData &) {}, {3, 2000, 4}});
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Cases, BinaryFault, ::testing::ValuesIn(fault_cases()),
                         [](const auto &param_info) {
                           return param_info.param.name + "_" + param_info.param.v.name();
                         });

TEST(BinaryScale, SigmaScoreAtZeroScaleIsTheDerivativeThere) {
  // At sigma = 0 every node log-likelihood equals l_i, so the sigma score
  // of a cluster is (sum_t r_t) * sum_k w_k z_k / sum_k w_k: 0 up to rounding
  // for the symmetric GH rule (z_k = -z_{M-1-k}), the mean of the cluster's
  // normal scores times sum_t r_t for QMC.  The plain formula gives
  // (r * 0) / 0 instead.
  BinaryData d = vref::make_binary({4, 3, 5}, 2, 4, 12, 0.0);
  const Points pts = vref::make_points(d.K, 11, 2);
  for (const Variant &v : kVariants) {
    SCOPED_TRACE(v.name());
    EXPECT_TRUE(std::isnan(reference(v, Form::Tot, d, pts, {0.0, 0.0, 0.0})[2]));

    const std::vector<double> tot = run(v, Form::Tot, d, pts);
    long double want[3] = {0, 0, 0};
    for (const auto &ct : vref::log_scale_truth(v.link, v.rule, d, pts))
      for (int j = 0; j < 3; ++j)
        want[j] += ct.score[j];
    for (int j = 0; j < 2; ++j)
      EXPECT_TRUE(vtest::near_rel(static_cast<double>(want[j]), tot[j], 1e-12, 1e-13));
    EXPECT_TRUE(vtest::near_rel(static_cast<double>(want[2]), tot[2], 1e-10, 1e-13));
    EXPECT_TRUE(vtest::near_rel(lik_slope(v, d, pts, 2, 1e-5), tot[2], 1e-5, 1e-7));
    if (v.rule == Rule::GH) {
      EXPECT_NEAR(tot[2], 0.0, 1e-13);
    }
  }
}

// ---- Genuine trouble stays visible ---------------------------------------

// NaN or infinite inputs and empty rules are not mended: the direct result
// of the formulas stands (NaN payloads aside).
struct TroubleCase {
  std::string name;
  std::function<void(BinaryData &, Points &)> spoil;
  bool finite_under_probit = false; // the clip bounds Phi(+Inf) = 1
};

void PrintTo(const TroubleCase &c, std::ostream *os) {
  *os << c.name;
}
void PrintTo(const Variant &v, std::ostream *os) {
  *os << v.name();
}

class BinaryTrouble : public ::testing::TestWithParam<std::tuple<TroubleCase, Variant>> {};

TEST_P(BinaryTrouble, KeepsTheDirectResult) {
  const TroubleCase &c = std::get<0>(GetParam());
  const Variant &v = std::get<1>(GetParam());
  BinaryData d = vref::make_binary({3, 4}, 2, 3, 30);
  Points pts = vref::make_points(d.K, 8);
  c.spoil(d, pts);
  auto same_value = [](double a, double b) {
    return vtest::same_bits(a, b) || (std::isnan(a) && std::isnan(b));
  };
  for (Form f : kForms) {
    const std::vector<double> fill(vref::out_length(f, d), f == Form::Tot ? 0.0 : kNaN);
    const std::vector<double> got = run(v, f, d, pts, fill);
    const std::vector<double> want = reference(v, f, d, pts, fill);
    for (size_t j = 0; j < got.size(); ++j)
      EXPECT_TRUE(same_value(want[j], got[j]))
          << form_name(f) << "[" << j << "]: " << want[j] << " vs " << got[j];
  }
  if (!(c.finite_under_probit && v.link == Link::Probit)) {
    EXPECT_FALSE(std::isfinite(lik(v, d, pts)));
  }
}

const TroubleCase kTroubleCases[] = {
    {"nan_coefficient", [](BinaryData &d, Points &) { d.par[0] = kNaN; }},
    {"nan_scale", [](BinaryData &d, Points &) { d.par[2] = kNaN; }},
    {"infinite_covariate",
     [](BinaryData &d, Points &) {
       d.par[1] = 1.0;
       vref::x_at(d, 0, 1) = kInf;
     },
     true},
    {"nan_point",
     [](BinaryData &, Points &pts) {
       pts.U[0] = kNaN;
       pts.nodes[0] = kNaN;
     }},
    {"no_points",
     [](BinaryData &, Points &pts) {
       pts.M = 0;
       pts.U.clear();
       pts.nodes.clear();
       pts.weights.clear();
     }},
};
INSTANTIATE_TEST_SUITE_P(Cases, BinaryTrouble,
                         ::testing::Combine(::testing::ValuesIn(kTroubleCases),
                                            ::testing::ValuesIn(kVariants)),
                         [](const auto &param_info) {
                           return std::get<0>(param_info.param).name + "_" +
                                  std::get<1>(param_info.param).name();
                         });

TEST(BinaryTroubleGh, ZeroWeightsGiveMinusInfinity) {
  const BinaryData d = vref::make_binary({3, 4}, 2, 3, 30);
  Points pts = vref::make_points(d.K, 8);
  pts.weights.assign(8, 0.0);
  for (const Variant &v : {kLogitGh, kProbitGh}) {
    SCOPED_TRACE(v.name());
    EXPECT_TRUE(vtest::bits_equal(run(v, Form::Lik, d, pts), {-kInf}));
    for (double x : run(v, Form::Tot, d, pts))
      EXPECT_TRUE(std::isnan(x));
  }
}

} // namespace
