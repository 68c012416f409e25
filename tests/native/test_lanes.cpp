// The vectorised passes (the lane kernels of every instruction set this
// processor runs) against the scalar per-term loop, which stays the
// reference: the terms are the same, only the order of their sums differs,
// so every per-cluster log-likelihood and score agrees to 1e-13 relative,
// and the lane paths, whose order of sums is fixed by the source, agree with
// each other bit for bit.  The cases reach the rare branches of the lanes:
// means that are not positive normal doubles (exp under- or overflows at the
// fixed predictor), logistic means past the deferred bound, clusters whose
// deferred products are flushed many times, and clusters shorter than a
// block, at one effect, at two and at three to six on columns; probit tails
// on every piece of their table and far beyond it (the continued fraction,
// phi underflowing), with one trial and with counts.
#include "adaptive_fixture.h"
#include "r_session.h"

#include <velmoran.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using agqtest::Data;
using agqtest::Family;
using agqtest::Result;
using agqtest::Scenario;

struct Case {
  const char *name;
  Scenario setup;
  double intercept, sd;
  double log_theta = std::log(2.0); // the negative binomial's size
};

const Case kCases[] = {
    // Clusters of 1 to 37 rows: every remainder of a block of eight.
    {"logistic, one trial",
     {Family::Logit, 1, 300, 1, 37, 1.2, -0.2, 1, false, 2.0, 31},
     -0.2,
     1.2},
    // exp(eta) near e^4 per row: each lane's product passes 1e100 every few
    // dozen blocks.
    {"logistic, long clusters",
     {Family::Logit, 1, 4, 2500, 3000, 0.5, 4.0, 1, false, 2.0, 32},
     4.0,
     0.5},
    // mu = exp(eta) straddles the deferred bound 1e100 (eta = 230.3).
    {"logistic, past the deferred bound",
     {Family::Logit, 1, 40, 1, 30, 1.0, 0.0, 1, false, 2.0, 33},
     230.5,
     1.0},
    // exp(eta) underflows to subnormals and zero at the fixed predictor.
    {"logistic, means underflow",
     {Family::Logit, 1, 40, 1, 30, 1.0, 0.0, 1, false, 2.0, 34},
     -744.0,
     1.0},
    {"Poisson", {Family::Poisson, 1, 300, 1, 37, 0.8, 1.0, 1, false, 2.0, 35}, 1.0, 0.8},
    {"Poisson, long clusters",
     {Family::Poisson, 1, 4, 2500, 3000, 0.8, 1.0, 1, false, 2.0, 36},
     1.0,
     0.8},
    // exp(eta) overflows at the fixed predictor for some rows.
    {"Poisson, means overflow",
     {Family::Poisson, 1, 40, 1, 30, 0.8, 0.0, 1, false, 2.0, 37},
     709.0,
     0.8},
    {"Poisson, means underflow",
     {Family::Poisson, 1, 40, 1, 30, 0.8, 0.0, 1, false, 2.0, 38},
     -742.0,
     0.8},
    // Two effects (intercept and slope): the means come from the lanes'
    // exponential, which takes the library's exp beyond |eta| = 708.
    {"logistic, two effects", {Family::Logit, 2, 60, 1, 37, 1.0, 0.0, 1, false, 2.0, 41}, 0.0, 1.0},
    {"logistic, two effects, long clusters",
     {Family::Logit, 2, 3, 2500, 3000, 0.5, 4.0, 1, false, 2.0, 42},
     4.0,
     0.5},
    {"logistic, two effects, past the deferred bound",
     {Family::Logit, 2, 30, 1, 30, 1.0, 0.0, 1, false, 2.0, 43},
     230.5,
     1.0},
    {"logistic, two effects, means underflow",
     {Family::Logit, 2, 30, 1, 30, 1.0, 0.0, 1, false, 2.0, 44},
     -744.0,
     1.0},
    {"Poisson, two effects",
     {Family::Poisson, 2, 60, 1, 37, 0.8, 1.0, 1, false, 2.0, 45},
     1.0,
     0.8},
    {"Poisson, two effects, long clusters",
     {Family::Poisson, 2, 3, 2500, 3000, 0.8, 1.0, 1, false, 2.0, 46},
     1.0,
     0.8},
    // exp(eta) near and past e^708 at the nodes.
    {"Poisson, two effects, large means",
     {Family::Poisson, 2, 30, 1, 30, 0.8, 0.0, 1, false, 2.0, 47},
     706.0,
     0.8},
    {"probit, one trial", {Family::Probit, 1, 300, 1, 37, 1.2, -0.2, 1, false, 2.0, 51}, -0.2, 1.2},
    // Linear predictors from -60 to 60 at the nodes: both tails past the
    // table (|eta| > 10) and the upper one past phi's underflow (38.6).
    {"probit, deep tails", {Family::Probit, 1, 80, 1, 30, 1.0, 0.0, 1, false, 2.0, 52}, 0.0, 20.0},
    // Every success in the far lower tail, every failure in the far upper.
    {"probit, shifted far down",
     {Family::Probit, 1, 40, 1, 30, 1.0, 0.0, 1, false, 2.0, 53},
     -37.0,
     1.0},
    {"probit, shifted far up",
     {Family::Probit, 1, 40, 1, 30, 1.0, 0.0, 1, false, 2.0, 54},
     37.0,
     1.0},
    {"probit, three trials",
     {Family::Probit, 1, 120, 1, 30, 1.0, 0.3, 3, false, 2.0, 55},
     0.3,
     1.0},
    {"probit, long clusters",
     {Family::Probit, 1, 4, 2500, 3000, 0.5, 1.0, 1, false, 2.0, 56},
     1.0,
     0.5},
    {"negative binomial", {Family::NegBin, 1, 300, 1, 37, 0.8, 1.0, 1, false, 2.0, 61}, 1.0, 0.8},
    // Means from far below to far above theta: both sides of x = mu / theta
    // = 1, the series of log1p(x) - x and the shifted logarithm past x = 4.
    // (A larger spread draws counts in the tens of thousands, whose score in
    // log theta is the difference of terms of that size: its rounding in
    // any order of the sums, the reference's too, passes 1e-13 of the
    // result.)
    {"negative binomial, wide means",
     {Family::NegBin, 1, 80, 1, 30, 1.5, 1.0, 1, false, 2.0, 62},
     1.0,
     1.5},
    // Near the Poisson limit (theta = e^20) and with a small size.
    {"negative binomial, large size",
     {Family::NegBin, 1, 60, 1, 30, 0.8, 1.0, 1, false, 1e6, 63},
     1.0,
     0.8,
     20.0},
    {"negative binomial, small size",
     {Family::NegBin, 1, 60, 1, 30, 0.8, 1.0, 1, false, 0.05, 64},
     1.0,
     0.8,
     std::log(0.05)},
    {"negative binomial, means overflow",
     {Family::NegBin, 1, 40, 1, 30, 0.8, 0.0, 1, false, 2.0, 65},
     709.0,
     0.8},
    {"negative binomial, means underflow",
     {Family::NegBin, 1, 40, 1, 30, 0.8, 0.0, 1, false, 2.0, 66},
     -742.0,
     0.8},
    {"negative binomial, long clusters",
     {Family::NegBin, 1, 4, 2500, 3000, 0.8, 1.0, 1, false, 2.0, 67},
     1.0,
     0.8},
    {"logistic, three trials",
     {Family::Logit, 1, 60, 1, 30, 1.0, 0.0, 3, false, 2.0, 39},
     0.0,
     1.0},
    // Counts past the deferred bound and with means underflowing.
    {"logistic, five trials, extreme predictors",
     {Family::Logit, 1, 60, 1, 30, 1.0, 0.0, 5, false, 2.0, 49},
     230.5,
     1.0},
    {"logistic, five trials, means underflow",
     {Family::Logit, 1, 40, 1, 30, 1.0, 0.0, 5, false, 2.0, 50},
     -744.0,
     1.0},
    // No lane form: a random slope, trial counts at two effects.  Every path
    // gives the scalar bits.
    {"Poisson, random slope",
     {Family::Poisson, 1, 60, 1, 30, 0.8, 1.0, 1, true, 2.0, 40},
     1.0,
     0.8},
    {"logistic, two effects, three trials",
     {Family::Logit, 2, 60, 1, 30, 1.0, 0.0, 3, false, 2.0, 48},
     0.0,
     1.0},
};

bool lane_form(const Case &c) {
  if (c.setup.slope)
    return false;
  if (c.setup.family == Family::Probit || c.setup.family == Family::NegBin)
    return c.setup.dims == 1;
  // Trial counts run in lanes at one effect.
  if (c.setup.family == Family::Logit && c.setup.trials > 1)
    return c.setup.dims == 1;
  const bool family = c.setup.family == Family::Logit || c.setup.family == Family::Poisson;
  return family && c.setup.dims <= 2;
}

// The paths this processor and build run, scalar first.
std::vector<std::string> paths() {
  std::vector<std::string> out;
  for (const char *name : {"scalar", "baseline", "avx2", "avx512"}) {
    int status = -1;
    const char *active = agq_simd(name, &status);
    if (status == 0 && name == std::string(active))
      out.push_back(name);
  }
  return out;
}

// |a - b| within 1e-13 of scale, scale at least |a| and |b|.
void expect_close(const std::vector<double> &a, const std::vector<double> &b, double scale,
                  const char *what, size_t at) {
  for (size_t k = 0; k < a.size(); ++k) {
    const double s = std::max({scale, std::fabs(a[k]), std::fabs(b[k])});
    EXPECT_LE(std::fabs(a[k] - b[k]), 1e-13 * s) << what << " " << at << " entry " << k;
  }
}

// results[k] from run[k], scalar first.  With a lane form the lane paths
// agree with each other bit for bit and with the scalar reference to 1e-13
// per cluster, times growth[i] where given: the lanes' means differ from
// the library's exp by an ulp, and over many rows and nodes those
// differences add up like a random walk; without a lane form every path
// runs the scalar loop.
void compare_paths(const std::vector<std::string> &run, const std::vector<Result> &results,
                   bool lanes, const std::vector<double> &growth = {}) {
  const Result &ref = results[0];
  ASSERT_TRUE(std::isfinite(ref.loglik));
  const size_t K = ref.cluster_loglik.size(), np = ref.grad.size();
  auto grown = [&](size_t i) { return growth.empty() ? 1.0 : growth[i]; };
  for (size_t k = 1; k < results.size(); ++k) {
    SCOPED_TRACE(run[k]);
    const Result &r = results[k];
    if (!lanes || k > 1) {
      // Same code (no lane form) or the same order of sums (two lane paths).
      const Result &same = lanes ? results[1] : ref;
      EXPECT_TRUE(vtest::bits_equal(same.cluster_loglik, r.cluster_loglik));
      EXPECT_TRUE(vtest::bits_equal(same.cluster_score, r.cluster_score));
      EXPECT_TRUE(vtest::bits_equal(same.cluster_re, r.cluster_re));
      EXPECT_TRUE(vtest::bits_equal(same.grad, r.grad));
      continue;
    }
    for (size_t i = 0; i < K; ++i) {
      // An error d in log L_i is a relative error d in L_i, so a cluster
      // whose log-likelihood is near 0 (its terms cancelling to it) is held
      // to 1e-13 absolutely.
      expect_close({ref.cluster_loglik[i]}, {r.cluster_loglik[i]}, grown(i), "cluster", i);
      std::vector<double> a(np), b(np);
      double row = 0.0;
      for (size_t j = 0; j < np; ++j) {
        a[j] = ref.cluster_score[i + K * j];
        b[j] = r.cluster_score[i + K * j];
        row = std::max(row, std::fabs(a[j]));
      }
      expect_close(a, b, grown(i) * row, "score of cluster", i);
    }
    double total = 0.0;
    for (size_t i = 0; i < K; ++i)
      total += grown(i) * (growth.empty() ? std::fabs(ref.cluster_loglik[i])
                                          : std::max(1.0, std::fabs(ref.cluster_loglik[i])));
    expect_close({ref.loglik}, {r.loglik}, total, "log-likelihood", 0);
    for (size_t j = 0; j < np; ++j) {
      double scale = 0.0;
      for (size_t i = 0; i < K; ++i)
        scale += grown(i) * std::fabs(ref.cluster_score[i + K * j]);
      expect_close({ref.grad[j]}, {r.grad[j]}, scale, "gradient", j);
    }
  }
}

TEST(Lanes, EveryPathAgreesWithTheScalarReference) {
  int status = 0;
  const std::string start = agq_simd(nullptr, &status);
  const std::vector<std::string> run = paths();
  ASSERT_GE(run.size(), 2u) << "no lane path runs here";
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Data d = agqtest::simulate(c.setup);
    const std::vector<double> par = agqtest::parameters(d, c.intercept, c.sd, c.log_theta);
    const agqtest::Rule rule = agqtest::hermite_rule(d.dims == 1 ? 20 : 7);
    std::vector<Result> results;
    for (const std::string &path : run) {
      agq_simd(path.c_str(), &status);
      Result r;
      agqtest::evaluate(d, par, rule, &r, true);
      results.push_back(r);
    }
    compare_paths(run, results, lane_form(c));
  }
  agq_simd(start.c_str(), &status);
}

// Three to six effects on the columns (1, x, z_2, ..): each effect count is
// its own instantiation of the lanes' pass, so each is run, with the rare
// cases of the one- and two-effect tables at three effects.
struct ColumnsCase {
  const char *name;
  bool poisson;
  int q, K, min_size, max_size;
  double intercept, sd;
  int nodes; // per coordinate of the product rule
  int trials;
  unsigned seed;
};

const ColumnsCase kColumnsCases[] = {
    {"logistic, three effects", false, 3, 60, 1, 37, -0.2, 1.0, 4, 1, 51},
    // exp(eta) near e^4: each lane's deferred product passes 1e100 often.
    {"logistic, three effects, long clusters", false, 3, 3, 2500, 3000, 4.0, 0.5, 3, 1, 52},
    {"logistic, three effects, past the deferred bound", false, 3, 30, 1, 30, 230.5, 1.0, 3, 1, 53},
    {"logistic, three effects, means underflow", false, 3, 30, 1, 30, -744.0, 1.0, 3, 1, 54},
    {"logistic, four effects", false, 4, 40, 1, 30, 0.0, 0.8, 3, 1, 55},
    {"logistic, five effects", false, 5, 30, 1, 30, 0.0, 0.8, 2, 1, 56},
    {"logistic, six effects", false, 6, 30, 1, 30, 0.0, 0.8, 2, 1, 57},
    {"Poisson, three effects", true, 3, 60, 1, 37, 1.0, 0.8, 4, 1, 58},
    {"Poisson, three effects, long clusters", true, 3, 3, 2500, 3000, 1.0, 0.5, 3, 1, 59},
    {"Poisson, six effects", true, 6, 30, 1, 30, 0.5, 0.6, 2, 1, 61},
    // No lane form: the scalar loop on every path.
    {"logistic, three effects, three trials", false, 3, 40, 1, 30, 0.0, 1.0, 3, 3, 62},
};

struct ColumnsData {
  int p = 2, N = 0, K = 0;
  std::vector<int> csize, y, trials;
  std::vector<double> X, Z, offset, par; // par: beta, the packed factor
};

ColumnsData simulate_columns(const ColumnsCase &c) {
  std::mt19937 gen(c.seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_int_distribution<int> size(c.min_size, c.max_size);
  ColumnsData d;
  d.K = c.K;
  for (int i = 0; i < c.K; ++i)
    d.csize.push_back(size(gen));
  for (int n : d.csize)
    d.N += n;
  const size_t N = static_cast<size_t>(d.N), Q = static_cast<size_t>(c.q);
  d.X.assign(2 * N, 1.0);
  d.Z.assign(Q * N, 1.0);
  for (size_t t = 0; t < N; ++t) {
    d.X[N + t] = normal(gen);
    d.Z[N + t] = d.X[N + t];
    for (size_t a = 2; a < Q; ++a)
      d.Z[a * N + t] = normal(gen);
  }
  if (c.poisson) {
    d.offset.resize(N);
    for (size_t t = 0; t < N; ++t)
      d.offset[t] = 0.2 * normal(gen);
  }
  d.par = {c.intercept, 0.45};
  for (size_t k = 0; k < Q; ++k)
    for (size_t a = k; a < Q; ++a)
      d.par.push_back(a == k ? c.sd * (1.0 - 0.1 * static_cast<double>(a)) : 0.1 * c.sd);
  size_t t = 0;
  for (int i = 0; i < c.K; ++i) {
    std::vector<double> b(Q, 0.0);
    size_t k = 2;
    for (size_t col = 0; col < Q; ++col) {
      const double z = normal(gen);
      for (size_t a = col; a < Q; ++a, ++k)
        b[a] += d.par[k] * z;
    }
    for (int j = 0; j < d.csize[static_cast<size_t>(i)]; ++j, ++t) {
      double eta = c.intercept + 0.45 * d.X[N + t] + (c.poisson ? d.offset[t] : 0.0);
      for (size_t a = 0; a < Q; ++a)
        eta += d.Z[a * N + t] * b[a];
      if (c.poisson) {
        d.y.push_back(std::poisson_distribution<int>(std::min(std::exp(eta), 1e9))(gen));
      } else {
        std::binomial_distribution<int> draw(c.trials, 1.0 / (1.0 + std::exp(-eta)));
        d.y.push_back(draw(gen));
        d.trials.push_back(c.trials);
      }
    }
  }
  return d;
}

Result evaluate_columns(const ColumnsCase &c, const ColumnsData &d) {
  const agqtest::Rule rule = agqtest::hermite_rule(c.nodes);
  const size_t K = static_cast<size_t>(d.K), np = d.par.size();
  const size_t recols = static_cast<size_t>(c.q + c.q * (c.q + 1) / 2);
  Result r;
  r.grad.assign(np, 0.0);
  r.cluster_loglik.assign(K, 0.0);
  r.cluster_score.assign(K * np, 0.0);
  r.cluster_re.assign(K * recols, 0.0);
  const char *family = c.poisson ? "poisson" : "logit";
  const int grid = 0;
  agq_eval(&family, &c.q, d.par.data(), &d.p, d.X.data(), d.Z.data(), d.y.data(), nullptr,
           c.poisson ? nullptr : d.trials.data(), c.poisson ? d.offset.data() : nullptr, nullptr,
           nullptr, &d.N, d.csize.data(), &d.K, rule.nodes.data(), rule.weights.data(), &rule.M,
           &grid, nullptr, nullptr, &r.loglik, r.grad.data(), r.cluster_loglik.data(),
           r.cluster_score.data(), r.cluster_re.data(), r.info);
  return r;
}

TEST(Lanes, EveryPathAgreesWithTheScalarReferenceOnColumns) {
  int status = 0;
  const std::string start = agq_simd(nullptr, &status);
  const std::vector<std::string> run = paths();
  ASSERT_GE(run.size(), 2u) << "no lane path runs here";
  for (const ColumnsCase &c : kColumnsCases) {
    SCOPED_TRACE(c.name);
    const ColumnsData d = simulate_columns(c);
    std::vector<Result> results;
    for (const std::string &path : run) {
      agq_simd(path.c_str(), &status);
      results.push_back(evaluate_columns(c, d));
    }
    std::vector<double> growth;
    for (int n : d.csize)
      growth.push_back(std::sqrt(static_cast<double>(n)));
    compare_paths(run, results, c.trials == 1, growth);
  }
  agq_simd(start.c_str(), &status);
}

TEST(Lanes, NamesOutsideThePathsLeaveTheActiveOne) {
  int status = 0;
  const std::string start = agq_simd(nullptr, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(start, agq_simd("sse9", &status));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(start, agq_simd("", &status));
  EXPECT_EQ(status, 1);
  EXPECT_STREQ("scalar", agq_simd("scalar", &status));
  EXPECT_EQ(status, 0);
  agq_simd(start.c_str(), &status);
  EXPECT_EQ(status, 0);
}

} // namespace
