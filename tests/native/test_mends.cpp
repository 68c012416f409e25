// Three repairs of the existing routines: the negative binomial at a large
// size, a NaN node log-likelihood at a cluster's first point, and the
// two-part model where the occurrence effect vanishes or the amount effect
// is a deterministic function of it.  Also the stable negative binomial
// terms that the first repair (and the adaptive routines) are built on.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../../src/negbin_terms.h"
#include "r_session.h"
#include "reference_binary.h"
#include "reference_count.h"
#include "reference_two.h"
#include "velmoran.h"

namespace {

using ld = long double;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// ---- The negative binomial terms -------------------------------------------

// log(Gamma(y + theta) / (Gamma(theta) theta^y)) for a whole count, as the
// sum of log(1 + j / theta) in long double.
ld excess_by_sum(int y, double theta) {
  ld s = 0.0L;
  for (int j = 1; j < y; ++j)
    s += std::log1p(static_cast<ld>(j) / static_cast<ld>(theta));
  return s;
}

// The same for y / theta small, by the series sum_k (-1)^(k+1) P_k / (k theta^k),
// P_k = sum_{j < y} j^k in closed form (n = y - 1).
ld excess_by_series(double y, double theta) {
  const ld n = static_cast<ld>(y) - 1.0L, t = static_cast<ld>(theta);
  const ld P1 = n * (n + 1) / 2, P2 = n * (n + 1) * (2 * n + 1) / 6, P3 = P1 * P1,
           P4 = n * (n + 1) * (2 * n + 1) * (3 * n * n + 3 * n - 1) / 30;
  return P1 / t - P2 / (2 * t * t) + P3 / (3 * t * t * t) - P4 / (4 * t * t * t * t);
}

struct GammaCase {
  double y, theta;
  ld excess; // lgamma(y + theta) - lgamma(theta) - y log theta
};

std::vector<GammaCase> gamma_cases() {
  std::vector<GammaCase> cases;
  // Whole counts through every branch: the summed counts, the series for
  // large theta, lgamma where theta is small; theta from far below 1 to far
  // beyond the point where lgamma(theta) has no digits left for a difference.
  for (double theta : {1e-300, 1e-12, 0.003, 0.7, 1.0, 3.5, 9.99, 10.0, 47.0, 1e3, 1e8, 1e15, 1e22})
    for (int y : {1, 2, 5, 31, 32, 33, 90, 2500})
      cases.push_back({static_cast<double>(y), theta, excess_by_sum(y, theta)});
  // Large counts against the series.
  using Pairs = std::vector<std::pair<double, double>>;
  for (const auto &yt : Pairs{{1e9, 1e15}, {1e6, 1e18}, {1e5, 1e12}, {3e3, 1e30}})
    cases.push_back({yt.first, yt.second, excess_by_series(yt.first, yt.second)});
  // Large counts at a small size, where the two lgamma values do not cancel,
  // and fractional y, against long double lgamma.
  for (const auto &yt :
       Pairs{{1e9, 0.5}, {1e6, 3.0}, {4e4, 1e-5}, {0.5, 3.0}, {7.5, 20.0}, {31.5, 0.25}}) {
    const ld y = static_cast<ld>(yt.first), t = static_cast<ld>(yt.second);
    cases.push_back({yt.first, yt.second, std::lgamma(y + t) - std::lgamma(t) - y * std::log(t)});
  }
  return cases;
}

TEST(NegBinTerms, LogGammaRatioAndExcessHoldEveryDigit) {
  for (const GammaCase &c : gamma_cases()) {
    SCOPED_TRACE("y = " + std::to_string(c.y) + ", theta = " + std::to_string(c.theta));
    const ld ylog = static_cast<ld>(c.y) * std::log(static_cast<ld>(c.theta));
    const double excess = velmoran::log_gamma_excess(c.y, c.theta);
    EXPECT_LE(std::fabs(static_cast<ld>(excess) - c.excess), 20 * kEps * std::fabs(c.excess))
        << excess << " vs " << static_cast<double>(c.excess);
    // The ratio is a difference of two terms of either sign where theta < 1;
    // its error is relative to their size.
    const ld ratio = c.excess + ylog;
    const double got = velmoran::log_gamma_ratio(c.y, c.theta);
    EXPECT_LE(std::fabs(static_cast<ld>(got) - ratio),
              20 * kEps * (std::fabs(c.excess) + std::fabs(ylog)))
        << got << " vs " << static_cast<double>(ratio);
  }
  EXPECT_EQ(velmoran::log_gamma_ratio(0.0, 1e20), 0.0);
  EXPECT_EQ(velmoran::log_gamma_excess(0.0, 1e-20), 0.0);
  EXPECT_EQ(velmoran::log_gamma_excess(1.0, 1e20), 0.0);
}

// nb_log_terms + log_gamma_excess is the log-density; nb_log_terms alone is
// y log mu - (y + theta) log(theta + mu) + theta log theta + y log theta.
TEST(NegBinTerms, DensityTermsMatchTheFormulaAndTendToThePoisson) {
  struct Case {
    double y, eta, log_theta;
  };
  // Moderate sizes against the formula as written, in long double (exact
  // enough there), including a mean far beyond the double range.
  for (const Case &c : {Case{0, 0.3, 0.5}, Case{3, 1.2, -2.0}, Case{17, 2.5, 3.0},
                        Case{2, -30.0, 1.0}, Case{40, 800.0, 4.0}, Case{0, 750.0, -3.0}}) {
    SCOPED_TRACE("y = " + std::to_string(c.y) + ", eta = " + std::to_string(c.eta));
    const double theta = std::exp(c.log_theta);
    const ld y = c.y, eta = c.eta, t = theta, mu = std::exp(eta);
    const ld want = y * eta - (y + t) * std::log(t + mu) + t * std::log(t) + y * std::log(t);
    const double got = velmoran::nb_log_terms(c.y, c.eta, theta, c.log_theta);
    EXPECT_LE(std::fabs(static_cast<ld>(got) - want),
              8 * kEps * (std::fabs(want) + std::fabs(y * eta)))
        << got;
    const ld ratio = mu / (t + mu);
    EXPECT_LE(std::fabs(static_cast<ld>(velmoran::nb_mean_ratio(c.eta, c.log_theta)) - ratio),
              4 * kEps * ratio);
  }
  // Large sizes: the Poisson term y eta - mu, up to ((y - mu)^2 - y) / (2 theta).
  for (const Case &c : {Case{4, 1.1, 35.0}, Case{0, -2.0, 50.0}, Case{250, 5.5, 40.0}}) {
    const double theta = std::exp(c.log_theta), mu = std::exp(c.eta);
    const double poisson = c.y * c.eta - mu;
    const double got = velmoran::nb_log_terms(c.y, c.eta, theta, c.log_theta) +
                       velmoran::log_gamma_excess(c.y, theta);
    EXPECT_NEAR(got, poisson,
                4 * kEps * (std::fabs(c.y * c.eta) + mu) + ((c.y - mu) * (c.y - mu) + c.y) / theta);
  }
}

// ---- Negative binomial routines at a large size ------------------------------

using vref::count::Family;

class LargeSize : public ::testing::TestWithParam<vref::count::Rule> {};

std::string count_rule_name(const ::testing::TestParamInfo<vref::count::Rule> &info) {
  return info.param == vref::count::Rule::QMC ? "QMC1" : "GH1";
}

vref::count::Problem with_size(vref::count::Problem pb, double log_theta) {
  pb.fam = Family::NegBin;
  pb.par.resize(static_cast<size_t>(pb.p) + 1);
  pb.par.push_back(log_theta);
  return pb;
}

// The gap to the Poisson is c / theta + O(1 / theta^2), with c taken at
// theta = e^16.  At e^20 the direct terms were 5e-6 off, and at e^35 they
// had no digits left; now every size must show the 1 / theta gap to
// rounding, in the log-likelihood and in every cell of the gradient matrix.
TEST_P(LargeSize, TendsToThePoissonAsOneOverTheta) {
  const vref::count::Problem pois = vref::count::uneven_problem(Family::Poisson, 2);
  const vref::count::Points pts = vref::count::make_points(GetParam(), pois.K(), 10);
  const double lik_pois = vref::count::lib_lik(pois, pts);
  const std::vector<double> grad_pois = vref::count::lib_grad(pois, pts);
  const double theta0 = std::exp(16.0);
  const vref::count::Problem nb0 = with_size(pois, 16.0);
  const double c_lik = (vref::count::lib_lik(nb0, pts) - lik_pois) * theta0;
  const std::vector<double> grad0 = vref::count::lib_grad(nb0, pts);
  ASSERT_GT(std::fabs(c_lik), 1.0);

  double biggest = 0.0;
  for (double g : grad_pois)
    biggest = std::fmax(biggest, std::fabs(g));
  for (double log_theta : {20.0, 35.0, 50.0}) {
    SCOPED_TRACE("log theta = " + std::to_string(log_theta));
    const double theta = std::exp(log_theta);
    const vref::count::Problem nb = with_size(pois, log_theta);
    const double gap = vref::count::lib_lik(nb, pts) - lik_pois;
    EXPECT_NEAR(gap, c_lik / theta, 1e-13 * std::fabs(lik_pois) + 1e-3 * std::fabs(c_lik) / theta);
    const std::vector<double> grad = vref::count::lib_grad(nb, pts);
    for (size_t e = 0; e < grad.size(); ++e) {
      const double c = (grad0[e] - grad_pois[e]) * theta0;
      EXPECT_NEAR(grad[e] - grad_pois[e], c / theta,
                  1e-13 * std::fabs(grad_pois[e]) + 1e-15 * biggest + 1e-3 * std::fabs(c) / theta)
          << "cell " << e;
    }
  }
}

// At moderate sizes the long double oracle (the formula as written, with
// eleven more bits) is exact enough to judge the double result.  Below the
// switch to the stable terms the direct formula stays, bit for bit, with its
// error of about theta log theta ulp per term (7e-14 of the log-likelihood
// at theta = e^5.5 here); above it the result must be better than the
// direct formula could be (2e-14 at theta = e^5.6, where that was 6e-14,
// and 3e-12 at e^8).
TEST_P(LargeSize, MatchesTheLongDoubleOracleAndKeepsTheDirectBitsBelowTheSwitch) {
  const vref::count::Problem base = vref::count::uneven_problem(Family::NegBin, 2);
  const vref::count::Points pts = vref::count::make_points(GetParam(), base.K(), 12);
  for (double log_theta : {1.0, 3.0, 5.5, 5.6, 7.0, 8.0}) {
    SCOPED_TRACE("log theta = " + std::to_string(log_theta));
    const vref::count::Problem nb = with_size(base, log_theta);
    ld want = 0.0L;
    for (const auto &cl : vref::count::oracle(nb, pts))
      want += cl.log_L;
    const double lik = vref::count::lib_lik(nb, pts);
    const bool kept = std::exp(log_theta) <= 256.0;
    EXPECT_TRUE(vtest::near_rel(static_cast<double>(want), lik, kept ? 2e-13 : 2e-14));
    if (kept) {
      double direct = kNaN;
      vref::count::call(vref::count::Impl::Reference, false, nb, pts, &direct);
      EXPECT_TRUE(vtest::bits_equal(&direct, &lik, 1));
      std::vector<double> direct_grad(static_cast<size_t>(nb.K()) * 3, kNaN);
      vref::count::call(vref::count::Impl::Reference, true, nb, pts, direct_grad.data());
      EXPECT_TRUE(vtest::bits_equal(direct_grad, vref::count::lib_grad(nb, pts)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothRules, LargeSize,
                         ::testing::Values(vref::count::Rule::QMC, vref::count::Rule::GH),
                         count_rule_name);

// ---- A NaN node log-likelihood at a cluster's first point -------------------

// A point outside (0, 1) (QMC) or a node outside (-1, 1) (GH) has a NaN
// normal score, so its node log-likelihood is NaN while every input is
// finite: the direct sums are NaN and the cluster goes to the log-scale
// pass, whose running shift starts from the first point.  Wherever the bad
// point stands, the cluster's outputs must be NaN, and the other clusters'
// results must not change.
struct NanCase {
  const char *name;
  int K;       // clusters
  int bad;     // the cluster with the bad QMC point; -1: a GH node, in every cluster
  int per_row; // output cells per cluster row; 0: one summed result
  size_t out_length;
  // Calls the routine with point `point` (-1: none) of the bad cluster, or
  // node `point`, set to the probability `u` outside (0, 1).
  std::function<void(int point, double u, double *out)> call;
};

void PrintTo(const NanCase &c, std::ostream *os) {
  *os << c.name;
}

constexpr int kPoints = 6;

std::vector<NanCase> nan_cases() {
  std::vector<NanCase> cases;

  // Counts: cluster 2 of the fixture has 7 observations.
  const int Kc = vref::count::uneven_problem(Family::Poisson, 2).K();
  for (bool nb : {false, true})
    for (bool grad : {false, true}) {
      static const char *names[2][2] = {{"lik_pois_QMC1", "grad_pois_QMC1"},
                                        {"lik_nb_QMC1", "grad_nb_QMC1"}};
      cases.push_back({names[nb][grad], Kc, 2, grad ? 3 : 0, grad ? static_cast<size_t>(Kc) * 3 : 1,
                       [=](int point, double u, double *out) {
                         const vref::count::Problem pb =
                             vref::count::uneven_problem(nb ? Family::NegBin : Family::Poisson, 2);
                         vref::count::Points pts =
                             vref::count::make_points(vref::count::Rule::QMC, pb.K(), kPoints);
                         if (point >= 0)
                           pts.U[static_cast<size_t>(2 + pb.K() * point)] = u;
                         EXPECT_TRUE(
                             vref::count::call(vref::count::Impl::Library, grad, pb, pts, out));
                       }});
    }

  // Logistic (QMC) and probit (GH) binary models; cluster 2 has 6 observations.
  const std::vector<int> sizes = {4, 1, 6, 0, 3};
  const int Kb = static_cast<int>(sizes.size()), p = 2;
  for (vref::Link link : {vref::Link::Logit, vref::Link::Probit})
    for (vref::Form form : {vref::Form::Lik, vref::Form::Grad, vref::Form::Tot}) {
      static const char *names[2][3] = {
          {"lik_QMC1", "grad_QMC1", "grad_tot_QMC1"},
          {"lik_GH1_probit", "grad_GH1_probit", "grad_tot_GH1_probit"}};
      const bool qmc = link == vref::Link::Logit;
      const int f = form == vref::Form::Lik ? 0 : form == vref::Form::Grad ? 1 : 2;
      const size_t len = form == vref::Form::Grad  ? static_cast<size_t>(Kb * (p + 1))
                         : form == vref::Form::Tot ? static_cast<size_t>(p + 1)
                                                   : 1;
      cases.push_back({names[qmc ? 0 : 1][f], Kb, qmc ? 2 : -1,
                       form == vref::Form::Grad ? p + 1 : 0, len,
                       [=](int point, double u, double *out) {
                         const vref::BinaryData d = vref::make_binary(sizes, p, 3, 5);
                         vref::Points pts = vref::make_points(d.K, kPoints);
                         if (point >= 0) {
                           if (qmc)
                             pts.U[static_cast<size_t>(2 + d.K * point)] = u;
                           else
                             pts.nodes[static_cast<size_t>(point)] = 2.0 * u - 1.0;
                         }
                         if (form == vref::Form::Tot)
                           for (size_t j = 0; j < len; ++j)
                             out[j] = 0.0;
                         std::string message;
                         EXPECT_TRUE(vtest::run_catching_r_error(
                             [&] {
                               vref::call_library(link, qmc ? vref::Rule::QMC : vref::Rule::GH,
                                                  form, d, pts, out);
                             },
                             &message))
                             << message;
                       }});
    }

  // Two effects (QMC: under the GH product rule a bad node is in many
  // pairs, not only the first); cluster 3 has 6 observations.
  const vref::two::TwoEffectProblem te = vref::two::uneven_two_effect(2);
  for (bool grad : {false, true})
    cases.push_back({grad ? "grad_QMC2" : "lik_QMC2", te.K(), 3, grad ? te.p + 1 : 0,
                     grad ? static_cast<size_t>(te.K() * (te.p + 1)) : 1,
                     [=](int point, double u, double *out) {
                       vref::two::Points pts =
                           vref::two::make_points(vref::two::Rule::QMC, te.K(), kPoints);
                       // The first coordinate of the point.
                       if (point >= 0)
                         pts.U[static_cast<size_t>(point + kPoints * 3)] = u;
                       EXPECT_TRUE(vref::two::call(vref::two::Impl::Library, grad, te, pts, out));
                     }});

  // The two-part model (GH only).
  const vref::two::TwoPartProblem tp = vref::two::uneven_two_part(2, 2);
  for (bool grad : {false, true})
    cases.push_back({grad ? "grad_tp_GH1" : "lik_tp_GH1", tp.K(), -1, grad ? tp.p1 + tp.p2 : 0,
                     grad ? static_cast<size_t>(tp.K() * (tp.p1 + tp.p2)) : 1,
                     [=](int point, double u, double *out) {
                       vref::two::Points pts =
                           vref::two::make_points(vref::two::Rule::GH, 0, kPoints);
                       if (point >= 0)
                         pts.nodes[static_cast<size_t>(point)] = 2.0 * u - 1.0;
                       EXPECT_TRUE(vref::two::call(vref::two::Impl::Library, grad, tp, pts, out));
                     }});
  return cases;
}

class NanAtAPoint : public ::testing::TestWithParam<NanCase> {};

TEST_P(NanAtAPoint, StaysNaNWhereverThePointStands) {
  const NanCase &c = GetParam();
  std::vector<double> clean(c.out_length, kNaN);
  c.call(-1, 0.0, clean.data());
  for (double v : clean)
    ASSERT_TRUE(std::isfinite(v)) << "the clean call is not finite";
  for (int point : {0, 1, kPoints - 1})
    for (double u : {1.5, -0.25}) {
      SCOPED_TRACE("point " + std::to_string(point) + " at " + std::to_string(u));
      std::vector<double> out(c.out_length, kNaN);
      c.call(point, u, out.data());
      if (c.per_row == 0) {
        EXPECT_TRUE(std::isnan(out[0])) << out[0];
        continue;
      }
      // A GH node reaches every cluster, but an empty cluster never reads
      // its node values and keeps its result.
      bool any_nan = false;
      for (int i = 0; i < c.K; ++i)
        for (int j = 0; j < c.per_row; ++j) {
          const size_t cell = static_cast<size_t>(i + c.K * j);
          any_nan = any_nan || std::isnan(out[cell]);
          if (i == c.bad) {
            EXPECT_TRUE(std::isnan(out[cell])) << "cluster " << i << " column " << j;
          } else if (c.bad >= 0 || !std::isnan(out[cell])) {
            EXPECT_TRUE(vtest::bits_equal(&clean[cell], &out[cell], 1))
                << "cluster " << i << " column " << j;
          }
        }
      EXPECT_TRUE(any_nan);
    }
}

std::string nan_case_name(const ::testing::TestParamInfo<NanCase> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, NanAtAPoint, ::testing::ValuesIn(nan_cases()), nan_case_name);

// ---- The two-part model at a vanishing or deterministic effect ---------------

using vref::two::TwoPartProblem;

vref::two::Points gh_points(int M) {
  return vref::two::make_points(vref::two::Rule::GH, 0, M);
}

double tp_lik(const TwoPartProblem &pb, const vref::two::Points &pts) {
  double out = kNaN;
  EXPECT_TRUE(vref::two::call(vref::two::Impl::Library, false, pb, pts, &out));
  return out;
}

std::vector<double> tp_scores(const TwoPartProblem &pb, const vref::two::Points &pts) {
  std::vector<double> out(static_cast<size_t>(pb.K()) * static_cast<size_t>(pb.p1 + pb.p2), kNaN);
  EXPECT_TRUE(vref::two::call(vref::two::Impl::Library, true, pb, pts, out.data()));
  return out;
}

TwoPartProblem with_factor(TwoPartProblem pb, double R11, double R21, double R22) {
  const size_t f = static_cast<size_t>(pb.p1 + pb.p2);
  pb.par[f] = R11;
  pb.par[f + 1] = R21;
  pb.par[f + 2] = R22;
  return pb;
}

// Per-cluster pieces of the fixture: occurrence linear predictor, amount
// residuals of the occurrences.
struct ClusterData {
  std::vector<double> eta1;
  std::vector<int> ybin;
  std::vector<double> resid;
};

std::vector<ClusterData> clusters_of(const TwoPartProblem &pb) {
  std::vector<ClusterData> out;
  const int N = pb.N();
  int start = 0;
  for (int i = 0; i < pb.K(); ++i) {
    ClusterData c;
    for (int t = start; t < start + pb.csize[static_cast<size_t>(i)]; ++t) {
      double eta1 = 0.0, eta2 = 0.0;
      for (int j = 0; j < pb.p1; ++j)
        eta1 += pb.X1[static_cast<size_t>(t + N * j)] * pb.par[static_cast<size_t>(j)];
      for (int j = 0; j < pb.p2; ++j)
        eta2 += pb.X2[static_cast<size_t>(t + N * j)] * pb.par[static_cast<size_t>(pb.p1 + j)];
      c.eta1.push_back(eta1);
      c.ybin.push_back(pb.ybin[static_cast<size_t>(t)]);
      if (pb.ybin[static_cast<size_t>(t)])
        c.resid.push_back(pb.ycont[static_cast<size_t>(t)] - eta2);
    }
    out.push_back(c);
    start += pb.csize[static_cast<size_t>(i)];
  }
  return out;
}

ld bernoulli_loglik(const ClusterData &c, ld b) {
  ld l = 0.0L;
  for (size_t t = 0; t < c.eta1.size(); ++t)
    l += c.ybin[t] ? vref::two::wide::log_sigmoid(c.eta1[t] + b)
                   : vref::two::wide::log_one_minus_sigmoid(c.eta1[t] + b);
  return l;
}

// log N(d - shift; 0, s2 I + v J) of a cluster's residuals, the normal
// random-intercept model with intercept variance v in closed form, less the
// (m / 2) log(2 pi) that the library leaves out.
ld amount_closed(const std::vector<double> &resid, ld shift, ld s2, ld v) {
  const ld m = static_cast<ld>(resid.size());
  ld S1 = 0.0L, S2 = 0.0L;
  for (double d : resid) {
    S1 += d - shift;
    S2 += (d - shift) * (d - shift);
  }
  const ld big = s2 + m * v;
  return -(m - 1) / 2 * std::log(s2) - std::log(big) / 2 - (S2 - v * S1 * S1 / big) / (2 * s2);
}

ld residual_variance(const TwoPartProblem &pb) {
  return static_cast<ld>(pb.par.back()) * pb.par.back();
}

// Without an occurrence effect the model separates: a logistic GLM for the
// indicators, and a normal random-intercept model of variance v for the
// amounts.
ld separated_loglik(const TwoPartProblem &pb, double v) {
  ld total = 0.0L;
  for (const ClusterData &c : clusters_of(pb))
    total += bernoulli_loglik(c, 0.0L) + amount_closed(c.resid, 0.0L, residual_variance(pb), v);
  return total;
}

// The same model with the amount effect written R21 z + R22 z2, the part
// R21 z integrated by the GH nodes, as the library does.
ld separated_by_rule(const TwoPartProblem &pb, const vref::two::Points &pts, double R21,
                     double R22) {
  ld total = 0.0L;
  for (const ClusterData &c : clusters_of(pb)) {
    std::vector<ld> ex;
    ld top = -INFINITY;
    for (int k = 0; k < pts.M; ++k) {
      const ld z = Rf_qnorm5((pts.nodes[static_cast<size_t>(k)] + 1.0) * 0.5, 0.0, 1.0, 1, 0);
      ex.push_back(
          std::log(pts.weights[static_cast<size_t>(k)] * 0.5L) +
          amount_closed(c.resid, R21 * z, residual_variance(pb), static_cast<ld>(R22) * R22));
      top = std::fmax(top, ex.back());
    }
    ld sum = 0.0L;
    for (ld e : ex)
      sum += std::exp(e - top);
    total += bernoulli_loglik(c, 0.0L) + top + std::log(sum);
  }
  return total;
}

// The occurrence effect b = R11 z carries the amount effect R21 z exactly
// (R22 = 0): the integral over z by the same nodes, in long double.
ld deterministic_amount_loglik(const TwoPartProblem &pb, const vref::two::Points &pts, double R11,
                               double R21) {
  const ld s2 = residual_variance(pb);
  ld total = 0.0L;
  for (const ClusterData &c : clusters_of(pb)) {
    std::vector<ld> ex;
    ld top = -INFINITY;
    for (int k = 0; k < pts.M; ++k) {
      const ld z = Rf_qnorm5((pts.nodes[static_cast<size_t>(k)] + 1.0) * 0.5, 0.0, 1.0, 1, 0);
      ld l = bernoulli_loglik(c, R11 * z) + std::log(pts.weights[static_cast<size_t>(k)] * 0.5L);
      for (double d : c.resid)
        l -= (d - R21 * z) * (d - R21 * z) / (2 * s2) + std::log(s2) / 2;
      ex.push_back(l);
      top = std::fmax(top, l);
    }
    ld sum = 0.0L;
    for (ld e : ex)
      sum += std::exp(e - top);
    total += top + std::log(sum);
  }
  return total;
}

const double kR21 = 0.35, kR22 = 0.6;

// R11 = 0 is the separated model; so, to rounding, are the tiny values
// whose square underflows (1e-300, 1e-160) or does not (1e-150, where the
// general arrangement still works).  The part R21 z of the amount effect is
// integrated by the GH rule, so the closed form of the separated model is
// matched to the rule's error only, which falls like 1 / M^2 (2.5e-7 at
// 640 nodes here); with that part integrated by the same nodes the match is
// to rounding.
TEST(TwoPartLimits, VanishingOccurrenceEffectIsTheSeparatedModel) {
  const TwoPartProblem base = vref::two::uneven_two_part(2, 2);
  const vref::two::Points pts = gh_points(20);
  const double at_zero = tp_lik(with_factor(base, 0.0, kR21, kR22), pts);
  EXPECT_TRUE(vtest::near_rel(static_cast<double>(separated_by_rule(base, pts, kR21, kR22)),
                              at_zero, 1e-13));
  for (double R11 : {1e-300, -1e-300, 1e-160, 1e-150}) {
    SCOPED_TRACE("R11 = " + std::to_string(R11));
    EXPECT_TRUE(vtest::near_rel(at_zero, tp_lik(with_factor(base, R11, kR21, kR22), pts), 1e-14));
  }
  const double v = kR21 * kR21 + kR22 * kR22;
  EXPECT_TRUE(vtest::near_rel(static_cast<double>(separated_loglik(base, v)),
                              tp_lik(with_factor(base, 0.0, kR21, kR22), gh_points(640)), 1e-7));
  // Uncorrelated effects: the rule carries nothing of the amounts.
  EXPECT_TRUE(vtest::near_rel(static_cast<double>(separated_loglik(base, kR22 * kR22)),
                              tp_lik(with_factor(base, 0.0, 0.0, kR22), pts), 1e-14));
}

// The value approaches the limit linearly in R11, with no jump where the
// routine changes arrangement (R11^2 leaving the normal range).
TEST(TwoPartLimits, ContinuousAsTheOccurrenceEffectVanishes) {
  const TwoPartProblem base = vref::two::uneven_two_part(2, 2);
  const vref::two::Points pts = gh_points(20);
  const double at_zero = tp_lik(with_factor(base, 0.0, kR21, kR22), pts);
  const double slope = (tp_lik(with_factor(base, 1e-3, kR21, kR22), pts) - at_zero) / 1e-3;
  ASSERT_GT(std::fabs(slope), 1e-3);
  for (double R11 : {1e-5, 1e-7, 1e-9, 1e-12, 1e-100}) {
    SCOPED_TRACE("R11 = " + std::to_string(R11));
    const double f = tp_lik(with_factor(base, R11, kR21, kR22), pts);
    EXPECT_NEAR(f - at_zero, slope * R11,
                1e-2 * std::fabs(slope) * R11 + 4e-15 * std::fabs(at_zero));
  }
}

// R22 = 0: the amount effect is R21 / R11 times the occurrence effect.  Near
// it the general arrangement forms tau^2 = Sigma22 - Sigma12^2 / Sigma11
// with nearly all digits cancelled (at R22 = 1e-8 it is a quarter off), so
// the limit form takes over there too, and the values just above 0 must
// agree with the limit.
TEST(TwoPartLimits, DeterministicAmountEffectMatchesTheDirectIntegral) {
  const TwoPartProblem base = vref::two::uneven_two_part(2, 2);
  const vref::two::Points pts = gh_points(20);
  const double R11 = 0.8;
  const double want = static_cast<double>(deterministic_amount_loglik(base, pts, R11, kR21));
  for (double R22 : {0.0, -0.0, 1e-200, 1e-9, 1e-8}) {
    SCOPED_TRACE("R22 = " + std::to_string(R22));
    EXPECT_TRUE(vtest::near_rel(want, tp_lik(with_factor(base, R11, kR21, R22), pts), 1e-13));
  }
  // Both vanishing: a logistic GLM, and amounts whose effect is R21 z alone.
  EXPECT_TRUE(vtest::near_rel(static_cast<double>(separated_by_rule(base, pts, kR21, 0.0)),
                              tp_lik(with_factor(base, 0.0, kR21, 0.0), pts), 1e-13));
}

// The score routine at the limits: finite, the central differences of the
// likelihood in every coefficient, and at R11 = 0 the occurrence scores are
// the logistic GLM's, sum_t X1[t, j] (ybin_t - pi_t).
TEST(TwoPartLimits, ScoresAreTheDerivativesAtTheLimits) {
  const TwoPartProblem base = vref::two::uneven_two_part(2, 2);
  const vref::two::Points pts = gh_points(20);
  struct Factor {
    double R11, R21, R22;
  };
  for (const Factor &f : {Factor{0.0, kR21, kR22}, Factor{1e-300, kR21, kR22},
                          Factor{0.8, kR21, 0.0}, Factor{0.0, kR21, 0.0}}) {
    SCOPED_TRACE("R = (" + std::to_string(f.R11) + ", " + std::to_string(f.R21) + ", " +
                 std::to_string(f.R22) + ")");
    const TwoPartProblem pb = with_factor(base, f.R11, f.R21, f.R22);
    const std::vector<double> scores = tp_scores(pb, pts);
    for (int j = 0; j < pb.p1 + pb.p2; ++j) {
      double total = 0.0;
      for (int i = 0; i < pb.K(); ++i)
        total += scores[static_cast<size_t>(i + pb.K() * j)];
      const double h = 1e-5;
      TwoPartProblem up = pb, down = pb;
      up.par[static_cast<size_t>(j)] += h;
      down.par[static_cast<size_t>(j)] -= h;
      const double slope = (tp_lik(up, pts) - tp_lik(down, pts)) / (2 * h);
      EXPECT_TRUE(vtest::near_rel(slope, total, 1e-7, 1e-9)) << "coefficient " << j;
    }
    if (f.R11 != 0.0)
      continue;
    const int N = pb.N();
    int start = 0;
    const std::vector<ClusterData> cl = clusters_of(pb);
    for (int i = 0; i < pb.K(); ++i) {
      for (int j = 0; j < pb.p1; ++j) {
        double glm = 0.0;
        for (size_t t = 0; t < cl[static_cast<size_t>(i)].eta1.size(); ++t) {
          const double pi = 1.0 / (1.0 + std::exp(-cl[static_cast<size_t>(i)].eta1[t]));
          glm += pb.X1[static_cast<size_t>(start + static_cast<int>(t) + N * j)] *
                 (cl[static_cast<size_t>(i)].ybin[t] - pi);
        }
        EXPECT_TRUE(vtest::near_rel(glm, scores[static_cast<size_t>(i + pb.K() * j)], 1e-13, 1e-15))
            << "cluster " << i << " coefficient " << j;
      }
      start += pb.csize[static_cast<size_t>(i)];
    }
  }
}

// Where the general arrangement is sound, it stays, bit for bit: a
// correlation of 0.999 between the effects is still on that side of the
// switch (tau^2 >= Sigma22 / 1024).
TEST(TwoPartLimits, KeepsTheGeneralArrangementWhereItIsSound) {
  const TwoPartProblem base = vref::two::uneven_two_part(2, 2);
  const vref::two::Points pts = gh_points(9);
  const double R21 = 0.5, R22 = R21 * std::sqrt(1.0 / (0.999 * 0.999) - 1.0);
  for (const TwoPartProblem &pb :
       {with_factor(base, 0.8, R21, R22), with_factor(base, 1e-150, R21, R22)}) {
    double lib = kNaN, ref = kNaN;
    ASSERT_TRUE(vref::two::call(vref::two::Impl::Library, false, pb, pts, &lib));
    vref::two::call(vref::two::Impl::Reference, false, pb, pts, &ref);
    EXPECT_TRUE(vtest::bits_equal(&ref, &lib, 1));
    std::vector<double> lib_s(static_cast<size_t>(pb.K()) * 4, kNaN), ref_s = lib_s;
    ASSERT_TRUE(vref::two::call(vref::two::Impl::Library, true, pb, pts, lib_s.data()));
    vref::two::call(vref::two::Impl::Reference, true, pb, pts, ref_s.data());
    EXPECT_TRUE(vtest::bits_equal(ref_s, lib_s));
  }
}

} // namespace
