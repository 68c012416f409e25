// The log-density terms of the families with a dispersion parameter or a
// new link (src/families/): one test sheet per family (its cases and
// R's own density as the reference) and one driver for all of them.
//  - d against R's log density: differences between two parameter values
//    at the same response, so that the constants the family leaves out
//    (free of the parameters) cancel;
//  - r, w, w3 and the extra parameter's x, rx, wx against central
//    differences (Richardson-extrapolated) of d, r and w, over cases that
//    include the limits: eta = -30 and 30, responses near 0 and 1, shapes
//    and precisions from 1e-3 to 1e8, counts beyond the summed range.
#include <gtest/gtest.h>

#include "../../src/families/beta.h"
#include "../../src/families/cloglog.h"
#include "../../src/families/gamma.h"
#include "../../src/families/gaussian.h"
#include "../../src/families/nbinom1.h"
#include "r_session.h"
#include "term_derivatives.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

extern "C" {
double Rf_dnorm4(double x, double mu, double sigma, int give_log);
double Rf_dgamma(double x, double shape, double scale, int give_log);
double Rf_dbeta(double x, double a, double b, int give_log);
double Rf_dbinom(double x, double n, double p, int give_log);
double Rf_dnbinom_mu(double x, double size, double mu, int give_log);
}

namespace {

using velmoran::agq::Slopes;
using velmoran::agq::Term;

// One observation: response y (trials n where the family has them), linear
// predictor eta and the extra parameter on the library's scale.  Where R's
// own density loses digits (the NB1 size mu / alpha near 1e9 and beyond, a
// beta shape near 1e6 with 1 - y = 1e-4), `precise` holds the difference
// d(eta, extra) - d(eta + 1/4, extra - 0.3) from the lgamma form at 60
// digits instead.
struct Case {
  double y;
  int n;
  double eta, extra;
  double precise = std::numeric_limits<double>::quiet_NaN();
};

// r, w, w3, x, rx, wx of one case, from the derivatives of the lgamma form
// of the density at 60 digits.
struct Limit {
  Case c;
  double want[6];
};

std::string describe(const Case &c) {
  return "y = " + std::to_string(c.y) + ", n = " + std::to_string(c.n) +
         ", eta = " + std::to_string(c.eta) + ", extra = " + std::to_string(c.extra);
}

struct GaussianSpec {
  static constexpr const char *kName = "gaussian";
  static constexpr bool kExtra = true;
  static std::vector<Case> cases() {
    return {{1.3, 1, 0.2, 0.0},
            {-50.0, 1, 30.0, std::log(1e-3)},
            {0.5, 1, -30.0, std::log(100.0)},
            {2.0, 1, 2.0000001, std::log(1e-6)},
            {1e6, 1, -1e6, std::log(1e5)}};
  }
  static Term term(const Case &c, double eta, double extra) {
    const double y = c.y;
    return velmoran::agq::GaussianTerms(&y, extra).term<true>(0, eta, 0.0);
  }
  static Slopes slopes(const Case &c) {
    const double y = c.y;
    return velmoran::agq::GaussianTerms(&y, c.extra).slopes(0, c.eta, 0.0);
  }
  static double reference(const Case &c, double eta, double extra) {
    return Rf_dnorm4(c.y, eta, std::exp(extra), 1);
  }
};

struct GaussianLogSpec {
  static constexpr const char *kName = "gaussian_log";
  static constexpr bool kExtra = true;
  static std::vector<Case> cases() {
    return {{2.0, 1, 0.5, std::log(0.3)},
            {0.1, 1, -30.0, 0.0},
            {5.0, 1, 3.0, std::log(10.0)},
            {1e6, 1, 13.8, std::log(100.0)},
            {-3.0, 1, 1.0, std::log(2.0)}};
  }
  static Term term(const Case &c, double eta, double extra) {
    const double y = c.y;
    return velmoran::agq::GaussianLogTerms(&y, extra).term<true>(0, eta, std::exp(eta));
  }
  static Slopes slopes(const Case &c) {
    const double y = c.y;
    return velmoran::agq::GaussianLogTerms(&y, c.extra).slopes(0, c.eta, std::exp(c.eta));
  }
  static double reference(const Case &c, double eta, double extra) {
    return Rf_dnorm4(c.y, std::exp(eta), std::exp(extra), 1);
  }
};

struct GammaSpec {
  static constexpr const char *kName = "gamma";
  static constexpr bool kExtra = true;
  static std::vector<Case> cases() {
    return {{1.5, 1, 0.3, std::log(2.0)},          {1e-10, 1, -30.0, std::log(0.01)},
            {2.0, 1, 30.0, std::log(5.0)},         {1.0, 1, 1e-7, std::log(1e8)},
            {3.0, 1, 1.1, std::log(1e-3)},         {1e5, 1, 11.5, std::log(1e6)},
            {0.7, 1, -0.2, std::log(9.99)},        {0.7, 1, -0.2, std::log(10.01)},
            {4.0, 1, std::log(4.0), std::log(3e4)}};
  }
  static std::vector<Limit> limits() {
    return {{{1.0, 1, 1e-07, 18.420680743952367},
             {-9.999999500000033, 99999990.00000067, -99999990.00000067, 0.49999950083335,
              -9.999999500000033, 99999990.00000067}},
            {{1e-10, 1, -30.0, -4.605170185988091},
             {10.676474581524467, 10.686474581524468, -10.686474581524468, -9.647175938105066,
              10.676474581524467, 10.686474581524468}}};
  }
  static Term term(const Case &c, double eta, double extra) {
    const double y = c.y;
    return velmoran::agq::GammaTerms(&y, 1, extra).term<true>(0, eta, 0.0);
  }
  static Slopes slopes(const Case &c) {
    const double y = c.y;
    return velmoran::agq::GammaTerms(&y, 1, c.extra).slopes(0, c.eta, 0.0);
  }
  static double reference(const Case &c, double eta, double extra) {
    const double shape = std::exp(extra);
    return Rf_dgamma(c.y, shape, std::exp(eta) / shape, 1);
  }
};

struct BetaSpec {
  static constexpr const char *kName = "beta";
  static constexpr bool kExtra = true;
  static std::vector<Case> cases() {
    return {
        {0.3, 1, 0.2, std::log(5.0)},          {1e-12, 1, -30.0, std::log(2.0)},
        {1.0 - 1e-12, 1, 30.0, std::log(2.0)}, {0.5, 1, -30.0, std::log(10.0)},
        {0.2, 1, -1.3, std::log(1e8)},         {0.9999, 1, 9.0, std::log(1e6), -2.212842961249671},
        {0.01, 1, 0.5, std::log(0.05)},        {1e-6, 1, -14.0, std::log(1e7)},
        {0.7, 1, 2.0, std::log(3e3)},          {0.999, 1, 7.0, std::log(40.0)},
        {0.25, 1, -1.0986, std::log(1e-3)}};
  }
  static std::vector<Limit> limits() {
    return {{{1e-12, 1, -30.0, 0.6931471805599453},
             {0.9999999999949224, 5.0776373272481055e-12, 5.0776373272463825e-12,
              0.9999999999932574, -4.742659104067612e-12, 4.742659104066857e-12}},
            {{0.2, 1, -1.3, 18.420680743952367},
             {-1452319.6808441477, 17660084.121300615, 19228005.462824658, -61632.57937904539,
              -1452319.9666791363, 17660083.953002248}},
            {{0.01, 1, 0.5, -2.995732273553991},
             {-0.29914050632967043, 0.45716568185680595, -0.13766760531623068, 0.8583159514076593,
              -0.05444209566623896, -0.012472956296341146}},
            {{0.999999999999, 1, 30.0, 0.6931471805599453},
             {-0.9999999999949224, 5.077641467428226e-12, -5.077641467426503e-12,
              0.9999999999932574, 4.7426632442477325e-12, 4.742663244246977e-12}}};
  }
  static Term term(const Case &c, double eta, double extra) {
    const double y = c.y;
    return velmoran::agq::BetaTerms(&y, 1, extra).term<true>(0, eta, 0.0);
  }
  static Slopes slopes(const Case &c) {
    const double y = c.y;
    return velmoran::agq::BetaTerms(&y, 1, c.extra).slopes(0, c.eta, 0.0);
  }
  static double reference(const Case &c, double eta, double extra) {
    const double phi = std::exp(extra);
    // mu and 1 - mu, each from the side where it does not round to 1.
    const double mu = 1.0 / (1.0 + std::exp(-eta)), q = 1.0 / (1.0 + std::exp(eta));
    return Rf_dbeta(c.y, mu * phi, q * phi, 1);
  }
};

struct CloglogSpec {
  static constexpr const char *kName = "cloglog";
  static constexpr bool kExtra = false;
  static std::vector<Case> cases() {
    return {{1.0, 1, 0.2, 0.0},  {0.0, 1, -30.0, 0.0},        {1.0, 1, -30.0, 0.0},
            {1.0, 1, 30.0, 0.0}, {0.0, 1, 3.0, 0.0},          {3.0, 10, -1.5, 0.0},
            {7.0, 7, 2.5, 0.0},  {2.0, 5, 0.0, 0.0},          {2.0, 5, std::log(1e-3), 0.0},
            {1.0, 1, -8.0, 0.0}, {4.0, 9, std::log(0.9), 0.0}};
  }
  static std::vector<Limit> limits() {
    return {{{1.0, 1, -30.0, 0.0},
             {0.9999999999999533, 4.6788114844199416e-14, 4.678811484419795e-14, 0.0, 0.0, 0.0}},
            {{3.0, 10, -1.5, 0.0},
             {1.1158300899240596, 1.8717540662775003, 1.8469841032629597, 0.0, 0.0, 0.0}},
            {{1.0, 1, 30.0, 0.0}, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}}};
  }
  static Term term(const Case &c, double eta, double) {
    const int y = static_cast<int>(c.y), n = c.n;
    const velmoran::agq::CloglogTerms<velmoran::TrialCounts> f{&y, {&n}};
    return f.term<true>(0, eta, std::exp(eta));
  }
  static Slopes slopes(const Case &c) {
    const int y = static_cast<int>(c.y), n = c.n;
    const velmoran::agq::CloglogTerms<velmoran::TrialCounts> f{&y, {&n}};
    return f.slopes(0, c.eta, std::exp(c.eta));
  }
  // R's success probability rounds to 1 where 1 - pi is far below an ulp
  // of 1, which leaves its failures' log term without digits: the
  // comparison stops at 1 - pi = 1e-3 (eta = 1.93).
  static bool referenced(const Case &c, double eta) { return c.y == c.n || eta < 1.9; }
  static double reference(const Case &c, double eta, double) {
    return Rf_dbinom(c.y, c.n, -std::expm1(-std::exp(eta)), 1);
  }
};

struct NBinom1Spec {
  static constexpr const char *kName = "nbinom1";
  static constexpr bool kExtra = true;
  static std::vector<Case> cases() {
    return {{0.0, 1, 0.3, std::log(0.5)},
            {5.0, 1, 1.2, std::log(2.0)},
            {40.0, 1, 3.5, std::log(0.1)},
            {40.0, 1, 0.5, std::log(3.0)},
            {3.0, 1, -30.0, std::log(0.2)},
            {7.0, 1, 2.0, std::log(1e-8), 0.3486797331102532},
            {1000.0, 1, 6.9, std::log(1e-3)},
            {100.0, 1, 4.6, std::log(5.0)},
            {20.0, 1, 2.5, std::log(1.2)},
            {12.0, 1, 1.8, std::log(0.61)},
            {1.0, 1, 30.0, std::log(1e-3), 3035489938025.7534},
            {33.0, 1, 0.1, std::log(20.0)},
            {2.0, 1, 1.0, std::log(1e-12)}};
  }
  static std::vector<Limit> limits() {
    return {{{7.0, 1, 2.0, -18.420680743952367},
             {-0.38905609040577926, 7.389056033564961, 7.389056090405779, -4.63430998493413e-09,
              8.524870855705461e-09, -6.536568881504882e-08}},
            {{2.0, 1, 1.0, -27.631021115928547},
             {-0.718281828458054, 2.718281828457318, 2.718281828458054, -2.729796445989828e-13,
              9.912614730565398e-13, -1.727020355398613e-12}},
            {{40.0, 1, 3.5, -2.3025850929940455},
             {6.254208849981816, 29.537028398984155, 33.297255326624295, 0.004471187570626304,
              -0.5679279270997647, -3.192299000540372}},
            {{3.0, 1, -30.0, -1.6094379124341003},
             {1.0000000000006166, -6.165169032839753e-13, -6.16516903283428e-13, 1.4999999999993054,
              -6.944970946909768e-13, 6.944970946904295e-13}},
            {{1000.0, 1, 6.9, -6.907755278982137},
             {7.718040201608088, 991.2761952428394, 992.2809477297627, -0.00047337346246332097,
              -0.007236930013963738, -0.9975155569093621}},
            {{40.0, 1, 0.5, 1.0986122886681098},
             {2.221157645138956, -0.9582661195042479, -0.5590282452838675, 7.366662037186011,
              -1.37044643717928, 0.9712085629588996}}};
  }
  static Term term(const Case &c, double eta, double extra) {
    const int y = static_cast<int>(c.y);
    return velmoran::agq::NBinom1Terms(&y, extra).term<true>(0, eta, std::exp(eta));
  }
  static Slopes slopes(const Case &c) {
    const int y = static_cast<int>(c.y);
    return velmoran::agq::NBinom1Terms(&y, c.extra).slopes(0, c.eta, std::exp(c.eta));
  }
  static double reference(const Case &c, double eta, double extra) {
    const double mu = std::exp(eta);
    return Rf_dnbinom_mu(c.y, mu / std::exp(extra), mu, 1);
  }
};

template <class Sheet, class = void> struct Referenced {
  static bool at(const Case &, double) { return true; }
};
template <class Sheet>
struct Referenced<Sheet, std::void_t<decltype(Sheet::referenced(Case{}, 0.0))>> {
  static bool at(const Case &c, double eta) { return Sheet::referenced(c, eta); }
};

template <class Sheet, class = void> struct Limits {
  static std::vector<Limit> table() { return {}; }
};
template <class Sheet> struct Limits<Sheet, std::void_t<decltype(Sheet::limits())>> {
  static std::vector<Limit> table() { return Sheet::limits(); }
};

using vtest::derivative;
using vtest::expect_derivative;

template <class Sheet> class FamilyTerms : public ::testing::Test {};

using Sheets =
    ::testing::Types<GaussianSpec, GaussianLogSpec, GammaSpec, BetaSpec, CloglogSpec, NBinom1Spec>;
struct SheetName {
  template <class Sheet> static std::string GetName(int) { return Sheet::kName; }
};
TYPED_TEST_SUITE(FamilyTerms, Sheets, SheetName);

// d moves with the parameters exactly as R's log density does.  The second
// point shifts eta by 1/4 and the extra parameter by -0.3, so that both
// stay in the regime of the case.
TYPED_TEST(FamilyTerms, DensityDifferencesMatchR) {
  using Sheet = TypeParam;
  ASSERT_TRUE(vtest::run_catching_r_error([] {
    for (const Case &c : Sheet::cases()) {
      SCOPED_TRACE(describe(c));
      const double eta2 = c.eta + 0.25, extra2 = Sheet::kExtra ? c.extra - 0.3 : c.extra;
      if (!Referenced<Sheet>::at(c, c.eta) || !Referenced<Sheet>::at(c, eta2))
        continue;
      const double d1 = Sheet::term(c, c.eta, c.extra).d, d2 = Sheet::term(c, eta2, extra2).d;
      EXPECT_TRUE(std::isfinite(d1) && std::isfinite(d2));
      if (!std::isnan(c.precise)) {
        EXPECT_TRUE(vtest::near_rel(c.precise, d1 - d2, 1e-13, 1e-13));
        continue;
      }
      const double ref1 = Sheet::reference(c, c.eta, c.extra),
                   ref2 = Sheet::reference(c, eta2, extra2);
      // Each value carries a few ulp of its own size (and R's of its).
      const double scale = std::fabs(ref1) + std::fabs(ref2) + 1.0;
      EXPECT_TRUE(vtest::near_rel(ref1 - ref2, d1 - d2, 1e-12, 4e-14 * scale));
    }
  }));
}

// r, w and w3 are the eta-derivatives of d, r and w; x, rx and wx the
// derivatives of d, r and w in the extra parameter.
TYPED_TEST(FamilyTerms, DerivativesMatchCentralDifferences) {
  using Sheet = TypeParam;
  ASSERT_TRUE(vtest::run_catching_r_error([] {
    for (const Case &c : Sheet::cases()) {
      SCOPED_TRACE(describe(c));
      const Term tm = Sheet::term(c, c.eta, c.extra);
      const Slopes sl = Sheet::slopes(c);
      ASSERT_TRUE(std::isfinite(tm.d) && std::isfinite(tm.r) && std::isfinite(tm.w));
      EXPECT_EQ(tm.w, sl.w);
      auto in_eta = [&](double Term::*field) {
        return [&c, field](double e) { return Sheet::term(c, e, c.extra).*field; };
      };
      auto in_extra = [&](double Term::*field) {
        return [&c, field](double x) { return Sheet::term(c, c.eta, x).*field; };
      };
      const double h = 1e-3;
      expect_derivative("r", derivative(in_eta(&Term::d), c.eta, h), tm.r, tm.d);
      expect_derivative("w", -derivative(in_eta(&Term::r), c.eta, h), tm.w, tm.r);
      auto w_at = [&c](double e) {
        Case moved = c;
        moved.eta = e;
        return Sheet::slopes(moved).w;
      };
      expect_derivative("w3", derivative(w_at, c.eta, h), sl.w3, tm.w);
      if constexpr (Sheet::kExtra) {
        expect_derivative("x", derivative(in_extra(&Term::d), c.extra, h), tm.x, tm.d);
        expect_derivative("rx", derivative(in_extra(&Term::r), c.extra, h), sl.rx, tm.r);
        expect_derivative("wx", derivative(in_extra(&Term::w), c.extra, h), sl.wx, tm.w);
      }
    }
  }));
}

// Where the plain forms cancel (a shape of 1e8, a beta shape a = 1e-12,
// the NB1 size near 1e9 and 1e13, mu = 1e-13 in the cloglog), the terms
// keep their digits: every derivative within 1e-11 of its 60-digit value.
TYPED_TEST(FamilyTerms, DerivativesKeepTheirDigitsAtTheLimits) {
  using Sheet = TypeParam;
  ASSERT_TRUE(vtest::run_catching_r_error([] {
    for (const Limit &l : Limits<Sheet>::table()) {
      const Case &c = l.c;
      SCOPED_TRACE(describe(c));
      const Term tm = Sheet::term(c, c.eta, c.extra);
      const Slopes sl = Sheet::slopes(c);
      const double got[6] = {tm.r, tm.w, sl.w3, tm.x, sl.rx, sl.wx};
      const char *what[6] = {"r", "w", "w3", "x", "rx", "wx"};
      for (int k = 0; k < (Sheet::kExtra ? 6 : 3); ++k) {
        SCOPED_TRACE(what[k]);
        EXPECT_TRUE(vtest::near_rel(l.want[k], got[k], 1e-11));
      }
    }
  }));
}

} // namespace
