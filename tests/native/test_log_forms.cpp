// The log-gamma function and its derivatives of log_forms.h against R's
// own, over arguments from 1e-3 to 1e6 (the recurrence side, the switch to
// the asymptotic series at 10 and far beyond it).  lgamma and psi pass
// through 0, so their errors are measured against the size of the parts
// they are formed from (absolute near their roots); psi1 and psi2 keep
// their relative digits everywhere.
#include <gtest/gtest.h>

#include "../../src/families/log_forms.h"
#include "r_session.h"

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace forms = velmoran::forms;

std::vector<double> arguments() {
  std::vector<double> x = {1e-3, 0.01, 0.1, 0.5,         1.0,  1.4616321449683622,
                           2.0,  2.5,  9.0, 9.999999999, 10.0, 10.5,
                           30.0, 1e3,  1e6};
  for (double v = 0.05; v < 12.0; v += 0.37)
    x.push_back(v);
  return x;
}

double relative_to(double got, double want, double scale) {
  return std::fabs(got - want) / std::fmax(std::fabs(want), scale);
}

TEST(LogForms, PolygammaAgreesWithR) {
  for (double x : arguments()) {
    SCOPED_TRACE(x);
    EXPECT_LE(relative_to(forms::log_gamma(x), Rf_lgammafn(x), 1.0), 1e-14);
    EXPECT_LE(relative_to(forms::digamma(x), Rf_digamma(x), 1.0), 1e-14);
    EXPECT_LE(relative_to(forms::trigamma(x), Rf_trigamma(x), 0.0), 1e-14);
    EXPECT_LE(relative_to(forms::tetragamma(x), Rf_tetragamma(x), 0.0), 1e-13);
    // From 10 on the series gives log x - psi(x) directly, where the plain
    // difference of R's values would be the less accurate side.
    if (x < forms::kSeriesFrom) {
      EXPECT_LE(relative_to(forms::log_minus_digamma(x), std::log(x) - Rf_digamma(x), 0.0), 1e-13);
    }
  }
}

// Outside the domain the values are NaN (or infinite at 0), never a count of
// recurrence steps out of range (the sanitizer build checks the conversion).
TEST(LogForms, PolygammaOutsideItsDomainIsNotFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : {nan, -inf, -1e300, -2.5, 0.0}) {
    SCOPED_TRACE(x);
    EXPECT_FALSE(std::isfinite(forms::log_gamma(x)));
    EXPECT_FALSE(std::isfinite(forms::digamma(x)));
    EXPECT_FALSE(std::isfinite(forms::trigamma(x)));
    EXPECT_FALSE(std::isfinite(forms::tetragamma(x)));
  }
}

// expm1(s) - s where the difference cancels, against its Taylor series
// summed in long double to s^24/24!.
TEST(LogForms, ExpmOneMinusKeepsItsDigits) {
  for (double s : {-0.5, -0.4999, -0.3, -0.1, -1e-2, -1e-5, 1e-9, 1e-5, 1e-2, 0.1, 0.3, 0.5}) {
    SCOPED_TRACE(s);
    const long double z = s;
    long double want = 0.0L, term = z;
    for (int k = 2; k <= 24; ++k) {
      term = term * z / k;
      want += term;
    }
    const double w = static_cast<double>(want);
    EXPECT_LE(std::fabs(forms::expm1_minus(s) - w), 4e-16 * std::fabs(w));
  }
}

// exp(s), expm1(s) and expm1(s) - s from one exponential or the series,
// against long double on both sides of the switch at |s| = 1/2 and out to
// where exp under- and overflows.  The difference expm1(s) - s is measured
// against its own size: it is what the Gamma terms multiply by the shape.
TEST(LogForms, ExpPartsKeepTheirDigitsOnBothSidesOfTheSwitch) {
  for (double s : {-700.0, -40.0, -3.0, -0.5000001, -0.5, -0.4999999, -0.2, -1e-9, 0.0, 1e-12, 0.3,
                   0.4999999, 0.5, 0.5000001, 2.0, 30.0, 700.0}) {
    SCOPED_TRACE(s);
    const forms::ExpParts x = forms::exp_parts(s);
    const long double w = std::exp(static_cast<long double>(s));
    const long double e = std::expm1(static_cast<long double>(s));
    // Near 0 the long double difference cancels too: the Taylor series.
    long double f = e - static_cast<long double>(s);
    if (std::fabs(s) <= 1.0) {
      long double term = s;
      f = 0.0L;
      for (int k = 2; k <= 30; ++k) {
        term = term * static_cast<long double>(s) / k;
        f += term;
      }
    }
    EXPECT_LE(std::fabs(x.w - w), 4e-16L * w);
    EXPECT_LE(std::fabs(x.e - e), 4e-16L * std::fabs(e));
    EXPECT_LE(std::fabs(x.f - f), 2e-15L * std::fabs(f));
  }
  // Past the range of exp: the terms are -Inf, as for a Poisson mean
  // beyond the double range, and never NaN.
  const forms::ExpParts big = forms::exp_parts(800.0);
  EXPECT_TRUE(std::isinf(big.w) && std::isinf(big.e) && std::isinf(big.f));
}

} // namespace
