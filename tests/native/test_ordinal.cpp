// The cumulative-link terms of ordered categories (src/families/ordinal.h),
// both links, every category of four, linear predictors from deep in the
// bottom categories' tail to deep in the top's:
//  - d against R's distribution functions on the log scale (the interval
//    taken in the tail both ends share);
//  - r, w and w3 against central differences in eta, and the side scores
//    dd/dtheta, dr/dtheta and dw/dtheta against central differences in the
//    upper and the lower threshold;
//  - the side rows: d theta_k / d a for the unconstrained parameters.
#include <gtest/gtest.h>

#include "../../src/families/ordinal.h"
#include "r_session.h"
#include "term_derivatives.h"

#include <cmath>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
double Rf_plogis(double x, double location, double scale, int lower_tail, int log_p);
}

namespace {

using velmoran::agq::LogisticLink;
using velmoran::agq::NormalLink;
using velmoran::agq::OrdinalTerms;
using velmoran::agq::SideSlopes;
using velmoran::agq::Slopes;
using velmoran::agq::Term;
using vtest::derivative;
using vtest::expect_derivative;

constexpr int kJ = 4;

// Thresholds -1, 0.1, 1.2; `moved` shifts one of them (0-based) by h.
struct Thresholds {
  double theta[kJ - 1] = {-1.0, 0.1, 1.2};
  double step[kJ - 1] = {0.0, 1.1, 1.1};
  Thresholds moved(int k, double h) const {
    Thresholds t = *this;
    t.theta[k] += h;
    return t;
  }
};

template <class Link> struct Evaluated {
  Term tm;
  Slopes sl;
  SideSlopes ss;
  double ds[2];
};

template <class Link> Evaluated<Link> at(int y, double eta, const Thresholds &th) {
  const OrdinalTerms<Link> f(&y, kJ, th.theta, th.step);
  Evaluated<Link> e;
  e.tm = f.template term<true>(0, eta, 0.0, e.ds);
  e.sl = f.slopes(0, eta, 0.0, e.ss);
  return e;
}

double cdf(bool logistic, double x, bool lower, bool log_p) {
  return logistic ? Rf_plogis(x, 0.0, 1.0, lower ? 1 : 0, log_p ? 1 : 0)
                  : Rf_pnorm5(x, 0.0, 1.0, lower ? 1 : 0, log_p ? 1 : 0);
}

// log(F(u) - F(l)) from the tail both ends share; an absent end is given
// as an infinite one here, which R's functions take.
double reference(bool logistic, double l, double u) {
  const bool right = l + u > 0.0;
  const double a = right ? cdf(logistic, l, false, true) : cdf(logistic, u, true, true);
  const double b = right ? cdf(logistic, u, false, true) : cdf(logistic, l, true, true);
  if (std::isinf(b))
    return a;
  return a + std::log(-std::expm1(b - a));
}

const std::vector<double> kEtas = {-35.0, -8.0, -0.3, 0.0, 0.5, 6.0, 35.0};

template <class Link> class OrdinalTermsTest : public ::testing::Test {};
using Links = ::testing::Types<LogisticLink, NormalLink>;
struct LinkName {
  template <class Link> static std::string GetName(int) {
    return std::is_same<Link, LogisticLink>::value ? "logit" : "probit";
  }
};
TYPED_TEST_SUITE(OrdinalTermsTest, Links, LinkName);

TYPED_TEST(OrdinalTermsTest, LogChanceMatchesRInEveryTail) {
  constexpr bool logistic = std::is_same<TypeParam, LogisticLink>::value;
  ASSERT_TRUE(vtest::run_catching_r_error([] {
    const Thresholds th;
    const double inf = std::numeric_limits<double>::infinity();
    for (int y = 1; y <= kJ; ++y)
      for (double eta : kEtas) {
        SCOPED_TRACE("y = " + std::to_string(y) + ", eta = " + std::to_string(eta));
        const double u = y < kJ ? th.theta[y - 1] - eta : inf;
        const double l = y > 1 ? th.theta[y - 2] - eta : -inf;
        const double want = reference(logistic, l, u);
        // The term's log chance, part of it maybe deferred as a factor.
        const Term tm = at<TypeParam>(y, eta, th).tm;
        const double got = tm.d - std::log(tm.g);
        EXPECT_TRUE(vtest::near_rel(want, got, 1e-13, 1e-14));
      }
  }));
}

TYPED_TEST(OrdinalTermsTest, DerivativesMatchCentralDifferences) {
  ASSERT_TRUE(vtest::run_catching_r_error([] {
    const Thresholds th;
    const double h = 1e-3;
    constexpr bool normal = std::is_same<TypeParam, NormalLink>::value;
    for (int y = 1; y <= kJ; ++y)
      for (double eta : kEtas) {
        SCOPED_TRACE("y = " + std::to_string(y) + ", eta = " + std::to_string(eta));
        // dw/deta and dw/dtheta at one normal end 34 sd out are lambda
        // (1 - c (c + lambda)), c = lambda - u the Mills ratio's remainder:
        // the third derivative of log Phi cancels there, as in the binary
        // probit family's w3, and keeps about two digits.
        const double far = normal && std::fabs(eta) > 10.0 ? 1e-2 : 1e-7;
        const Evaluated<TypeParam> e = at<TypeParam>(y, eta, th);
        ASSERT_TRUE(std::isfinite(e.tm.d) && std::isfinite(e.tm.r) && std::isfinite(e.tm.w));
        EXPECT_TRUE(e.tm.g >= 1.0 && e.tm.g <= velmoran::agq::kMaxDeferred);
        EXPECT_EQ(e.tm.w, e.sl.w);
        auto in_eta = [&](auto field) {
          return [&, field](double v) { return field(at<TypeParam>(y, v, th)); };
        };
        auto d = [](const Evaluated<TypeParam> &v) { return v.tm.d - std::log(v.tm.g); };
        auto r = [](const Evaluated<TypeParam> &v) { return v.tm.r; };
        auto w = [](const Evaluated<TypeParam> &v) { return v.sl.w; };
        expect_derivative("r", derivative(in_eta(d), eta, h), e.tm.r, e.tm.d, 1e-7);
        expect_derivative("w", -derivative(in_eta(r), eta, h), e.tm.w, e.tm.r, 1e-7);
        expect_derivative("w3", derivative(in_eta(w), eta, h), e.sl.w3, e.tm.w, far);
        // Side m = 0 is the upper threshold theta_y, m = 1 the lower.
        for (int m = 0; m < 2; ++m) {
          const int k = m == 0 ? y - 1 : y - 2;
          if (k < 0 || k > kJ - 2) {
            EXPECT_EQ(e.ds[m], 0.0);
            continue;
          }
          auto in_theta = [&, k](auto field) {
            return [&, k, field](double v) {
              return field(at<TypeParam>(y, eta, th.moved(k, v - th.theta[k])));
            };
          };
          SCOPED_TRACE(m == 0 ? "upper" : "lower");
          expect_derivative("dd/dtheta", derivative(in_theta(d), th.theta[k], h), e.ds[m], e.tm.d,
                            1e-7);
          expect_derivative("dr/dtheta", derivative(in_theta(r), th.theta[k], h), e.ss.rs[m],
                            e.tm.r, 1e-7);
          expect_derivative("dw/dtheta", derivative(in_theta(w), th.theta[k], h), e.ss.ws[m],
                            e.tm.w, far);
        }
      }
  }));
}

// theta_k = a_1 + sum_{i = 2..k} e^(a_i): the rows list 1 for a_1 and the
// increments for a_2 .. a_k, and nothing for an absent end.
TEST(OrdinalSideRows, AreTheThresholdsDerivativesInTheParameters) {
  const Thresholds th;
  for (int y = 1; y <= kJ; ++y) {
    const OrdinalTerms<LogisticLink> f(&y, kJ, th.theta, th.step);
    for (int m = 0; m < 2; ++m) {
      std::vector<double> row(kJ - 1, 0.0);
      f.side_row(0, m, [&](velmoran::Index j, double c) { row[j] += c; });
      const int k = m == 0 ? y : y - 1; // 1-based threshold
      for (int j = 0; j < kJ - 1; ++j) {
        const double want = (k < 1 || k > kJ - 1 || j >= k) ? 0.0 : (j == 0 ? 1.0 : th.step[j]);
        EXPECT_EQ(row[static_cast<std::size_t>(j)], want) << "y " << y << " m " << m << " j " << j;
      }
    }
  }
}

} // namespace

namespace {

// F(-x) = 1 - F(x) holds for the logistic to the last bit in the form the
// link takes (e = e^-|x| is the same at x and -x; F and 1 - F swap), so the
// bottom category below an upper end at x and the top one above a lower end
// at -x have the same chance and ratio, bit for bit, with the shape h of
// opposite sign; through the deferred range and the logarithmic tails.
TEST(OrdinalLogisticEnds, BottomAndTopCategoriesMirrorBitForBit) {
  using velmoran::agq::Interval;
  for (double x :
       {-745.0, -700.0, -231.0, -35.0, -2.5, -0.0, 0.0, 1e-300, 0.7, 36.0, 229.0, 709.0}) {
    SCOPED_TRACE("x = " + std::to_string(x));
    const Interval up = LogisticLink::interval(true, false, x, 0.0);
    const Interval lo = LogisticLink::interval(false, true, 0.0, -x);
    EXPECT_TRUE(vtest::same_bits(up.log_p, lo.log_p));
    EXPECT_TRUE(vtest::same_bits(up.inv_p, lo.inv_p));
    EXPECT_TRUE(vtest::same_bits(up.gu, lo.gl));
    EXPECT_EQ(up.hu, -lo.hl); // 0 and -0 at x = 0
    EXPECT_TRUE(vtest::same_bits(up.dhu, lo.dhl));
    EXPECT_EQ(up.gl, 0.0);
    EXPECT_EQ(lo.gu, 0.0);
  }
}

} // namespace
