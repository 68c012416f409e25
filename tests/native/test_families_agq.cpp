// The families of src/families/ (Gaussian, Gamma, beta, cloglog, NB1, the
// zero-inflated, zero-truncated and hurdle counts) through the
// family-generic entry point agq_eval: one test sheet per family (its
// registry name, a sampler, R's log density and the constant the library
// leaves out) and one driver.  A sheet with a zero part has its zero chance
// pi_t = plogis(gamma0 + gamma1 x_t) come in through X2, and the density
// sees each cluster's pi as `pz`.
//  - one effect at 40 nodes: the log-likelihood against R's integrate() of
//    R's own density over each cluster (reference_integral.h);
//  - q = 1, 2, 3: the exact gradient against central differences of the
//    returned log-likelihood;
//  - the Gaussian integral is Gaussian, so the rule is exact at any number
//    of nodes: its Laplace value equals the closed-form marginal density
//    for q = 1 .. 6.
#include <gtest/gtest.h>

#include "adaptive_fixture.h"
#include "r_session.h"
#include "reference_integral.h"

#include <velmoran.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

extern "C" {
// R's math library functions, declared by hand. They rebuild the terms free of the parameters, log
// y! and the log binomial coefficient, which the constant() functions below add back.
double Rf_lgammafn(double x);
double Rf_lchoose(double n, double k);
}

namespace {

using agqtest::Rule;

Rule hermite(int M) {
  return agqtest::hermite_rule(M);
}

// A data set of K clusters, stored cluster by cluster.
struct Data {
  // X and Z are stored column by column with N rows each, so the entry of row t and column a sits
  // at a * N + t. N is the sum of csize, and the rows of a cluster are contiguous.
  int q = 1, p = 2, N = 0, K = 0;
  std::vector<int> csize;
  std::vector<double> X, Z, offset, eta_fixed;
  std::vector<double> pz;        // zero-inflation chances (zero-inflated sheets)
  std::vector<double> y;         // every response, as doubles
  std::vector<int> yint, trials; // integer responses and trial counts
};

using Engine = std::mt19937_64;

double normal(Engine &g) {
  return std::normal_distribution<double>(0.0, 1.0)(g);
}

// The packed lower factor F of a q x q covariance: sds 0.6, 0.3, ...,
// correlations from small off-diagonal entries.
std::vector<double> factor(int q) {
  // Packed column by column, each column starting at its diagonal. For q = 3 the entries are 0.6,
  // 0.08, 0.16, then 0.3, 0.08, then 0.2. Every loop that unpacks F has to walk in this same
  // order.
  std::vector<double> F;
  for (int c = 0; c < q; ++c)
    for (int a = c; a < q; ++a)
      F.push_back(a == c ? 0.6 / (1.0 + c) : 0.08 * (a - c));
  return F;
}

// The zero-inflation coefficients of a zero-inflated sheet (after beta in
// par), none for the others.
template <class Sheet> std::vector<double> zero_part() {
  // With -0.6 and 0.8 the zero chance runs from about 0.20 at x = -1 to 0.55 at x = 1.
  if constexpr (Sheet::kInflated)
    return {-0.6, 0.8};
  else
    return {};
}
// Index of the factor's first entry in par: 2 without a zero part, 4 with one.
template <class Sheet> size_t factor_at() {
  return 2 + zero_part<Sheet>().size();
}

// Expects par in the layout that parameters() builds for the same sheet and q. All random numbers
// come from the one engine, so changing the order or the number of draws changes every later value
// of the data set for a given seed.
template <class Sheet> Data simulate(int q, int K, unsigned seed, const std::vector<double> &par) {
  Engine g(seed);
  Data d;
  d.q = q;
  d.K = K;
  // The sizes run 1, 8, 4, 11, 7, 3, 10, 6, 2, 9, 5 and then repeat, so single-response clusters
  // occur alongside larger ones. K = 8 gives N = 50.
  for (int i = 0; i < K; ++i)
    d.csize.push_back(1 + (7 * i) % 11);
  for (int s : d.csize)
    d.N += s;
  const size_t N = static_cast<size_t>(d.N);
  // The fill with ones leaves the first column of X as the intercept and the first column of Z as
  // the random intercept; the loop below overwrites only the later columns.
  d.X.assign(2 * N, 1.0);
  d.Z.assign(static_cast<size_t>(q) * N, 1.0);
  d.offset.assign(N, 0.0);
  for (size_t t = 0; t < N; ++t) {
    d.X[N + t] = std::uniform_real_distribution<double>(-1.0, 1.0)(g);
    for (int a = 1; a < q; ++a)
      d.Z[static_cast<size_t>(a) * N + t] = normal(g);
    if (Sheet::kOffset)
      d.offset[t] = 0.1 * std::sin(static_cast<double>(t));
    // The offset is already included here, so the reference integral and the closed form need no
    // separate offset, while evaluate() passes it to the library on its own.
    d.eta_fixed.push_back(par[0] + par[1] * d.X[N + t] + d.offset[t]);
    // par[2] and par[3] are the zero part only in the inflated sheets; in the others those
    // positions already belong to the factor.
    if (Sheet::kInflated)
      d.pz.push_back(1.0 / (1.0 + std::exp(-(par[2] + par[3] * d.X[N + t]))));
  }
  const long at = static_cast<long>(factor_at<Sheet>());
  const std::vector<double> F(par.begin() + at, par.begin() + at + q * (q + 1) / 2);
  size_t t = 0;
  for (int i = 0; i < K; ++i) {
    std::vector<double> z(static_cast<size_t>(q)), b(static_cast<size_t>(q), 0.0);
    // b = F z with z standard normal, so the effects of the cluster have covariance F F^T. The
    // counter k follows the packed order of factor().
    for (auto &v : z)
      v = normal(g);
    int k = 0;
    for (int c = 0; c < q; ++c)
      for (int a = c; a < q; ++a, ++k)
        b[static_cast<size_t>(a)] += F[static_cast<size_t>(k)] * z[static_cast<size_t>(c)];
    // t is not reset between clusters: it counts rows over the whole data set, which keeps the
    // clusters stored one after the other.
    for (int j = 0; j < d.csize[static_cast<size_t>(i)]; ++j, ++t) {
      double eta = d.eta_fixed[t];
      for (int a = 0; a < q; ++a)
        eta += d.Z[static_cast<size_t>(a) * N + t] * b[static_cast<size_t>(a)];
      // Trial counts cycle through 1, 2, 3, 4 for every sheet, but only the binomial draw and
      // density use them.
      const int n = 1 + static_cast<int>(t % 4);
      d.trials.push_back(n);
      // In a sheet without an extra parameter par.back() is the last factor entry; the draw of
      // such a sheet ignores the argument.
      double y = Sheet::draw(g, eta, par.back(), n);
      // The structural zero replaces a count that has already been drawn. In the hurdle sheets the
      // draw is at least 1, so this is their only source of zeros.
      if (Sheet::kInflated && std::uniform_real_distribution<double>(0.0, 1.0)(g) < d.pz[t])
        y = 0.0;
      d.y.push_back(y);
      // For continuous responses the cast drops the fraction; evaluate() passes y instead of yint
      // for those sheets.
      d.yint.push_back(static_cast<int>(y));
    }
  }
  return d;
}

// The values start as NaN, so a call that stops before writing its results cannot pass for a valid
// log-likelihood.
struct Result {
  double loglik = NAN;
  std::vector<double> grad;
};

// Runs agq_eval once and returns the value together with the gradient, one entry per element of
// par. The check inside is an EXPECT because an ASSERT cannot be used in a function that returns a
// value.
template <class Sheet>
Result evaluate(const Data &d, const std::vector<double> &par, const Rule &rule) {
  Result r;
  r.grad.assign(par.size(), NAN);
  const char *family = Sheet::kName;
  const int grid = 0;
  // Exactly one of the two response pointers is non-null: integers for the count and binomial
  // sheets, doubles for the continuous ones.
  const bool whole = !Sheet::kDouble;
  const int p2 = 2; // the zero part's design is X's
  const bool inflated = Sheet::kInflated;
  EXPECT_TRUE(vtest::run_catching_r_error([&] {
    // Every argument goes by pointer, hence the named locals above. With q = 1 Z is passed as
    // null, which fits the data because its single column is all ones.
    agq_eval(&family, &d.q, par.data(), &d.p, d.X.data(), d.q == 1 ? nullptr : d.Z.data(),
             whole ? d.yint.data() : nullptr, whole ? nullptr : d.y.data(), d.trials.data(),
             d.offset.data(), inflated ? d.X.data() : nullptr, inflated ? &p2 : nullptr, &d.N,
             d.csize.data(), &d.K, rule.nodes.data(), rule.weights.data(), &rule.M, &grid, nullptr,
             nullptr, &r.loglik, r.grad.data(), nullptr, nullptr, nullptr, nullptr);
  }));
  return r;
}

// Seventeen significant digits bring a double back unchanged when R parses the text, so the
// reference uses the very same parameter value as the library.
std::string number(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

struct GaussianSpec {
  static constexpr const char *kName = "gaussian";
  static constexpr bool kDouble = true, kOffset = true, kInflated = false;
  // The extra parameter is held on the log scale throughout; draw() and density() take its
  // exponential.
  static std::vector<double> extra() { return {std::log(0.7)}; }
  static double draw(Engine &g, double eta, double extra, int) {
    return eta + std::exp(extra) * normal(g);
  }
  static std::string density(double extra) {
    return "function(y, eta) dnorm(y, eta, " + number(std::exp(extra)) + ", log = TRUE)";
  }
  // Only -log(2 pi) / 2 per response is free of the parameters. The -log(sd) term moves with the
  // extra parameter, so it cannot be part of the constant.
  static double constant(const Data &d) { return -0.5 * std::log(2.0 * M_PI) * d.N; }
};

struct GaussianLogSpec {
  static constexpr const char *kName = "gaussian_log";
  static constexpr bool kDouble = true, kOffset = true, kInflated = false;
  static std::vector<double> extra() { return {std::log(0.4)}; }
  static double draw(Engine &g, double eta, double extra, int) {
    return std::exp(eta) + std::exp(extra) * normal(g);
  }
  static std::string density(double extra) {
    return "function(y, eta) dnorm(y, exp(eta), " + number(std::exp(extra)) + ", log = TRUE)";
  }
  static double constant(const Data &d) { return -0.5 * std::log(2.0 * M_PI) * d.N; }
};

struct GammaSpec {
  static constexpr const char *kName = "gamma";
  static constexpr bool kDouble = true, kOffset = true, kInflated = false;
  static std::vector<double> extra() { return {std::log(3.0)}; }
  static double draw(Engine &g, double eta, double extra, int) {
    const double shape = std::exp(extra);
    // Shape times scale is exp(eta), so the mean is exp(eta) whatever the shape.
    return std::gamma_distribution<double>(shape, std::exp(eta) / shape)(g);
  }
  static std::string density(double extra) {
    const std::string shape = number(std::exp(extra));
    return "function(y, eta) dgamma(y, " + shape + ", scale = exp(eta) / " + shape +
           ", log = TRUE)";
  }
  // The density holds y^(shape - 1). The part shape * log(y) depends on the shape, which leaves
  // -log(y) as the term free of the parameters.
  static double constant(const Data &d) {
    double c = 0.0;
    for (double y : d.y)
      c -= std::log(y);
    return c;
  }
};

struct BetaSpec {
  static constexpr const char *kName = "beta";
  static constexpr bool kDouble = true, kOffset = true, kInflated = false;
  static std::vector<double> extra() { return {std::log(8.0)}; }
  static double draw(Engine &g, double eta, double extra, int) {
    const double phi = std::exp(extra), mu = 1.0 / (1.0 + std::exp(-eta));
    // a / (a + b) of two gamma draws is a beta draw with shapes mu * phi and (1 - mu) * phi. A
    // ratio that rounds to 0 or 1 would make constant() infinite, so it is drawn again, as is the
    // NaN that 0 / 0 gives.
    for (;;) {
      const double a = std::gamma_distribution<double>(mu * phi, 1.0)(g);
      const double b = std::gamma_distribution<double>((1.0 - mu) * phi, 1.0)(g);
      const double y = a / (a + b);
      if (y > 0.0 && y < 1.0)
        return y;
    }
  }
  static std::string density(double extra) {
    const std::string phi = number(std::exp(extra));
    // plogis(-eta) stands for 1 - plogis(eta) and keeps its digits where plogis(eta) is close to
    // 1.
    return "function(y, eta) dbeta(y, plogis(eta) * " + phi + ", plogis(-eta) * " + phi +
           ", log = TRUE)";
  }
  static double constant(const Data &d) {
    double c = 0.0;
    for (double y : d.y)
      c -= std::log(y) + std::log1p(-y);
    return c;
  }
};

struct CloglogSpec {
  static constexpr const char *kName = "cloglog";
  static constexpr bool kDouble = false, kOffset = false, kInflated = false;
  static std::vector<double> extra() { return {}; }
  static double draw(Engine &g, double eta, double, int n) {
    // The chance is 1 - exp(-exp(eta)). Through expm1 it keeps its digits when exp(eta) is tiny,
    // where the plain difference would round them away.
    return std::binomial_distribution<int>(n, -std::expm1(-std::exp(eta)))(g);
  }
  static std::string density(double) {
    // n is a free variable in this text; the one-effect test binds it with local() to the trial
    // counts of the cluster.
    return "function(y, eta) dbinom(y, n, -expm1(-exp(eta)), log = TRUE)";
  }
  static double constant(const Data &d) {
    double c = 0.0;
    for (size_t t = 0; t < d.y.size(); ++t)
      c += Rf_lchoose(d.trials[t], d.y[t]);
    return c;
  }
};

struct NBinom1Spec {
  static constexpr const char *kName = "nbinom1";
  static constexpr bool kDouble = false, kOffset = true, kInflated = false;
  static std::vector<double> extra() { return {std::log(1.5)}; }
  static double draw(Engine &g, double eta, double extra, int) {
    const double alpha = std::exp(extra), mu = std::exp(eta);
    // A Poisson count whose mean is gamma with shape mu / alpha and scale alpha has mean mu and
    // variance mu * (1 + alpha). With alpha = 1.5 the variance is 2.5 times the mean.
    const double lambda = std::gamma_distribution<double>(mu / alpha, alpha)(g);
    return std::poisson_distribution<int>(lambda)(g);
  }
  static std::string density(double extra) {
    const std::string alpha = number(std::exp(extra));
    return "function(y, eta) dnbinom(y, size = exp(eta) / " + alpha +
           ", mu = exp(eta), log = "
           "TRUE)";
  }
  static double constant(const Data &d) {
    double c = 0.0;
    for (double y : d.y)
      c -= Rf_lgammafn(y + 1.0);
    return c;
  }
};

// A count family with structural zeros at chance pz (R's density of the
// count family in `count`).
std::string inflated(const std::string &count) {
  // A zero can come from either part, so its two chances are added before the log. With pz = 0.2
  // and a Poisson mean of 1 that is 0.2 + 0.8 * 0.368 = 0.494. pz is a free variable that the
  // one-effect test binds, one entry per response.
  return "function(y, eta) { count <- " + count +
         "; ifelse(y == 0, log(pz + (1 - pz) * exp(count(0, eta))), log1p(-pz) + count(y, eta)) "
         "}";
}

// Zeros add nothing, as lgamma(1) = 0, so structural zeros need no special case.
double minus_lfactorial(const Data &d) {
  double c = 0.0;
  for (double y : d.y)
    c -= Rf_lgammafn(y + 1.0);
  return c;
}

struct ZiPoissonSpec {
  static constexpr const char *kName = "zipoisson";
  static constexpr bool kDouble = false, kOffset = true, kInflated = true;
  static std::vector<double> extra() { return {}; }
  // Draws from the count part alone; simulate() lays the structural zeros over it. The truncated
  // Poisson sheet relies on this being a plain Poisson draw.
  static double draw(Engine &g, double eta, double, int) {
    return std::poisson_distribution<int>(std::exp(eta))(g);
  }
  static std::string density(double) {
    return inflated("function(y, eta) dpois(y, exp(eta), log = TRUE)");
  }
  static double constant(const Data &d) { return minus_lfactorial(d); }
};

struct ZiNegBinSpec {
  static constexpr const char *kName = "zinegbin";
  static constexpr bool kDouble = false, kOffset = true, kInflated = true;
  static std::vector<double> extra() { return {std::log(2.5)}; }
  static double draw(Engine &g, double eta, double extra, int) {
    const double theta = std::exp(extra);
    // The gamma mean has shape theta and scale mu / theta, so the count has mean mu and variance
    // mu + mu^2 / theta. Here theta is the size, unlike the NB1 sheet, where the size changes with
    // mu.
    const double lambda = std::gamma_distribution<double>(theta, std::exp(eta) / theta)(g);
    return std::poisson_distribution<int>(lambda)(g);
  }
  static std::string density(double extra) {
    return inflated("function(y, eta) dnbinom(y, size = " + number(std::exp(extra)) +
                    ", mu = exp(eta), log = TRUE)");
  }
  static double constant(const Data &d) { return minus_lfactorial(d); }
};

// Counts of at least 1: the count family's density over 1 - f(0).
std::string truncated(const std::string &count) {
  // count(0, eta) is log f(0), so -expm1 of it is 1 - f(0) without cancellation when f(0) is near
  // 1. For a Poisson mean of 1 the divisor is 0.632.
  return "function(y, eta) { count <- " + count + "; count(y, eta) - log(-expm1(count(0, eta))) }";
}

// Rejection sampling: repeats until the count is positive, on average 1 / (1 - f(0)) times, or
// about 1.6 for a Poisson mean of 1. The loop ends only if draw can return a positive value.
template <class Draw> double positive(Engine &g, const Draw &draw) {
  for (;;) {
    const double y = draw(g);
    if (y > 0.0)
      return y;
  }
}

struct TruncPoissonSpec {
  static constexpr const char *kName = "truncpoisson";
  static constexpr bool kDouble = false, kOffset = true, kInflated = false;
  static std::vector<double> extra() { return {}; }
  static double draw(Engine &g, double eta, double extra, int n) {
    return positive(g, [&](Engine &e) { return ZiPoissonSpec::draw(e, eta, extra, n); });
  }
  static std::string density(double) {
    return truncated("function(y, eta) dpois(y, exp(eta), log = TRUE)");
  }
  static double constant(const Data &d) { return minus_lfactorial(d); }
};

struct TruncNegBinSpec {
  static constexpr const char *kName = "truncnegbin";
  static constexpr bool kDouble = false, kOffset = true, kInflated = false;
  static std::vector<double> extra() { return {std::log(1.5)}; }
  static double draw(Engine &g, double eta, double extra, int n) {
    return positive(g, [&](Engine &e) { return ZiNegBinSpec::draw(e, eta, extra, n); });
  }
  static std::string density(double extra) {
    return truncated("function(y, eta) dnbinom(y, size = " + number(std::exp(extra)) +
                     ", mu = exp(eta), log = TRUE)");
  }
  static double constant(const Data &d) { return minus_lfactorial(d); }
};

// Zeros at chance pz, else a count of at least 1.
std::string hurdle(const std::string &count) {
  // Unlike the zero-inflated density, a zero here has the chance pz alone, because the count part
  // is truncated and cannot give one. The positive counts share the remaining 1 - pz.
  return "function(y, eta) { count <- " + count +
         "; ifelse(y == 0, log(pz), log1p(-pz) + count(y, eta) - log(-expm1(count(0, eta)))) }";
}

struct HurdlePoissonSpec {
  static constexpr const char *kName = "hurdle_poisson";
  static constexpr bool kDouble = false, kOffset = true, kInflated = true;
  static std::vector<double> extra() { return {}; }
  static double draw(Engine &g, double eta, double extra, int n) {
    // Returns positive counts only; simulate() then sets a response to zero with chance pz, which
    // completes the hurdle model.
    return TruncPoissonSpec::draw(g, eta, extra, n);
  }
  static std::string density(double) {
    return hurdle("function(y, eta) dpois(y, exp(eta), log = TRUE)");
  }
  static double constant(const Data &d) { return minus_lfactorial(d); }
};

struct HurdleNegBinSpec {
  static constexpr const char *kName = "hurdle_negbin";
  static constexpr bool kDouble = false, kOffset = true, kInflated = true;
  static std::vector<double> extra() { return {std::log(1.5)}; }
  static double draw(Engine &g, double eta, double extra, int n) {
    return TruncNegBinSpec::draw(g, eta, extra, n);
  }
  static std::string density(double extra) {
    return hurdle("function(y, eta) dnbinom(y, size = " + number(std::exp(extra)) +
                  ", mu = exp(eta), log = TRUE)");
  }
  static double constant(const Data &d) { return minus_lfactorial(d); }
};

// beta (an intercept of 0.4 and a slope of -0.5), the zero part's gamma,
// the factor, the extras.
template <class Sheet> std::vector<double> parameters(int q) {
  // simulate(), factor_at() and the tests index into this order, so it must change in all of them
  // together. For the zero-inflated negative binomial at q = 2 it gives 0.4, -0.5, -0.6, 0.8, 0.6,
  // 0.08, 0.3, log(2.5).
  std::vector<double> par = {0.4, -0.5};
  for (double g : zero_part<Sheet>())
    par.push_back(g);
  for (double f : factor(q))
    par.push_back(f);
  for (double e : Sheet::extra())
    par.push_back(e);
  return par;
}

template <class Sheet> class FamilyEntry : public ::testing::Test {};
using Sheets = ::testing::Types<GaussianSpec, GaussianLogSpec, GammaSpec, BetaSpec, CloglogSpec,
                                NBinom1Spec, ZiPoissonSpec, ZiNegBinSpec, TruncPoissonSpec,
                                TruncNegBinSpec, HurdlePoissonSpec, HurdleNegBinSpec>;
struct SheetName {
  template <class Sheet> static std::string GetName(int) { return Sheet::kName; }
};
TYPED_TEST_SUITE(FamilyEntry, Sheets, SheetName);

// The clusters' integrals of R's density, summed, against the library's
// log-likelihood plus the constant it leaves out.
TYPED_TEST(FamilyEntry, OneEffectLogLikelihoodMatchesNestedIntegration) {
  using Sheet = TypeParam;
  const std::vector<double> par = parameters<Sheet>(1);
  const Data d = simulate<Sheet>(1, 8, 17u, par);
  const Result got = evaluate<Sheet>(d, par, hermite(40));
  double want = 0.0;
  ASSERT_TRUE(vtest::run_catching_r_error([&] {
    size_t t = 0;
    for (int i = 0; i < d.K; ++i) {
      const size_t n = static_cast<size_t>(d.csize[static_cast<size_t>(i)]);
      const std::vector<double> y(d.y.begin() + static_cast<long>(t),
                                  d.y.begin() + static_cast<long>(t + n));
      const std::vector<double> eta(d.eta_fixed.begin() + static_cast<long>(t),
                                    d.eta_fixed.begin() + static_cast<long>(t + n));
      // Without an extra parameter par.back() would be the effect's standard deviation, so the
      // density gets 0, which it ignores.
      std::string density = Sheet::density(Sheet::extra().empty() ? 0.0 : par.back());
      if (!Sheet::kDouble) {
        // The trial counts (for dbinom) and zero chances of the cluster.
        std::string n_text = "c(", pz_text = "c(";
        for (size_t j = 0; j < n; ++j) {
          n_text += (j ? ", " : "") + std::to_string(d.trials[t + j]);
          pz_text += (j ? ", " : "") + (Sheet::kInflated ? number(d.pz[t + j]) : "0");
        }
        // local() gives the density text its free variables n and pz as vectors in the row order
        // of the cluster. The closing brackets of both vectors are added here.
        density = "local({ n <- " + n_text + "); pz <- " + pz_text + "); " + density + " })";
      }
      // With q = 1 the factor is a single entry, the standard deviation of the effect.
      want += vref::cluster_log_integral(density, y, eta, par[factor_at<Sheet>()]);
      t += n;
    }
  }));
  // Both sides are sums over all 50 responses, and the tolerance is absolute.
  EXPECT_NEAR(want, got.loglik + Sheet::constant(d), 1e-8);
}

// The exact gradient is the derivative of the returned value, for every
// parameter and q = 1, 2, 3 (product rules of 9, 7^2, 5^3 points).
TYPED_TEST(FamilyEntry, GradientMatchesCentralDifferences) {
  using Sheet = TypeParam;
  for (int q = 1; q <= 3; ++q) {
    SCOPED_TRACE("q = " + std::to_string(q));
    const std::vector<double> truth = parameters<Sheet>(q);
    const Data d = simulate<Sheet>(q, 12, 40u + static_cast<unsigned>(q), truth);
    std::vector<double> par = truth;
    // The gradient is taken away from the values that generated the data: the intercept goes from
    // 0.4 to 0.55 and the first factor entry from 0.6 to 0.78. The guard on the extra keeps the
    // last factor entry from being shifted in sheets that have none.
    par[0] += 0.15;
    par[factor_at<Sheet>()] *= 1.3;
    if (!Sheet::extra().empty())
      par.back() -= 0.2;
    // Both the differences and the gradient use this one rule, so the test needs no accurate
    // integral: it compares the derivative of the approximation with itself.
    const Rule rule = hermite(q == 1 ? 9 : q == 2 ? 7 : 5);
    const Result at = evaluate<Sheet>(d, par, rule);
    ASSERT_TRUE(std::isfinite(at.loglik));
    for (size_t j = 0; j < par.size(); ++j) {
      SCOPED_TRACE("par " + std::to_string(j));
      auto f = [&](double v) {
        std::vector<double> moved = par;
        moved[j] = v;
        return evaluate<Sheet>(d, moved, rule).loglik;
      };
      // The step grows with the size of the parameter; for a slope of -0.5 it is 1.5e-4.
      const double h = 1e-4 * (1.0 + std::fabs(par[j]));
      const double d1 = (f(par[j] + h) - f(par[j] - h)) / (2.0 * h);
      const double d2 = (f(par[j] + 0.5 * h) - f(par[j] - 0.5 * h)) / h;
      // Both central differences have an error in h^2, and that of d2, at half the step, is a
      // quarter of that of d1. This combination cancels it and leaves an error of order h^4.
      const double numeric = (4.0 * d2 - d1) / 3.0;
      EXPECT_TRUE(vtest::near_rel(numeric, at.grad[j], 1e-6, 1e-6));
    }
  }
}

// y_i ~ N(X beta, s^2 I + Z F F^T Z^T): the closed-form log density of
// each cluster by its Cholesky factor, against the rule at one node.
TEST(FamilyEntryGaussian, LaplaceIsExactForEveryDimension) {
  for (int q = 1; q <= 6; ++q) {
    SCOPED_TRACE("q = " + std::to_string(q));
    const std::vector<double> par = parameters<GaussianSpec>(q);
    const Data d = simulate<GaussianSpec>(q, 10, 70u + static_cast<unsigned>(q), par);
    const Result got = evaluate<GaussianSpec>(d, par, hermite(1));
    const size_t N = static_cast<size_t>(d.N), Q = static_cast<size_t>(q);
    // F as a full matrix.
    std::vector<double> F(Q * Q, 0.0);
    // The Gaussian sheet has no zero part, so the factor starts right after the two coefficients.
    size_t k = 2;
    for (size_t c = 0; c < Q; ++c)
      for (size_t a = c; a < Q; ++a)
        F[a * Q + c] = par[k++];
    const double s2 = std::exp(2.0 * par.back());
    double want = 0.0;
    size_t start = 0;
    for (int i = 0; i < d.K; ++i) {
      const size_t n = static_cast<size_t>(d.csize[static_cast<size_t>(i)]);
      // V = s^2 I + (Z F)(Z F)^T.
      std::vector<double> ZF(n * Q, 0.0), V(n * n, 0.0);
      for (size_t t = 0; t < n; ++t)
        for (size_t c = 0; c < Q; ++c)
          for (size_t a = 0; a < Q; ++a)
            ZF[t * Q + c] += d.Z[a * N + start + t] * F[a * Q + c];
      // V is n by n, so the same steps serve clusters with fewer responses than effects, down to a
      // single response.
      for (size_t t = 0; t < n; ++t)
        for (size_t u = 0; u < n; ++u) {
          double v = t == u ? s2 : 0.0;
          for (size_t c = 0; c < Q; ++c)
            v += ZF[t * Q + c] * ZF[u * Q + c];
          V[t * n + u] = v;
        }
      // Cholesky V = L L^T, then the residuals' solve.
      std::vector<double> L(n * n, 0.0), e(n);
      // Sums log L_jj, which is half the log determinant of V; that is why it enters want below
      // without a factor of 1/2.
      double logdet = 0.0;
      for (size_t j = 0; j < n; ++j) {
        double diag = V[j * n + j];
        for (size_t m = 0; m < j; ++m)
          diag -= L[j * n + m] * L[j * n + m];
        L[j * n + j] = std::sqrt(diag);
        logdet += std::log(L[j * n + j]);
        for (size_t r = j + 1; r < n; ++r) {
          double v = V[r * n + j];
          for (size_t m = 0; m < j; ++m)
            v -= L[r * n + m] * L[j * n + m];
          L[r * n + j] = v / L[j * n + j];
        }
      }
      double quad = 0.0;
      for (size_t t = 0; t < n; ++t) {
        // Forward substitution for L e = y - eta_fixed. Row t needs the earlier e[m], so the rows
        // go in increasing order, and the sum of e[t]^2 is the quadratic form in the inverse of V.
        double v = d.y[start + t] - d.eta_fixed[start + t];
        for (size_t m = 0; m < t; ++m)
          v -= L[t * n + m] * e[m];
        e[t] = v / L[t * n + t];
        quad += e[t] * e[t];
      }
      want += -0.5 * quad - logdet - 0.5 * std::log(2.0 * M_PI) * static_cast<double>(n);
      start += n;
    }
    // want carries the full -log(2 pi) / 2 per response, so the constant is added to the library's
    // value before the two are compared.
    EXPECT_TRUE(vtest::near_rel(want, got.loglik + GaussianSpec::constant(d), 1e-12));
  }
}

} // namespace
