// The zero-inflated and zero-truncated count terms
// (src/families/zero_inflated.h, zero_truncated.h) over tables of cases,
// Poisson and negative binomial counts alike.  Zero-inflated:
//  - d at a zero against the mixture log(pi + (1 - pi) f(0)) in long double,
//    formed from its complement (log1p of -(1 - pi)(1 - f(0))) where that is
//    small, so it holds its digits where f(0) -> 1; at a positive count against
//    log(1 - pi) + the count's own term;
//  - every derivative (r, w, w3 in eta; x, rx, wx in the size; ds, rs, ws
//    in the zero part's predictor s) against central differences, and with
//    a random intercept in the zero part the side curvature (es, ss) and its
//    slopes (ess, sss in eta and s; sx, esx, ssx in the size).
// The cases reach pi = 1 - 4e-18 and 4e-18, means of 1e-13 and 1e13, and a
// size of 1e-3 and 1e6.  Zero-truncated: the same two checks at means from
// 1e-304 (where the truncation's ratios take their limits) to 1e13.
#include <gtest/gtest.h>

#include "../../src/families/negbin.h"
#include "../../src/families/poisson.h"
#include "../../src/families/zero_inflated.h"
#include "../../src/families/zero_truncated.h"
#include "r_session.h"
#include "term_derivatives.h"

#include <cmath>
#include <functional>
#include <string>

namespace {

using velmoran::Design;
using velmoran::agq::LogitZeroPart;
using velmoran::agq::MovingSlopes;
using velmoran::agq::NegBinTerms;
using velmoran::agq::PoissonTerms;
using velmoran::agq::SideCurvature;
using velmoran::agq::SideSlopes;
using velmoran::agq::Slopes;
using velmoran::agq::Term;
using velmoran::agq::ZeroInflated;
using velmoran::agq::ZeroInflatedJoint;
using velmoran::agq::ZeroTruncated;
using vtest::derivative;
using vtest::expect_derivative;

struct Case {
  int y;
  double eta, s, log_theta; // log_theta unread by the Poisson counts
};

std::string describe(const Case &c) {
  return "y = " + std::to_string(c.y) + ", eta = " + std::to_string(c.eta) +
         ", s = " + std::to_string(c.s) + ", log theta = " + std::to_string(c.log_theta);
}

const Case kCases[] = {{0, 0.3, -0.5, 0.0},
                       {0, 0.3, 2.0, 1.0},
                       {3, 0.8, -1.0, 0.5},
                       {0, -30.0, -40.0, 0.0},
                       {0, -30.0, 40.0, 2.0},
                       {0, 30.0, -40.0, -1.0},
                       {0, 30.0, 40.0, 0.0},
                       {0, 3.5, -3.0, 0.0},
                       {12, 2.0, 1.5, std::log(1e-3)},
                       {0, 1.0, 0.5, std::log(1e-3)},
                       {0, 1.0, 0.5, std::log(1e6)},
                       {40, 30.0, -2.0, 0.0},
                       {0, -2.0, -20.0, std::log(5.0)}};

struct Terms {
  Term term;
  double ds;
  Slopes slopes;
  SideSlopes side;
  SideCurvature curvature; // of the joint form at u = 0
  MovingSlopes moving;
};

// The family's terms at one case, through its public contract.
template <bool NegBin> Terms at(const Case &c, double eta, double s, double log_theta) {
  const int y = c.y;
  const Design Z2{nullptr, 0, 1};
  const double mu = std::exp(eta);
  Terms out{};
  auto fill = [&](const auto &count) {
    const ZeroInflated<std::decay_t<decltype(count)>> f(count, &y, LogitZeroPart(&s, Z2));
    out.term = f.template term<true>(0, eta, mu, &out.ds);
    out.slopes = f.slopes(0, eta, mu, out.side);
    const ZeroInflatedJoint<std::decay_t<decltype(count)>> joint(count, &y, LogitZeroPart(&s, Z2));
    double ds = 0.0;
    SideSlopes side{};
    joint.template term<true>(0, eta, mu, 0.0, &ds, out.curvature);
    joint.slopes(0, eta, mu, 0.0, side, out.moving);
  };
  if constexpr (NegBin)
    fill(NegBinTerms(&y, 1, log_theta));
  else
    fill(PoissonTerms{&y});
  return out;
}

// The count's log density without the constant the family leaves out
// (lgamma(y + 1); the negative binomial's lgamma(y + theta) - lgamma(theta)
// - y log theta, its excess, is taken out of the family's d), and
// the mixture at a zero from the complement, in long double.
template <bool NegBin> long double reference(const Case &c, double eta, double s) {
  const long double mu = std::exp(static_cast<long double>(eta));
  const long double e = std::exp(static_cast<long double>(s));
  const long double not_pi = 1.0L / (1.0L + e), pi = 1.0L / (1.0L + 1.0L / e);
  const long double theta = std::exp(static_cast<long double>(c.log_theta));
  if (c.y == 0) {
    const long double c0 = NegBin ? -theta * std::log1p(mu / theta) : -mu;
    const long double a = not_pi * -std::expm1(c0);
    return a < 0.5L ? std::log1p(-a) : std::log(pi + not_pi * std::exp(c0));
  }
  return std::log(not_pi) + static_cast<long double>(c.y) * static_cast<long double>(eta) -
         (NegBin ? (c.y + theta) * std::log1p(mu / theta) : mu);
}

template <class Counts> class ZeroInflatedTerms : public ::testing::Test {};
struct PoissonCounts {
  static constexpr bool kNegBin = false;
};
struct NegBinCounts {
  static constexpr bool kNegBin = true;
};
using CountKinds = ::testing::Types<PoissonCounts, NegBinCounts>;
struct KindName {
  template <class K> static std::string GetName(int) { return K::kNegBin ? "negbin" : "poisson"; }
};
TYPED_TEST_SUITE(ZeroInflatedTerms, CountKinds, KindName);

TYPED_TEST(ZeroInflatedTerms, DensityHoldsItsDigitsAtEveryMixture) {
  constexpr bool nb = TypeParam::kNegBin;
  ASSERT_TRUE(vtest::run_catching_r_error([] {
    for (const Case &c : kCases) {
      SCOPED_TRACE(describe(c));
      const double want = static_cast<double>(reference<nb>(c, c.eta, c.s));
      double got = at<nb>(c, c.eta, c.s, c.log_theta).term.d;
      // NegBinTerms' d carries its excess; take it back out.
      if constexpr (nb)
        if (c.y > 0) {
          const double theta = std::exp(c.log_theta), y = static_cast<double>(c.y);
          got -= (std::lgamma(y + theta) - std::lgamma(theta)) - y * c.log_theta;
        }
      EXPECT_TRUE(vtest::near_rel(want, got, c.y == 0 ? 1e-14 : 1e-12, 1e-300));
    }
  }));
}

TYPED_TEST(ZeroInflatedTerms, DerivativesMatchCentralDifferences) {
  constexpr bool nb = TypeParam::kNegBin;
  ASSERT_TRUE(vtest::run_catching_r_error([] {
    for (const Case &c : kCases) {
      SCOPED_TRACE(describe(c));
      const Terms t = at<nb>(c, c.eta, c.s, c.log_theta);
      ASSERT_TRUE(std::isfinite(t.term.d) && std::isfinite(t.term.r) && std::isfinite(t.term.w));
      EXPECT_EQ(t.term.w, t.slopes.w);
      // One of d, r, w, ds, es, ss (0 .. 5) as a function of eta, s or log
      // theta.
      auto value = [](const Terms &v, int k) {
        const double of[] = {v.term.d, v.term.r, v.slopes.w, v.ds, v.curvature.es, v.curvature.ss};
        return of[k];
      };
      auto in_eta = [&](int k) {
        return [&, k](double e) { return value(at<nb>(c, e, c.s, c.log_theta), k); };
      };
      auto in_s = [&](int k) {
        return [&, k](double s) { return value(at<nb>(c, c.eta, s, c.log_theta), k); };
      };
      auto in_theta = [&](int k) {
        return [&, k](double x) { return value(at<nb>(c, c.eta, c.s, x), k); };
      };
      const double h = 1e-3;
      expect_derivative("r", derivative(in_eta(0), c.eta, h), t.term.r, t.term.d);
      expect_derivative("w", -derivative(in_eta(1), c.eta, h), t.term.w, t.term.r);
      expect_derivative("w3", derivative(in_eta(2), c.eta, h), t.slopes.w3, t.term.w);
      expect_derivative("ds", derivative(in_s(0), c.s, h), t.ds, t.term.d);
      expect_derivative("rs", derivative(in_s(1), c.s, h), t.side.rs[0], t.term.r);
      expect_derivative("ws", derivative(in_s(2), c.s, h), t.side.ws[0], t.term.w);
      expect_derivative("es", -derivative(in_eta(3), c.eta, h), t.curvature.es, t.ds);
      expect_derivative("ss", -derivative(in_s(3), c.s, h), t.curvature.ss, t.ds);
      expect_derivative("ess", derivative(in_eta(5), c.eta, h), t.moving.ess, t.curvature.ss);
      expect_derivative("sss", derivative(in_s(5), c.s, h), t.moving.sss, t.curvature.ss);
      if constexpr (nb) {
        expect_derivative("x", derivative(in_theta(0), c.log_theta, h), t.term.x, t.term.d);
        expect_derivative("rx", derivative(in_theta(1), c.log_theta, h), t.slopes.rx, t.term.r);
        expect_derivative("wx", derivative(in_theta(2), c.log_theta, h), t.slopes.wx, t.term.w);
        expect_derivative("sx", derivative(in_theta(3), c.log_theta, h), t.moving.sx, t.ds);
        expect_derivative("esx", derivative(in_theta(4), c.log_theta, h), t.moving.esx,
                          t.curvature.es);
        expect_derivative("ssx", derivative(in_theta(5), c.log_theta, h), t.moving.ssx,
                          t.curvature.ss);
      }
    }
  }));
}

const Case kPositive[] = {{1, 0.3, 0.0, 0.0},
                          {1, -30.0, 0.0, 0.0},
                          {2, -5.0, 0.0, std::log(1e-3)},
                          {1, -700.0, 0.0, 0.0},
                          {5, 3.0, 0.0, std::log(1e6)},
                          {40, 30.0, 0.0, 1.0},
                          {3, -12.0, 0.0, std::log(4.0)}};

struct Truncated {
  Term term;
  Slopes slopes;
};

template <bool NegBin> Truncated truncated_at(const Case &c, double eta, double log_theta) {
  const int y = c.y, zero = 0;
  const double mu = std::exp(eta);
  Truncated out{};
  auto fill = [&](const auto &count, const auto &at_zero) {
    const ZeroTruncated<std::decay_t<decltype(count)>> f(count, at_zero);
    out.term = f.template term<true>(0, eta, mu);
    out.slopes = f.slopes(0, eta, mu);
  };
  if constexpr (NegBin)
    fill(NegBinTerms(&y, 1, log_theta), NegBinTerms(&zero, 1, log_theta));
  else
    fill(PoissonTerms{&y}, PoissonTerms{&zero});
  return out;
}

TYPED_TEST(ZeroInflatedTerms, TruncatedDensityAndDerivatives) {
  constexpr bool nb = TypeParam::kNegBin;
  ASSERT_TRUE(vtest::run_catching_r_error([] {
    for (const Case &c : kPositive) {
      SCOPED_TRACE(describe(c));
      const Truncated t = truncated_at<nb>(c, c.eta, c.log_theta);
      ASSERT_TRUE(std::isfinite(t.term.d) && std::isfinite(t.term.r) && std::isfinite(t.term.w));
      // log(1 - f(0)) from -expm1(log f(0)) in long double.
      const long double mu = std::exp(static_cast<long double>(c.eta));
      const long double theta = std::exp(static_cast<long double>(c.log_theta));
      const long double c0 = nb ? -theta * std::log1p(mu / theta) : -mu;
      const long double count = static_cast<long double>(c.y) * c.eta -
                                (nb ? (c.y + theta) * std::log1p(mu / theta) : mu);
      const double want = static_cast<double>(count - std::log(-std::expm1(c0)));
      double got = t.term.d;
      if constexpr (nb) {
        // In long double: at a size of 1e6 the excess is 1e-5 of lgamma's 1.3e7.
        const long double y = static_cast<long double>(c.y);
        got -= static_cast<double>((std::lgamma(y + theta) - std::lgamma(theta)) -
                                   y * static_cast<long double>(c.log_theta));
      }
      EXPECT_TRUE(vtest::near_rel(want, got, 1e-12, 1e-13));
      auto value = [](const Truncated &v, int k) {
        return k == 0 ? v.term.d : k == 1 ? v.term.r : v.slopes.w;
      };
      auto in_eta = [&](int k) {
        return [&, k](double e) { return value(truncated_at<nb>(c, e, c.log_theta), k); };
      };
      auto in_theta = [&](int k) {
        return [&, k](double x) { return value(truncated_at<nb>(c, c.eta, x), k); };
      };
      const double h = 1e-3;
      expect_derivative("r", derivative(in_eta(0), c.eta, h), t.term.r, t.term.d);
      expect_derivative("w", -derivative(in_eta(1), c.eta, h), t.term.w, t.term.r);
      expect_derivative("w3", derivative(in_eta(2), c.eta, h), t.slopes.w3, t.term.w);
      if constexpr (nb) {
        expect_derivative("x", derivative(in_theta(0), c.log_theta, h), t.term.x, t.term.d);
        expect_derivative("rx", derivative(in_theta(1), c.log_theta, h), t.slopes.rx, t.term.r);
        expect_derivative("wx", derivative(in_theta(2), c.log_theta, h), t.slopes.wx, t.term.w);
      }
    }
  }));
}

} // namespace
