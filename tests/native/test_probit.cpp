// Probit link: the success probability Phi(eta) clipped into [eps, 1 - eps]
// by the exported bound, which the host may change between calls; NaN kept
// through the clip; the score factor with the density at the unclipped
// predictor.  The checks shared with the logistic link live beside it.
#include "reference_binary.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using vref::BinaryData;
using vref::Form;
using vref::Link;
using vref::Points;
using vref::Rule;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kLoadEps = 2.22e-15;

// Restores the exported bound when a test ends, however it ends.
struct EpsGuard {
  double saved = eps;
  ~EpsGuard() { eps = saved; }
};

std::vector<double> run(Form form, const BinaryData &d, const Points &pts) {
  return vref::run(Link::Probit, Rule::GH, form, d, pts);
}

// One node at 0 with weight 2: each cluster's integral is exp of its node
// log-likelihood at b = 0.  One observation per cluster, p = 1 with the
// predictor itself as covariate and beta = 1, so that row i of the gradient
// matrix gives that observation's term (log of column 1) and eta * r
// (column 0 over column 1).
struct Row {
  double eta;
  int y, n;
};

BinaryData single_rows(const std::vector<Row> &rows) {
  BinaryData d;
  d.p = 1;
  d.N = d.K = static_cast<int>(rows.size());
  d.par = {1.0, 0.7};
  for (const Row &r : rows) {
    d.X.push_back(r.eta);
    d.y.push_back(r.y);
    d.trials.push_back(r.n);
    d.csize.push_back(1);
  }
  return d;
}

Points node_at_zero() {
  Points pts;
  pts.M = 1;
  pts.nodes = {0.0};
  pts.weights = {2.0};
  return pts;
}

TEST(ProbitClip, BoundsTermsAndKeepsTheDensityAtTheUnclippedPredictor) {
  EpsGuard guard;
  // Phi(-8) = 6.2e-16 and Phi(-5) = 2.9e-7: below the load bound and below
  // 1e-6 respectively, so the host's new bound clips a row the old one did
  // not.  At -40 the density underflows and the score factor is 0.
  const std::vector<Row> rows = {{-40, 1, 1}, {-8, 1, 1}, {-8, 0, 3}, {-7.5, 1, 2}, {-5, 1, 1},
                                 {0.3, 2, 5}, {5, 0, 1},  {8, 0, 1},  {8, 2, 2},    {40, 1, 3}};
  const BinaryData d = single_rows(rows);
  const Points pts = node_at_zero();
  const long double sqrt_2pi = std::sqrt(2 * 3.141592653589793238462643383279502884L);
  for (double bound : {kLoadEps, 1e-6, 0.01}) {
    eps = bound;
    SCOPED_TRACE("eps = " + std::to_string(bound));
    const std::vector<double> grad = run(Form::Grad, d, pts);
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row &r = rows[i];
      const double P = Rf_pnorm5(r.eta, 0.0, 1.0, 1, 0);
      const double pi = P < bound ? bound : (P > 1.0 - bound ? 1.0 - bound : P);
      const long double lpi = pi, l1mpi = 1.0 - pi;
      const long double term = r.y * std::log(lpi) + (r.n - r.y) * std::log(l1mpi);
      const long double phi = std::exp(-0.5L * r.eta * r.eta) / sqrt_2pi;
      const long double score = r.eta * (phi * (r.y - r.n * lpi) / (l1mpi * lpi));
      const double L = grad[i + d.K];
      // log of an integral near 1 is good to about one ulp of 1.
      EXPECT_TRUE(vtest::near_rel(static_cast<double>(term), std::log(L), 1e-13, 3e-16))
          << "eta " << r.eta << ", y " << r.y << ", n " << r.n;
      EXPECT_TRUE(vtest::near_rel(static_cast<double>(score), grad[i] / L, 1e-12, 1e-300))
          << "eta " << r.eta << ", y " << r.y << ", n " << r.n;
    }
    // The density is not the clipped one: just past the bound the factor is
    // phi(-8) / eps, about 2.2758 at the load bound, not 0.
    if (bound == kLoadEps) {
      EXPECT_NEAR(grad[1] / grad[1 + d.K], -8 * 2.2758, 1e-3);
    }
    EXPECT_EQ(grad[0], 0.0);
  }
}

TEST(ProbitClip, EveryRoutineReadsTheBoundTheHostStored) {
  EpsGuard guard;
  // Predictors out to +-9 (beyond +-7.84, where the load bound starts to
  // act) so that both ends are clipped.
  BinaryData d = vref::make_binary({4, 3, 5}, 2, 3, 44, 1.5);
  for (int t = 0; t < d.N; ++t)
    vref::x_at(d, t, 1) = -9.0 + 18.0 * t / (d.N - 1);
  d.par[1] = 1.0;
  const Points pts = vref::make_points(d.K, 9);
  for (double bound : {kLoadEps, 1e-9, 0.05}) {
    eps = bound;
    SCOPED_TRACE("eps = " + std::to_string(bound));
    for (Form f : {Form::Lik, Form::Grad, Form::Tot}) {
      const std::vector<double> fill(vref::out_length(f, d), f == Form::Tot ? 0.5 : kNaN);
      EXPECT_TRUE(vtest::bits_equal(vref::run_library(Link::Probit, Rule::GH, f, d, pts, fill),
                                    vref::run_reference(Link::Probit, Rule::GH, f, d, pts, fill)));
    }
  }
}

TEST(ProbitClip, KeepsNanAsNan) {
  // A clip written as max(eps, P) would turn the NaN of Phi(NaN) into eps
  // and give a finite row.
  BinaryData d = vref::make_binary({3, 2, 4}, 2, 3, 45);
  vref::x_at(d, 4, 1) = kNaN; // cluster 1 holds rows 3 and 4
  const Points pts = vref::make_points(d.K, 7);
  const std::vector<double> grad = run(Form::Grad, d, pts);
  const std::vector<double> plain =
      vref::run_reference(Link::Probit, Rule::GH, Form::Grad, d, pts, grad);
  for (int j = 0; j <= d.p; ++j) {
    EXPECT_TRUE(std::isnan(grad[static_cast<size_t>(1 + d.K * j)])) << "column " << j;
    for (int i : {0, 2})
      EXPECT_TRUE(vtest::same_bits(plain[static_cast<size_t>(i + d.K * j)],
                                   grad[static_cast<size_t>(i + d.K * j)]));
  }
  EXPECT_TRUE(std::isnan(run(Form::Lik, d, pts)[0]));
}

TEST(ProbitClip, WithoutABoundTailsComeFromTheLogScale) {
  // A host that sets eps = 0 removes the clip: Phi(-40) underflows to 0 and
  // Phi(40) rounds to 1, and the plain terms are log(0).  The true
  // log-likelihood is log Phi(-40) + log(1 - Phi(40)), and the score in
  // beta = 1 (covariate eta) is eta * phi / Phi for a success and
  // -eta * phi / (1 - Phi) for a failure.
  EpsGuard guard;
  eps = 0.0;
  const BinaryData d = single_rows({{-40, 1, 1}, {40, 0, 1}});
  const Points pts = node_at_zero();
  EXPECT_EQ(vref::run_reference(Link::Probit, Rule::GH, Form::Lik, d, pts, {0.0})[0],
            -std::numeric_limits<double>::infinity());

  const double log_tail = Rf_pnorm5(-40, 0.0, 1.0, 1, 1);
  const double hazard = std::exp(Rf_dnorm4(-40, 0.0, 1.0, 1) - log_tail);
  EXPECT_TRUE(vtest::near_rel(2 * log_tail, run(Form::Lik, d, pts)[0], 1e-13));
  const std::vector<double> tot = run(Form::Tot, d, pts);
  EXPECT_TRUE(vtest::near_rel(-2 * 40 * hazard, tot[0], 1e-12));
  EXPECT_TRUE(
      vtest::near_rel(vref::lik_slope(Link::Probit, Rule::GH, d, pts, 0, 1e-6), tot[0], 1e-6));
}

} // namespace
