// Adaptive two-part model: a logistic occurrence indicator and, where it is
// 1, a normal amount, with correlated random effects (b, g) = R z.  The
// amount effect is integrated in closed form given z1, z1 by the adaptive
// Gauss-Hermite rule.
//
// The references below share nothing with the library's algebra: a dense
// trapezoid over (z1, z2) of the full joint density, with every amount's
// normal density written out, and a two-dimensional Laplace approximation
// found by Newton's method on the same joint density.
#include "agq_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "exact_sum.h"
#include "r_session.h"
#include "reference_two.h"
#include "velmoran.h"

namespace {

using vref::two::TwoPartProblem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kLog2Pi = std::log(2.0 * M_PI);

// ---- Gauss-Hermite rule for the standard normal -------------------------------

// Orthonormal probabilists' Hermite polynomials h_n (E h_n(z)^2 = 1):
// h_{k+1} = (x h_k - sqrt(k) h_{k-1}) / sqrt(k + 1).  Returns h_n(x), and
// h_{n-1}(x) in *previous.
double hermite(int n, double x, double *previous) {
  double hm = 0.0, h = 1.0;
  for (int k = 0; k < n; ++k) {
    const double next = (x * h - std::sqrt(static_cast<double>(k)) * hm) / std::sqrt(k + 1.0);
    hm = h;
    h = next;
  }
  *previous = hm;
  return h;
}

struct Rule {
  int M = 0;
  std::vector<double> nodes, weights; // weights sum to 1
};

// Zeros of h_n interlace with those of h_{n-1}, so each lies in a bracket
// from the previous degree and bisection finds it to the last bit; weights
// 1 / (n h_{n-1}(x)^2).  The rule is made exactly symmetric.
Rule gauss_hermite(int M) {
  std::vector<double> roots;
  for (int n = 1; n <= M; ++n) {
    const double bound = std::sqrt(4.0 * n + 2.0) + 1.0;
    std::vector<double> edges{-bound};
    edges.insert(edges.end(), roots.begin(), roots.end());
    edges.push_back(bound);
    std::vector<double> next;
    for (size_t k = 0; k + 1 < edges.size(); ++k) {
      double lo = edges[k], hi = edges[k + 1], prev;
      const double flo = hermite(n, lo, &prev);
      for (;;) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi)
          break;
        if ((hermite(n, mid, &prev) > 0.0) == (flo > 0.0))
          lo = mid;
        else
          hi = mid;
      }
      next.push_back(0.5 * (lo + hi));
    }
    roots = next;
  }
  Rule r;
  r.M = M;
  r.nodes.resize(static_cast<size_t>(M));
  r.weights.resize(static_cast<size_t>(M));
  for (int k = 0; k < M; ++k) {
    const double x = k == M - 1 - k ? 0.0 : (k < M - 1 - k ? roots[k] : -roots[M - 1 - k]);
    double prev;
    hermite(M, x, &prev);
    r.nodes[k] = x;
    r.weights[k] = 1.0 / (M * prev * prev);
  }
  return r;
}

const Rule &rule(int M) {
  static std::vector<Rule> cache(128);
  Rule &r = cache.at(static_cast<size_t>(M));
  if (r.M != M)
    r = gauss_hermite(M);
  return r;
}

TEST(AdaptiveTwoPartRule, IntegratesNormalMomentsExactly) {
  // E z^(2j) = (2j - 1)!! for 2j <= 2M - 1.
  const Rule &r = rule(10);
  for (int j = 0; j <= 9; ++j) {
    double sum = 0.0, want = 1.0;
    for (int k = 1; k < 2 * j; k += 2)
      want *= k;
    for (int k = 0; k < r.M; ++k)
      sum += r.weights[k] * std::pow(r.nodes[k], 2 * j);
    EXPECT_TRUE(vtest::near_rel(want, sum, 1e-12)) << "moment " << 2 * j;
  }
}

// ---- calling agq_tp1 -------------------------------------------------------------

int npar(const TwoPartProblem &pb) {
  return pb.p1 + pb.p2 + 4;
}

struct Result {
  double loglik = kNaN;
  std::vector<double> grad, cluster_loglik, cluster_score, cluster_re, modes;
  double info[2] = {kNaN, kNaN};
};

// An output array; an empty one (K = 0) still gets a valid address.
double *writable(std::vector<double> &v) {
  static double dummy[1];
  return v.empty() ? dummy : v.data();
}

// One call with every output requested; `modes` (K entries) is the warm
// start, all NaN when empty.
bool evaluate(const TwoPartProblem &pb, const std::vector<double> &par, int M, Result *res,
              std::vector<double> modes = {}, const double *control = nullptr) {
  const int K = pb.K(), N = pb.N(), np = npar(pb);
  const size_t k = static_cast<size_t>(K);
  res->grad.assign(static_cast<size_t>(np), kNaN);
  res->cluster_loglik.assign(k, kNaN);
  res->cluster_score.assign(k * static_cast<size_t>(np), kNaN);
  res->cluster_re.assign(k * 5, kNaN);
  res->modes = modes.empty() ? std::vector<double>(k, kNaN) : modes;
  const Rule &r = rule(M);
  using vref::two::data_or_dummy;
  return vtest::run_catching_r_error([&] {
    via_eval::two_part(par.data(), data_or_dummy(pb.X1), &pb.p1, data_or_dummy(pb.X2), &pb.p2,
                       data_or_dummy(pb.ybin), data_or_dummy(pb.ycont), &N, data_or_dummy(pb.csize),
                       &K, r.nodes.data(), r.weights.data(), &M, control, writable(res->modes),
                       &res->loglik, res->grad.data(), writable(res->cluster_loglik),
                       writable(res->cluster_score), writable(res->cluster_re), res->info);
  });
}

// Newton to the last bits, for comparisons with references that find the
// mode to full precision (the default tolerance leaves ~1e-11 in the mode,
// and the Laplace value depends on it at first order through log H).
const double kTight[2] = {1e-14, 100};

Result evaluated(const TwoPartProblem &pb, const std::vector<double> &par, int M,
                 const double *control = nullptr) {
  Result res;
  EXPECT_TRUE(evaluate(pb, par, M, &res, {}, control));
  return res;
}

double loglik_only(const TwoPartProblem &pb, const std::vector<double> &par, int M,
                   const double *control = nullptr) {
  const int K = pb.K(), N = pb.N();
  const Rule &r = rule(M);
  double ll = kNaN;
  using vref::two::data_or_dummy;
  EXPECT_TRUE(vtest::run_catching_r_error([&] {
    via_eval::two_part(par.data(), data_or_dummy(pb.X1), &pb.p1, data_or_dummy(pb.X2), &pb.p2,
                       data_or_dummy(pb.ybin), data_or_dummy(pb.ycont), &N, data_or_dummy(pb.csize),
                       &K, r.nodes.data(), r.weights.data(), &M, control, nullptr, &ll, nullptr,
                       nullptr, nullptr, nullptr, nullptr);
  }));
  return ll;
}

// ---- references ---------------------------------------------------------------

struct Cluster {
  std::vector<double> eta1; // occurrence predictor without the effect
  std::vector<int> ybin;
  std::vector<double> d; // amount residuals of the occurrences
};

std::vector<Cluster> clusters(const TwoPartProblem &pb, const std::vector<double> &par) {
  std::vector<Cluster> cl;
  const int N = pb.N();
  int start = 0;
  for (int size : pb.csize) {
    Cluster c;
    for (int t = start; t < start + size; ++t) {
      double e1 = 0.0, e2 = 0.0;
      for (int j = 0; j < pb.p1; ++j)
        e1 += pb.X1[static_cast<size_t>(t + N * j)] * par[static_cast<size_t>(j)];
      for (int j = 0; j < pb.p2; ++j)
        e2 += pb.X2[static_cast<size_t>(t + N * j)] * par[static_cast<size_t>(pb.p1 + j)];
      c.eta1.push_back(e1);
      c.ybin.push_back(pb.ybin[static_cast<size_t>(t)]);
      if (pb.ybin[static_cast<size_t>(t)])
        c.d.push_back(pb.ycont[static_cast<size_t>(t)] - e2);
    }
    cl.push_back(c);
    start += size;
  }
  return cl;
}

struct Factor {
  double R11, R21, R22, se;
};

double log_sigmoid(double x) {
  return x > 0 ? -std::log1p(std::exp(-x)) : x - std::log1p(std::exp(x));
}

double occurrence_loglik(const Cluster &c, double b) {
  double l = 0.0;
  for (size_t t = 0; t < c.eta1.size(); ++t)
    l += c.ybin[t] ? log_sigmoid(c.eta1[t] + b) : log_sigmoid(-(c.eta1[t] + b));
  return l;
}

// The library's value of a cluster: log L_i + (m_i / 2) log(2 pi), i.e.
// every amount's normal density without its 1 / sqrt(2 pi).
double amount_loglik(const Cluster &c, const Factor &f, double z1, double z2) {
  const double g = f.R21 * z1 + f.R22 * z2, s2 = f.se * f.se;
  double l = 0.0;
  for (double d : c.d)
    l += -0.5 * std::log(s2) - (d - g) * (d - g) / (2.0 * s2);
  return l;
}

// Trapezoid rule over the square [-L, L]^2 with spacing h on the log scale
// (log-sum-exp shifted by the largest term).  The integrand is smooth and
// decays like a Gaussian, so the rule converges geometrically in 1 / h.
double dense_reference(const Cluster &c, const Factor &f, double L = 10.0, double h = 0.02) {
  const int n = static_cast<int>(std::lround(2.0 * L / h));
  std::vector<double> terms;
  terms.reserve(static_cast<size_t>(n + 1) * static_cast<size_t>(n + 1));
  for (int a = 0; a <= n; ++a) {
    const double z1 = -L + h * a;
    const double occ = occurrence_loglik(c, f.R11 * z1) - 0.5 * z1 * z1;
    for (int k = 0; k <= n; ++k) {
      const double z2 = -L + h * k;
      terms.push_back(occ + amount_loglik(c, f, z1, z2) - 0.5 * z2 * z2);
    }
  }
  const double top = *std::max_element(terms.begin(), terms.end());
  double sum = 0.0;
  for (double t : terms)
    sum += std::exp(t - top);
  return top + std::log(sum * h * h) - kLog2Pi;
}

// Two-dimensional Laplace approximation of the same integral: Newton's
// method on F(z) = occurrence + amounts - |z|^2 / 2 (concave), then
// F(zhat) - log det(-F'')/2.  Also the mode and the inverse of -F'' in z.
struct Laplace {
  double value;
  double z[2];
  double V[3]; // v11, v21, v22 of (-F'')^{-1}
};

Laplace laplace_reference(const Cluster &c, const Factor &f) {
  const double s2 = f.se * f.se, m = static_cast<double>(c.d.size());
  double z1 = 0.0, z2 = 0.0, H11 = 0, H21 = 0, H22 = 0;
  for (int it = 0; it < 200; ++it) {
    const double g = f.R21 * z1 + f.R22 * z2;
    double r = 0.0, w = 0.0, u = 0.0;
    for (size_t t = 0; t < c.eta1.size(); ++t) {
      const double pi = 1.0 / (1.0 + std::exp(-(c.eta1[t] + f.R11 * z1)));
      r += c.ybin[t] - pi;
      w += pi * (1.0 - pi);
    }
    for (double d : c.d)
      u += (d - g) / s2;
    const double g1 = f.R11 * r + f.R21 * u - z1, g2 = f.R22 * u - z2;
    H11 = f.R11 * f.R11 * w + f.R21 * f.R21 * m / s2 + 1.0;
    H21 = f.R21 * f.R22 * m / s2;
    H22 = f.R22 * f.R22 * m / s2 + 1.0;
    const double det = H11 * H22 - H21 * H21;
    const double s1 = (H22 * g1 - H21 * g2) / det, s2z = (H11 * g2 - H21 * g1) / det;
    z1 += s1;
    z2 += s2z;
    if (std::fabs(s1) + std::fabs(s2z) < 1e-15)
      break;
  }
  Laplace lp;
  const double det = H11 * H22 - H21 * H21;
  lp.value = occurrence_loglik(c, f.R11 * z1) + amount_loglik(c, f, z1, z2) -
             0.5 * (z1 * z1 + z2 * z2) - 0.5 * std::log(det);
  lp.z[0] = z1;
  lp.z[1] = z2;
  lp.V[0] = H22 / det;
  lp.V[1] = -H21 / det;
  lp.V[2] = H11 / det;
  return lp;
}

// ---- fixtures -----------------------------------------------------------------

// The uneven fixture of the fixed-rule tests: an empty cluster, one without
// occurrences, amounts of 1e6 where ybin = 0 (they must not count).
TwoPartProblem base() {
  return vref::two::uneven_two_part(2, 2);
}

// par with the factor entries and sigma_e replaced.
std::vector<double> with_factor(const TwoPartProblem &pb, Factor f) {
  std::vector<double> par = pb.par;
  const size_t o = static_cast<size_t>(pb.p1 + pb.p2);
  par[o] = f.R11;
  par[o + 1] = f.R21;
  par[o + 2] = f.R22;
  par[o + 3] = f.se;
  return par;
}

struct FactorCase {
  const char *name;
  Factor f;
};
// Degenerate factors are defined models: R11 = 0 leaves occurrence free of
// any effect, R22 = 0 makes g a multiple of b, R21 = 0 separates the parts.
const std::vector<FactorCase> &factor_cases() {
  static const std::vector<FactorCase> cases = {
      {"base", {0.8, 0.35, 0.6, 0.45}},
      {"strong negative correlation", {1.3, -1.2, 0.3, 0.5}},
      {"no occurrence effect", {0.0, 0.7, 0.5, 0.6}},
      {"no own amount effect", {0.9, 0.6, 0.0, 0.4}},
      {"uncorrelated", {1.1, 0.0, 0.7, 0.5}},
      {"small residual sd", {0.7, 0.4, 0.8, 0.15}},
      {"negative entries", {-1.6, 0.5, -0.4, -0.6}},
  };
  return cases;
}

// ---- value -----------------------------------------------------------------------

// Enough nodes for the skewed posteriors of the tiny clusters (three
// non-occurrences under a large R11 need about 40 for 1e-12).
TEST(AdaptiveTwoPart, MatchesDenseQuadratureOfTheFullJointDensity) {
  struct Shape {
    int p1, p2;
  };
  for (const Shape &sh : {Shape{2, 2}, Shape{0, 1}, Shape{1, 0}}) {
    const TwoPartProblem pb = vref::two::uneven_two_part(sh.p1, sh.p2);
    for (const FactorCase &fc : factor_cases()) {
      if (sh.p1 != 2 && fc.f.R11 != 0.8)
        continue; // the empty designs only at the base factor
      SCOPED_TRACE(std::string(fc.name) + ", p1 = " + std::to_string(sh.p1) +
                   ", p2 = " + std::to_string(sh.p2));
      const std::vector<double> par = with_factor(pb, fc.f);
      const Result res = evaluated(pb, par, 40);
      const std::vector<Cluster> cl = clusters(pb, par);
      for (size_t i = 0; i < cl.size(); ++i)
        EXPECT_TRUE(
            vtest::near_rel(dense_reference(cl[i], fc.f), res.cluster_loglik[i], 1e-12, 1e-12))
            << "cluster " << i;
    }
  }
}

// The fixed rule of lik_tp_GH1 (Gauss-Legendre through the normal quantile)
// converges slowly, hence its many points; it leaves out the same constant.
TEST(AdaptiveTwoPart, IsTheModelOfTheFixedRuleRoutine) {
  TwoPartProblem pb = base();
  for (const FactorCase &fc : factor_cases()) {
    if (fc.f.R11 == 0.0 || fc.f.R22 == 0.0)
      continue; // outside what the fixed-rule routine can evaluate
    SCOPED_TRACE(fc.name);
    pb.par = with_factor(pb, fc.f);
    const vref::two::Points pts = vref::two::make_points(vref::two::Rule::GH, 0, 400);
    double fixed = kNaN;
    ASSERT_TRUE(vref::two::call(vref::two::Impl::Library, false, pb, pts, &fixed));
    EXPECT_TRUE(vtest::near_rel(fixed, loglik_only(pb, pb.par, 20), 1e-7));
  }
}

// One node at 0 with weight 1 is the Laplace approximation in z1; z2 enters
// the joint density as an exact Gaussian, so it equals the two-dimensional
// Laplace approximation of the full joint density.
TEST(AdaptiveTwoPart, OneNodeIsTheLaplaceApproximation) {
  const TwoPartProblem pb = base();
  for (const FactorCase &fc : factor_cases()) {
    SCOPED_TRACE(fc.name);
    const std::vector<double> par = with_factor(pb, fc.f);
    const Result res = evaluated(pb, par, 1, kTight);
    const std::vector<Cluster> cl = clusters(pb, par);
    double total = 0.0;
    for (size_t i = 0; i < cl.size(); ++i) {
      const double want = laplace_reference(cl[i], fc.f).value;
      EXPECT_TRUE(vtest::near_rel(want, res.cluster_loglik[i], 1e-12, 1e-12)) << "cluster " << i;
      total += want;
    }
    EXPECT_TRUE(vtest::near_rel(total, res.loglik, 1e-12));
  }
}

// Conditional modes of (b, g) = R zhat and their covariance R V R' at the
// joint mode: the same for any number of nodes.
TEST(AdaptiveTwoPart, RandomEffectsAreTheJointModeAndItsCurvature) {
  const TwoPartProblem pb = base();
  const size_t K = static_cast<size_t>(pb.K());
  for (const FactorCase &fc : factor_cases()) {
    SCOPED_TRACE(fc.name);
    const std::vector<double> par = with_factor(pb, fc.f);
    const std::vector<Cluster> cl = clusters(pb, par);
    for (int M : {1, 7}) {
      const Result res = evaluated(pb, par, M, kTight);
      for (size_t i = 0; i < K; ++i) {
        const Laplace lp = laplace_reference(cl[i], fc.f);
        const Factor &f = fc.f;
        const double b = f.R11 * lp.z[0], g = f.R21 * lp.z[0] + f.R22 * lp.z[1];
        // R V R' with R = [R11 0; R21 R22].
        const double v11 = f.R11 * f.R11 * lp.V[0];
        const double v21 = f.R11 * (f.R21 * lp.V[0] + f.R22 * lp.V[1]);
        const double v22 =
            f.R21 * f.R21 * lp.V[0] + 2.0 * f.R21 * f.R22 * lp.V[1] + f.R22 * f.R22 * lp.V[2];
        const double want[5] = {b, g, v11, v21, v22};
        for (size_t j = 0; j < 5; ++j)
          EXPECT_TRUE(vtest::near_rel(want[j], res.cluster_re[i + K * j], 1e-10, 1e-12))
              << "cluster " << i << ", column " << j << ", M = " << M;
        EXPECT_TRUE(vtest::near_rel(lp.z[0], res.modes[i], 1e-10, 1e-12)) << "cluster " << i;
      }
    }
  }
}

// ---- gradient --------------------------------------------------------------------

// The gradient is the exact derivative of the returned log-likelihood at
// any number of nodes (the posterior mean of the complete-data score plus
// the motion of the mode and the curvature with the parameters), so central
// differences of the value agree to their own error, whatever the rule's
// accuracy: one node and ten, on clusters of one to eight observations
// whose posteriors are skewed.  One Richardson step (error h^4).
TEST(AdaptiveTwoPart, GradientMatchesCentralDifferencesInEveryParameter) {
  const TwoPartProblem pb = base();
  for (int M : {1, 10}) {
    for (const FactorCase &fc : factor_cases()) {
      SCOPED_TRACE(std::string(fc.name) + ", M = " + std::to_string(M));
      const std::vector<double> par = with_factor(pb, fc.f);
      const Result res = evaluated(pb, par, M, kTight);
      for (size_t j = 0; j < par.size(); ++j) {
        auto central = [&](double h) {
          std::vector<double> up = par, down = par;
          up[j] += h;
          down[j] -= h;
          return (loglik_only(pb, up, M, kTight) - loglik_only(pb, down, M, kTight)) / (2.0 * h);
        };
        // Relative steps: the log-likelihood varies on the scale of sigma_e.
        const double h = 1e-3 * (par[j] != 0.0 ? std::fabs(par[j]) : 1.0);
        const double fd = (4.0 * central(0.5 * h) - central(h)) / 3.0;
        EXPECT_TRUE(vtest::near_rel(fd, res.grad[j], 1e-9, 1e-9)) << "parameter " << j;
      }
    }
  }
}

// The totals are the correctly rounded sums of the per-cluster outputs, so
// that the partial sums over any shards of the clusters reproduce them.
TEST(AdaptiveTwoPart, TotalsAreTheCorrectlyRoundedSumsOfTheClusterOutputs) {
  const TwoPartProblem pb = base();
  const Result res = evaluated(pb, pb.par, 8);
  const size_t K = static_cast<size_t>(pb.K()), np = static_cast<size_t>(npar(pb));
  // Backwards, against the library's order.
  velmoran::ExactSum ll;
  for (size_t i = K; i-- > 0;)
    ll.add(res.cluster_loglik[i]);
  const double total = ll.round();
  EXPECT_TRUE(vtest::bits_equal(&total, &res.loglik, 1));
  for (size_t j = 0; j < np; ++j) {
    velmoran::ExactSum g;
    for (size_t i = K; i-- > 0;)
      g.add(res.cluster_score[i + K * j]);
    const double gj = g.round();
    EXPECT_TRUE(vtest::bits_equal(&gj, &res.grad[j], 1)) << "parameter " << j;
  }
  // The empty cluster contributes log sum w_k (0 up to the rounding of the
  // weights) and has a zero score.
  EXPECT_NEAR(res.cluster_loglik[1], 0.0, 1e-15);
  for (size_t j = 0; j < np; ++j)
    EXPECT_EQ(res.cluster_score[1 + K * j], 0.0) << "parameter " << j;
}

// ---- degenerate and extreme inputs ------------------------------------------------

// At R11 = 0 and R22 = 0 (and for R11 far below any scale) the value is the
// limit of the model and the derivative there is the one-sided limit of the
// differences on both sides.
TEST(AdaptiveTwoPart, DegenerateFactorsAreTheLimitOfNearbyValues) {
  const TwoPartProblem pb = base();
  const size_t o = static_cast<size_t>(pb.p1 + pb.p2);
  for (size_t entry : {o, o + 2}) {
    SCOPED_TRACE("entry " + std::to_string(entry));
    std::vector<double> par = pb.par;
    par[entry] = 0.0;
    const Result res = evaluated(pb, par, 10);
    ASSERT_TRUE(std::isfinite(res.loglik));
    for (double g : res.grad)
      EXPECT_TRUE(std::isfinite(g));
    for (double tiny : {1e-300, -1e-300}) {
      par[entry] = tiny;
      EXPECT_TRUE(vtest::near_rel(res.loglik, loglik_only(pb, par, 10), 1e-14));
    }
    const double h = 1e-6;
    par[entry] = h;
    const double up = loglik_only(pb, par, 10);
    par[entry] = -h;
    const double down = loglik_only(pb, par, 10);
    EXPECT_TRUE(vtest::near_rel((up - down) / (2.0 * h), res.grad[entry], 1e-6, 1e-8));
    EXPECT_TRUE(vtest::near_rel(0.5 * (up + down), res.loglik, 1e-10));
  }
}

// The model depends on the factor only through R R' and on sigma_e only
// through its square.
TEST(AdaptiveTwoPart, InvariantUnderTheSignsOfTheFactorAndSigmaE) {
  const TwoPartProblem pb = base();
  const size_t o = static_cast<size_t>(pb.p1 + pb.p2);
  const double ll = loglik_only(pb, pb.par, 9);
  for (const std::vector<size_t> &flip :
       std::vector<std::vector<size_t>>{{o, o + 1}, {o + 2}, {o + 3}}) {
    std::vector<double> par = pb.par;
    for (size_t e : flip)
      par[e] = -par[e];
    EXPECT_TRUE(vtest::near_rel(ll, loglik_only(pb, par, 9), 1e-13)) << "flip from " << flip[0];
  }
}

// Large clusters, amounts far from their mean and occurrence predictors
// beyond the range of exp: the integrand is a narrow peak far from 0, which
// the adaptive rule follows, so more nodes change the value only slightly.
TEST(AdaptiveTwoPart, ExtremeClustersStayFiniteAndConverged) {
  struct Case {
    const char *name;
    int size;
    double eta_shift, amount_shift, se;
  };
  for (const Case &c :
       {Case{"cluster of 5000", 5000, 0.0, 0.0, 0.5}, Case{"amounts 1e6 away", 40, 0.0, 1e6, 0.5},
        Case{"tiny residual sd", 60, 0.0, 3.0, 1e-6},
        Case{"occurrence predictor 800", 30, 800.0, 0.0, 0.5},
        Case{"occurrence predictor -800", 30, -800.0, 0.0, 0.5}}) {
    SCOPED_TRACE(c.name);
    TwoPartProblem pb = vref::two::uneven_two_part(2, 2, {c.size, 3});
    for (size_t t = 0; t < pb.ycont.size(); ++t)
      if (pb.ybin[t])
        pb.ycont[t] += c.amount_shift;
    pb.par[0] += c.eta_shift;
    pb.par.back() = c.se;
    const Result r10 = evaluated(pb, pb.par, 10), r20 = evaluated(pb, pb.par, 20);
    ASSERT_TRUE(std::isfinite(r10.loglik));
    EXPECT_TRUE(vtest::near_rel(r20.loglik, r10.loglik, 1e-10));
    for (size_t j = 0; j < r10.grad.size(); ++j) {
      EXPECT_TRUE(std::isfinite(r10.grad[j])) << "parameter " << j;
      EXPECT_TRUE(vtest::near_rel(r20.grad[j], r10.grad[j], 1e-7, 1e-7)) << "parameter " << j;
    }
    for (double v : r10.cluster_re)
      EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(r10.info[1], 0.0) << "clusters where Newton needed the cap or the fallback";
  }
}

// ---- warm starts ------------------------------------------------------------------

TEST(AdaptiveTwoPart, WarmStartsChangeNothingBeyondTheTolerance) {
  const TwoPartProblem pb = base();
  const Result cold = evaluated(pb, pb.par, 10);
  // Modes from another parameter vector, the converged ones, and far-off ones.
  std::vector<double> near = pb.par;
  near[0] += 0.3;
  near.back() *= 1.2;
  const std::vector<std::vector<double>> starts = {evaluated(pb, near, 10).modes, cold.modes,
                                                   std::vector<double>(cold.modes.size(), 25.0)};
  for (const std::vector<double> &start : starts) {
    Result warm;
    ASSERT_TRUE(evaluate(pb, pb.par, 10, &warm, start));
    EXPECT_TRUE(vtest::near_rel(cold.loglik, warm.loglik, 1e-13));
    for (size_t j = 0; j < cold.grad.size(); ++j)
      EXPECT_TRUE(vtest::near_rel(cold.grad[j], warm.grad[j], 1e-11, 1e-13)) << "parameter " << j;
    for (size_t i = 0; i < cold.modes.size(); ++i)
      EXPECT_TRUE(vtest::near_rel(cold.modes[i], warm.modes[i], 1e-9, 1e-11)) << "cluster " << i;
  }
  // Starting at the converged modes needs fewer Newton steps.
  Result again;
  ASSERT_TRUE(evaluate(pb, pb.par, 10, &again, cold.modes));
  EXPECT_LT(again.info[0], cold.info[0]);
}

// ---- threads ------------------------------------------------------------------------

TEST(AdaptiveTwoPart, EveryOutputIsBitIdenticalAtAnyThreadCount) {
  // Uneven clusters, empty ones included, with enough work for many workers.
  std::mt19937 gen(17);
  std::uniform_int_distribution<int> size(0, 60);
  std::vector<int> csize;
  for (int i = 0; i < 2500; ++i)
    csize.push_back(i % 89 == 0 ? 0 : size(gen));
  const TwoPartProblem pb = vref::two::uneven_two_part(3, 2, csize);
  std::vector<Result> runs;
  for (const char *threads : {"1", "2", "7"}) {
    setenv("VELMORAN_NUM_THREADS", threads, 1);
    runs.push_back(evaluated(pb, pb.par, 10));
  }
  unsetenv("VELMORAN_NUM_THREADS");
  for (size_t r = 1; r < runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    EXPECT_TRUE(vtest::bits_equal(&runs[0].loglik, &runs[r].loglik, 1));
    EXPECT_TRUE(vtest::bits_equal(runs[0].grad, runs[r].grad));
    EXPECT_TRUE(vtest::bits_equal(runs[0].cluster_loglik, runs[r].cluster_loglik));
    EXPECT_TRUE(vtest::bits_equal(runs[0].cluster_score, runs[r].cluster_score));
    EXPECT_TRUE(vtest::bits_equal(runs[0].cluster_re, runs[r].cluster_re));
    EXPECT_TRUE(vtest::bits_equal(runs[0].modes, runs[r].modes));
    EXPECT_TRUE(vtest::bits_equal(runs[0].info, runs[r].info, 2));
  }
}

// ---- argument checks ------------------------------------------------------------

TEST(AdaptiveTwoPart, BadSizesRaiseAnErrorAndWriteNothing) {
  struct Case {
    const char *name;
    int p1, p2, N, K, M;
    std::vector<int> csize;
    const char *message;
  };
  const TwoPartProblem pb = base();
  const int N = pb.N(), K = pb.K();
  const std::vector<int> &cs = pb.csize;
  std::vector<int> bad = cs;
  bad[3] = -1;
  const std::vector<Case> cases = {
      {"negative p1", -1, 2, N, K, 5, cs, "p1 is -1"},
      {"negative p2", 2, -3, N, K, 5, cs, "p2 is -3"},
      {"negative N", 2, 2, -1, K, 5, cs, "N is -1"},
      {"negative K", 2, 2, N, -2, 5, cs, "K is -2"},
      {"no nodes", 2, 2, N, K, 0, cs, "M is 0"},
      {"sizes not adding up", 2, 2, N + 1, K, 5, cs, "add up to"},
      {"negative cluster size", 2, 2, N, K, 5, bad, "csize[3] is -1"},
  };
  const Rule &r = rule(5);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> ll = {kNaN}, grad(16, kNaN), cl(8, kNaN), cs2(64, kNaN), re(64, kNaN),
                        modes(8, 0.25), info(2, kNaN);
    const std::vector<double> grad0 = grad, cl0 = cl, cs0 = cs2, re0 = re, modes0 = modes,
                              info0 = info, ll0 = ll;
    std::string message;
    const bool completed = vtest::run_catching_r_error(
        [&] {
          via_eval::two_part(pb.par.data(), pb.X1.data(), &c.p1, pb.X2.data(), &c.p2,
                             pb.ybin.data(), pb.ycont.data(), &c.N, c.csize.data(), &c.K,
                             r.nodes.data(), r.weights.data(), &c.M, nullptr, modes.data(),
                             ll.data(), grad.data(), cl.data(), cs2.data(), re.data(), info.data());
        },
        &message);
    EXPECT_FALSE(completed);
    EXPECT_NE(message.find("velmoran: "), std::string::npos) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_TRUE(vtest::bits_equal(ll, ll0));
    EXPECT_TRUE(vtest::bits_equal(grad, grad0));
    EXPECT_TRUE(vtest::bits_equal(cl, cl0));
    EXPECT_TRUE(vtest::bits_equal(cs2, cs0));
    EXPECT_TRUE(vtest::bits_equal(re, re0));
    EXPECT_TRUE(vtest::bits_equal(modes, modes0));
    EXPECT_TRUE(vtest::bits_equal(info, info0));
  }
}

} // namespace
