// Cancellation-free pieces shared by the families with a dispersion
// parameter (Gamma, beta, NB1): the small remainders of log1p, expm1 and
// the log-gamma function and its derivatives, each formed from its own
// series where the plain difference would lose the digits.
#ifndef VELMORAN_FAMILIES_LOG_FORMS_H
#define VELMORAN_FAMILIES_LOG_FORMS_H

#include <cmath>

extern "C" {
double Rf_lgammafn(double x);
double Rf_digamma(double x);
double Rf_trigamma(double x);
double Rf_tetragamma(double x);
}

namespace velmoran {
namespace forms {

// Arguments from which the asymptotic series of lgamma and its derivatives
// are taken: at x = 10 seven terms reach 1e-17 of the value.
constexpr double kSeriesFrom = 10.0;
constexpr double kLogTwoPi = 1.83787706640934548356065947281;

// log1p(z) - z for z > -1.  With r = z / (2 + z), log1p(z) = 2 atanh(r) and
// 2 r - z = -z r, so log1p(z) - z = -z r + 2 r^3 (1/3 + r^2/5 + ...): the
// leading -z^2/2 comes out of one product.  |z| <= 1/2 keeps r^2 <= 1/9
// (17 terms at most); beyond, the plain difference loses at most two bits.
inline double log1p_minus(double z) {
  if (!(std::fabs(z) <= 0.5))
    return std::log1p(z) - z;
  const double r = z / (2.0 + z);
  const double r2 = r * r;
  double series = 0.0, power = 1.0;
  for (int k = 1; k <= 20; ++k) {
    const double term = power / static_cast<double>(2 * k + 1);
    series = series + term;
    if (term <= 1e-17 * series)
      break;
    power = power * r2;
  }
  return -z * r + 2.0 * r * r2 * series;
}

// expm1(s) - s = s^2/2! + s^3/3! + ... for |s| <= 1/2 by its Taylor
// series, nested as (s^2/2) (1 + (s/3) (1 + (s/4) (1 + ...))) to s^16/16!
// (the next term is 2e-19 of the sum), where the difference would cancel;
// beyond, the plain difference loses at most two bits.
inline double expm1_minus(double s) {
  if (!(std::fabs(s) <= 0.5))
    return std::expm1(s) - s;
  double nest = 1.0;
  for (int k = 16; k >= 3; --k)
    nest = 1.0 + (s / static_cast<double>(k)) * nest;
  return 0.5 * (s * s) * nest;
}

// The Stirling correction lgamma(x) - (x - 1/2) log x + x - log(2 pi) / 2 =
// sum_k B_2k / (2k (2k - 1) x^(2k - 1)), x >= kSeriesFrom.
inline double stirling_correction(double x) {
  static constexpr double c[7] = {1.0 / 12.0,   -1.0 / 360.0,      1.0 / 1260.0, -1.0 / 1680.0,
                                  1.0 / 1188.0, -691.0 / 360360.0, 1.0 / 156.0};
  const double v = 1.0 / x, v2 = v * v;
  double sum = c[6];
  for (int k = 5; k >= 0; --k)
    sum = sum * v2 + c[k];
  return sum * v;
}

// log x - psi(x) > 0, which tends to 1 / (2x): by the asymptotic series
// 1/(2x) + sum_k B_2k / (2k x^2k) from kSeriesFrom on (log x and psi(x)
// agree to 1/(2x) there, so their difference would keep only the digits
// below it); below, log and R's digamma, whose difference loses at most
// six bits (at x = 10) and none as x -> 0, where psi(x) ~ -1/x.
inline double log_minus_digamma(double x) {
  if (x >= kSeriesFrom) {
    static constexpr double c[7] = {1.0 / 12.0,  -1.0 / 120.0,     1.0 / 252.0, -1.0 / 240.0,
                                    1.0 / 132.0, -691.0 / 32760.0, 1.0 / 12.0};
    const double v = 1.0 / x, v2 = v * v;
    double sum = c[6];
    for (int k = 5; k >= 0; --k)
      sum = sum * v2 + c[k];
    return 0.5 * v + sum * v2;
  }
  return std::log(x) - Rf_digamma(x);
}

} // namespace forms
} // namespace velmoran

#endif
