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

} // namespace
