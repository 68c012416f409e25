// Two-part model: a logistic occurrence indicator and, where it is 1, a
// normal amount, with correlated random effects.  The amount effect is
// integrated in closed form given the occurrence effect, the occurrence
// effect by the GH rule.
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
using vref::two::TwoPartProblem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kLog2Pi = std::log(2.0 * M_PI);

Points gh(int M) {
  return vref::two::make_points(Rule::GH, 0, M);
}

double lik_of(const TwoPartProblem &pb, const Points &pts) {
  double out = kNaN;
  EXPECT_TRUE(vref::two::call(Impl::Library, false, pb, pts, &out));
  return out;
}

// The K x (p1 + p2) score matrix; `extra` cells behind it must stay as they
// were (NaN here, checked by the callers that care).
std::vector<double> scores_of(const TwoPartProblem &pb, const Points &pts, size_t extra = 0) {
  std::vector<double> out(static_cast<size_t>(pb.K()) * static_cast<size_t>(pb.p1 + pb.p2) + extra,
                          kNaN);
  EXPECT_TRUE(vref::two::call(Impl::Library, true, pb, pts, out.data()));
  return out;
}

size_t at(const TwoPartProblem &pb, int i, int j) {
  return static_cast<size_t>(i + pb.K() * j);
}

// log of the N(0, s2 I + tau2 J) density of d by a Cholesky factor of the
// covariance, and (optionally) V^{-1} d.
double mvn_log_density(const std::vector<double> &d, double s2, double tau2,
                       std::vector<double> *Vinv_d = nullptr) {
  const size_t m = d.size();
  std::vector<double> L(m * m, 0.0);
  for (size_t r = 0; r < m; ++r)
    for (size_t c = 0; c <= r; ++c) {
      double v = tau2 + (r == c ? s2 : 0.0);
      for (size_t k = 0; k < c; ++k)
        v -= L[r * m + k] * L[c * m + k];
      L[r * m + c] = r == c ? std::sqrt(v) : v / L[c * m + c];
    }
  std::vector<double> w(m);
  double logdet = 0.0, quad = 0.0;
  for (size_t r = 0; r < m; ++r) {
    double v = d[r];
    for (size_t k = 0; k < r; ++k)
      v -= L[r * m + k] * w[k];
    w[r] = v / L[r * m + r];
    logdet += 2.0 * std::log(L[r * m + r]);
    quad += w[r] * w[r];
  }
  if (Vinv_d != nullptr) {
    Vinv_d->assign(m, 0.0);
    for (size_t r = m; r-- > 0;) {
      double v = w[r];
      for (size_t k = r + 1; k < m; ++k)
        v -= L[k * m + r] * (*Vinv_d)[k];
      (*Vinv_d)[r] = v / L[r * m + r];
    }
  }
  return -0.5 * static_cast<double>(m) * kLog2Pi - 0.5 * logdet - 0.5 * quad;
}

// Residuals of the occurrences of cluster i and their rows.
std::vector<double> residuals(const TwoPartProblem &pb, int start, int size,
                              std::vector<int> *rows) {
  std::vector<double> d;
  const int N = pb.N();
  for (int t = start; t < start + size; ++t) {
    if (!pb.ybin[static_cast<size_t>(t)])
      continue;
    double eta2 = 0.0;
    for (int j = 0; j < pb.p2; ++j)
      eta2 += pb.X2[static_cast<size_t>(t + N * j)] * pb.par[static_cast<size_t>(pb.p1 + j)];
    d.push_back(pb.ycont[static_cast<size_t>(t)] - eta2);
    if (rows != nullptr)
      rows->push_back(t);
  }
  return d;
}

TEST(TwoPart, MatchesTheScalarFormulasBitForBit) {
  struct Shape {
    int p1, p2, gap; // gap: unread elements between the factor and sigma_e
  };
  for (const Shape &sh : {Shape{2, 2, 0}, Shape{0, 1, 0}, Shape{1, 0, 0}, Shape{2, 1, 2}}) {
    for (int M : {1, 8}) {
      SCOPED_TRACE("p1 = " + std::to_string(sh.p1) + ", p2 = " + std::to_string(sh.p2) +
                   ", gap = " + std::to_string(sh.gap) + ", M = " + std::to_string(M));
      TwoPartProblem pb = vref::two::uneven_two_part(sh.p1, sh.p2);
      // Elements between the packed entries and sigma_e are not read.
      pb.par.insert(pb.par.end() - 1, static_cast<size_t>(sh.gap), kNaN);
      pb.plen = static_cast<int>(pb.par.size());
      const Points pts = gh(M);
      const TwoPartProblem before = pb;

      double lik = kNaN, lik_ref = 0.0;
      ASSERT_TRUE(vref::two::call(Impl::Library, false, pb, pts, &lik));
      vref::two::call(Impl::Reference, false, pb, pts, &lik_ref);
      EXPECT_TRUE(vtest::bits_equal(&lik_ref, &lik, 1));
      EXPECT_TRUE(std::isfinite(lik));

      const size_t n = static_cast<size_t>(pb.K()) * static_cast<size_t>(sh.p1 + sh.p2);
      std::vector<double> ref(n);
      vref::two::call(Impl::Reference, true, pb, pts, ref.data());
      std::vector<double> got = scores_of(pb, pts, 2);
      EXPECT_TRUE(std::isnan(got[n]) && std::isnan(got[n + 1])) << "wrote past the matrix";
      got.resize(n);
      EXPECT_TRUE(vtest::bits_equal(ref, got));
      // The empty cluster (index 1) has a row of zeros.
      for (int j = 0; j < sh.p1 + sh.p2; ++j)
        EXPECT_EQ(got[at(pb, 1, j)], 0.0);
      EXPECT_TRUE(vtest::bits_equal(before.par, pb.par));
      EXPECT_TRUE(vtest::bits_equal(before.ycont, pb.ycont));
    }
  }
}

// R21 = 0: the effects are independent and the model separates into the
// logistic occurrence model (one trial per observation, sigma = R11) plus,
// per cluster, the exact normal likelihood of its amounts with a random
// intercept of variance R22^2; the routine leaves out (m/2) log 2 pi.
TEST(TwoPart, SeparatesIntoOccurrenceAndAmountWhenUncorrelated) {
  TwoPartProblem pb = vref::two::uneven_two_part(2, 2);
  const int p1 = pb.p1, p2 = pb.p2, N = pb.N(), K = pb.K(), M = 9;
  const size_t f = static_cast<size_t>(p1 + p2); // first packed entry
  pb.par[f + 1] = 0.0;
  const double R11 = pb.par[f], R22 = pb.par[f + 2], se = pb.par.back();
  ASSERT_GT(R11, 0.0); // lik_GH1 takes the scale as sigma, signed
  const Points pts = gh(M);

  std::vector<double> par1(pb.par.begin(), pb.par.begin() + p1);
  par1.push_back(R11);
  const std::vector<int> ones(static_cast<size_t>(N), 1);
  const double reserved = 0.0;
  double occurrence = kNaN;
  std::vector<double> g1(static_cast<size_t>(K) * static_cast<size_t>(p1 + 1));
  ASSERT_TRUE(vtest::run_catching_r_error([&] {
    lik_GH1(par1.data(), &p1, pb.X1.data(), pb.ybin.data(), ones.data(), &N, pb.csize.data(), &K,
            &reserved, pts.nodes.data(), pts.weights.data(), &M, &occurrence);
    grad_GH1(par1.data(), &p1, pb.X1.data(), pb.ybin.data(), ones.data(), &N, pb.csize.data(), &K,
             &reserved, pts.nodes.data(), pts.weights.data(), &M, g1.data());
  }));

  const std::vector<double> sc = scores_of(pb, pts);
  double amount = 0.0;
  int start = 0;
  for (int i = 0; i < K; ++i) {
    std::vector<int> rows;
    const std::vector<double> d = residuals(pb, start, pb.csize[static_cast<size_t>(i)], &rows);
    std::vector<double> Vd;
    amount +=
        mvn_log_density(d, se * se, R22 * R22, &Vd) + 0.5 * static_cast<double>(d.size()) * kLog2Pi;
    for (int j = 0; j < p1; ++j)
      EXPECT_TRUE(
          vtest::near_rel(g1[static_cast<size_t>(i + K * j)] / g1[static_cast<size_t>(i + K * p1)],
                          sc[at(pb, i, j)], 1e-12, 1e-14))
          << "cluster " << i << ", beta1 " << j;
    // d log N(d; 0, V) / d beta2_j = X2[, j]' V^{-1} d over the occurrences.
    for (int j = 0; j < p2; ++j) {
      double want = 0.0;
      for (size_t r = 0; r < rows.size(); ++r)
        want += pb.X2[static_cast<size_t>(rows[r] + N * j)] * Vd[r];
      EXPECT_TRUE(vtest::near_rel(want, sc[at(pb, i, p1 + j)], 1e-12, 1e-12))
          << "cluster " << i << ", beta2 " << j;
    }
    start += pb.csize[static_cast<size_t>(i)];
  }
  EXPECT_TRUE(vtest::near_rel(occurrence + amount, lik_of(pb, pts), 1e-13));
}

// One node at 0 with weight 2: b = 0, and each cluster contributes its
// Bernoulli log-probabilities at b = 0 plus the N(0, s2 I + tau2 J) density
// of its residuals, tau2 = Sigma22 - Sigma12^2 / Sigma11 = R22^2 being the
// amount effect's variance given b = 0, plus (m/2) log 2 pi.
TEST(TwoPart, OneNodeAtZeroIsTheMultivariateNormalDensity) {
  const TwoPartProblem pb = vref::two::uneven_two_part(2, 2);
  const int N = pb.N(), K = pb.K(), p1 = pb.p1;
  const double R22 = pb.par[static_cast<size_t>(pb.p1 + pb.p2 + 2)], se = pb.par.back();
  Points pts;
  pts.M = 1;
  pts.nodes = {0.0};
  pts.weights = {2.0};
  double want = 0.0;
  int start = 0;
  for (int i = 0; i < K; ++i) {
    const int size = pb.csize[static_cast<size_t>(i)];
    for (int t = start; t < start + size; ++t) {
      double eta1 = 0.0;
      for (int j = 0; j < p1; ++j)
        eta1 += pb.X1[static_cast<size_t>(t + N * j)] * pb.par[static_cast<size_t>(j)];
      const double pi = 1.0 / (1.0 + std::exp(-eta1));
      want += pb.ybin[static_cast<size_t>(t)] ? std::log(pi) : std::log1p(-pi);
    }
    const std::vector<double> d = residuals(pb, start, size, nullptr);
    want += mvn_log_density(d, se * se, R22 * R22) + 0.5 * static_cast<double>(d.size()) * kLog2Pi;
    start += size;
  }
  EXPECT_TRUE(vtest::near_rel(want, lik_of(pb, pts), 1e-13));
}

// The model depends on the packed entries only through Sigma = R R' and on
// sigma_e only through its square; every product involved is symmetric in
// the signs, so the results agree bit for bit.
TEST(TwoPart, InvariantUnderTheSignsOfTheFactorAndSigmaE) {
  const TwoPartProblem pb = vref::two::uneven_two_part(2, 2);
  const Points pts = gh(8);
  const size_t r = static_cast<size_t>(pb.p1 + pb.p2);
  const double lik = lik_of(pb, pts);
  const std::vector<double> sc = scores_of(pb, pts);
  struct Flip {
    const char *name;
    std::vector<size_t> entries;
  };
  for (const Flip &f :
       {Flip{"R11 and R21", {r, r + 1}}, Flip{"R22", {r + 2}}, Flip{"sigma_e", {r + 3}}}) {
    SCOPED_TRACE(f.name);
    TwoPartProblem flipped = pb;
    for (size_t e : f.entries)
      flipped.par[e] = -flipped.par[e];
    const double lik_f = lik_of(flipped, pts);
    EXPECT_TRUE(vtest::bits_equal(&lik, &lik_f, 1));
    EXPECT_TRUE(vtest::bits_equal(sc, scores_of(flipped, pts)));
  }
}

// Column j summed over the clusters is the derivative of the log-likelihood
// in par[j].
TEST(TwoPart, ScoreColumnSumsAreCentralDifferencesOfTheLikelihood) {
  const TwoPartProblem pb = vref::two::uneven_two_part(2, 2);
  const Points pts = gh(10);
  const std::vector<double> sc = scores_of(pb, pts);
  for (int j = 0; j < pb.p1 + pb.p2; ++j) {
    double sum = 0.0;
    for (int i = 0; i < pb.K(); ++i)
      sum += sc[at(pb, i, j)];
    const double h = 1e-5;
    TwoPartProblem up = pb, down = pb;
    up.par[static_cast<size_t>(j)] += h;
    down.par[static_cast<size_t>(j)] -= h;
    const double fd = (lik_of(up, pts) - lik_of(down, pts)) / (2.0 * h);
    EXPECT_TRUE(vtest::near_rel(fd, sum, 1e-6, 1e-8)) << "par[" << j << "]";
  }
}

TEST(TwoPart, DegenerateLayouts) {
  {
    SCOPED_TRACE("K = 0: lik is 0, the score matrix has no rows");
    const TwoPartProblem pb = vref::two::uneven_two_part(2, 2, {});
    EXPECT_EQ(lik_of(pb, gh(5)), 0.0);
    const std::vector<double> sc = scores_of(pb, gh(5), 3);
    for (double v : sc)
      EXPECT_TRUE(std::isnan(v));
  }
  {
    SCOPED_TRACE("M = 0: lik is -Inf, the scores stay inside their rows");
    const TwoPartProblem pb = vref::two::uneven_two_part(2, 2);
    EXPECT_EQ(lik_of(pb, gh(0)), -kInf);
    const size_t n = static_cast<size_t>(pb.K()) * 4;
    const std::vector<double> sc = scores_of(pb, gh(0), 3);
    for (size_t e = n; e < n + 3; ++e)
      EXPECT_TRUE(std::isnan(sc[e]));
  }
}

// Clusters with many occurrences push the node exponent
// b a1 + l - a2 b^2 / 2 out of the exp range: large residuals with a
// correlated effect make b a1 overflow at the outer nodes, many unlikely
// occurrences make l fall below -745 at every node.  The likelihood and the
// scores must come out finite and match the long double oracle; the small
// cluster beside it keeps its direct result.
TEST(TwoPart, ClustersWithManyOccurrencesStayFinite) {
  struct Case {
    const char *name;
    int m;        // occurrences in the big cluster
    double eta1;  // occurrence predictor (intercept)
    double resid; // residual of every amount
    double R21;
  };
  const Case cases[] = {{"node_exponent_overflows", 150, 0.5, 300.0, 2.0},
                        {"node_exponent_underflows", 400, -8.0, 0.2, 0.3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TwoPartProblem pb;
    pb.p1 = 1;
    pb.p2 = 1;
    pb.csize = {3, c.m};
    const int N = 3 + c.m;
    pb.X1.assign(static_cast<size_t>(N), 1.0);
    pb.X2.assign(static_cast<size_t>(N), 1.0);
    pb.ybin = std::vector<int>(static_cast<size_t>(N), 1);
    pb.ybin[1] = 0;
    const double b2 = 0.5;
    pb.ycont = {b2 + 0.3, 7.0, b2 - 0.2};
    for (int t = 0; t < c.m; ++t)
      pb.ycont.push_back(b2 + c.resid + 0.01 * (t % 3));
    pb.par = {c.eta1, b2, 1.0, c.R21, 0.5, 0.5};
    pb.plen = 6;
    const Points pts = gh(12);

    double direct = 0.0;
    vref::two::call(Impl::Reference, false, pb, pts, &direct);
    ASSERT_FALSE(std::isfinite(direct)) << "the fixture does not break the direct arithmetic";

    const auto want = vref::two::wide::two_part(
        pb.par.data(), pb.plen, 1, 1, pb.X1.data(), pb.X2.data(), pb.ybin.data(), pb.ycont.data(),
        N, pb.csize.data(), 2, pts.nodes.data(), pts.weights.data(), pts.M);
    const long double want_lik = want[0].contribution + want[1].contribution;
    // The closed-form term is about -1e5 in the overflow case, formed with
    // a cancellation of squares of about 1e7: a few ulps of those.
    EXPECT_TRUE(vtest::near_rel(static_cast<double>(want_lik), lik_of(pb, pts), 1e-13, 1e-8));

    std::vector<double> ref(4);
    vref::two::call(Impl::Reference, true, pb, pts, ref.data());
    const std::vector<double> sc = scores_of(pb, pts);
    EXPECT_TRUE(vtest::same_bits(ref[0], sc[0]));
    EXPECT_TRUE(vtest::same_bits(ref[2], sc[2]));
    for (int j = 0; j < 2; ++j)
      EXPECT_TRUE(vtest::near_rel(static_cast<double>(want[1].score[static_cast<size_t>(j)]),
                                  sc[static_cast<size_t>(1 + 2 * j)], 1e-9, 1e-7))
          << "column " << j;

    // Elements between the factor and sigma_e are never read: NaN there
    // must not keep the cluster from being mended.
    TwoPartProblem gapped = pb;
    gapped.par.insert(gapped.par.end() - 1, 2, kNaN);
    gapped.plen += 2;
    const double lik_plain = lik_of(pb, pts), lik_gapped = lik_of(gapped, pts);
    EXPECT_TRUE(vtest::bits_equal(&lik_plain, &lik_gapped, 1));
    EXPECT_TRUE(vtest::bits_equal(sc, scores_of(gapped, pts)));
  }
}

// A packed count other than 3 would make the factor unpacking write past
// the 2 x 2 array or build a factor the parameter layout does not match, and
// a short par would put sigma_e inside the factor: both are refused with an
// R error before anything is written.
TEST(TwoPart, RefusesABadPackedCountOrAShortParameterVector) {
  struct Case {
    int q, plen_delta;
    const char *message;
  };
  const Case cases[] = {{4, 0, "velmoran: q is 4 but must be 3"},
                        {6, 0, "velmoran: q is 6 but must be 3"},
                        {2, 0, "velmoran: q is 2 but must be 3"},
                        {3, -1, "velmoran: plen is 7 but must be at least p1 + p2 + 4 = 8"}};
  for (const Case &c : cases) {
    for (bool grad : {false, true}) {
      SCOPED_TRACE(std::string(c.message) + (grad ? " (scores)" : " (likelihood)"));
      TwoPartProblem pb = vref::two::uneven_two_part(2, 2);
      pb.q = c.q;
      pb.plen += c.plen_delta;
      std::vector<double> out(static_cast<size_t>(pb.K()) * 4, 17.0);
      std::string message;
      EXPECT_FALSE(vref::two::call(Impl::Library, grad, pb, gh(5), out.data(), &message));
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      for (double v : out)
        EXPECT_EQ(v, 17.0);
    }
  }
}

} // namespace
