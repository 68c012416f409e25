// Cancellation-free pieces shared by the families with a dispersion
// parameter (Gamma, beta, NB1): the small remainders of log1p, expm1 and
// the log-gamma function and its derivatives, each formed from its own
// series where the plain difference would lose the digits.
#ifndef VELMORAN_FAMILIES_LOG_FORMS_H
#define VELMORAN_FAMILIES_LOG_FORMS_H

#include <cmath>
#include <limits>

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
// The negative binomial's nb_detail::log1p_minus (negbin_terms.h) is the
// same series for z >= 0 only, taken up to z = 1, and so not the same bits
// on (1/2, 1]; that one is left as it is, for the fixed rules whose results
// it is part of, and this one covers the negative side as well.
inline double log1p_minus(double z) {
  if (!(std::fabs(z) <= 0.5))
    return std::log1p(z) - z;
  // 1 / (2k + 1), k = 1..20: a product per term where a division was.
  static constexpr double inverse_odd[20] = {1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11,
                                             1.0 / 13, 1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21,
                                             1.0 / 23, 1.0 / 25, 1.0 / 27, 1.0 / 29, 1.0 / 31,
                                             1.0 / 33, 1.0 / 35, 1.0 / 37, 1.0 / 39, 1.0 / 41};
  const double r = z / (2.0 + z);
  const double r2 = r * r;
  double series = 0.0, power = 1.0;
  for (int k = 0; k < 20; ++k) {
    const double term = power * inverse_odd[k];
    series = series + term;
    if (term <= 1e-17 * series)
      break;
    power = power * r2;
  }
  return -z * r + 2.0 * r * r2 * series;
}

// expm1(s) - s = s^2/2! + s^3/3! + ... for |s| <= 1/2 by its Taylor
// series to s^16/16! (the next term is 2e-19 of the sum), where the
// difference would cancel: (s^2/2) (1 + sum_j c_j s^j), c_j = 2 / (j + 2)!,
// the even and odd powers by two Horner chains in s^2 that run side by side
// (half the latency of one chain, and no divisions).
inline double expm1_minus_series(double s) {
  // c_j for j = 1..14: 2/3!, 2/4!, .., 2/16!.
  static constexpr double c[14] = {1.0 / 3.0,
                                   1.0 / 12.0,
                                   1.0 / 60.0,
                                   1.0 / 360.0,
                                   1.0 / 2520.0,
                                   1.0 / 20160.0,
                                   1.0 / 181440.0,
                                   1.0 / 1814400.0,
                                   1.0 / 19958400.0,
                                   1.0 / 239500800.0,
                                   1.0 / 3113510400.0,
                                   1.0 / 43589145600.0,
                                   1.0 / 653837184000.0,
                                   1.0 / 10461394944000.0};
  const double s2 = s * s;
  double odd = c[12], even = c[13];
  for (int j = 10; j >= 0; j -= 2) {
    odd = odd * s2 + c[j];
    even = even * s2 + c[j + 1];
  }
  // odd = c1 + c3 s^2 + .., even = c2 + c4 s^2 + ..: the sum is s odd + s^2 even.
  return 0.5 * s2 * (1.0 + s * (odd + s * even));
}

// expm1(s) - s, by the series above for |s| <= 1/2; beyond, the plain
// difference loses at most two bits.
inline double expm1_minus(double s) {
  if (!(std::fabs(s) <= 0.5))
    return std::expm1(s) - s;
  return expm1_minus_series(s);
}

// exp(s), expm1(s) and expm1(s) - s together, from one exponential or
// none.  For |s| <= 1/2 the series gives f = expm1(s) - s, and e = s + f
// and 1 + e lose nothing (|f| < 0.3 |s| there, so s + f cancels by less
// than a bit).  Beyond, e = exp(s) - 1 loses at most a bit and a half
// (|e| > 0.39) and f = e - s two more, as expm1(s) - s does.  The library's
// expm1 costs three exponentials; this is what the Gamma terms need at
// every observation and node.
struct ExpParts {
  double w, e, f; // exp(s), expm1(s), expm1(s) - s
};
inline ExpParts exp_parts(double s) {
  if (std::fabs(s) <= 0.5) {
    const double f = expm1_minus_series(s);
    const double e = s + f;
    return {1.0 + e, e, f};
  }
  const double w = std::exp(s);
  const double e = w - 1.0;
  return {w, e, e - s};
}

// The Stirling correction lgamma(x) - (x - 1/2) log x + x - log(2 pi) / 2 =
// sum_k B_2k / (2k (2k - 1) x^(2k - 1)), x >= kSeriesFrom.
// stirling_series(v) is the same at v = 1 / x.
inline double stirling_series(double v) {
  static constexpr double c[7] = {1.0 / 12.0,   -1.0 / 360.0,      1.0 / 1260.0, -1.0 / 1680.0,
                                  1.0 / 1188.0, -691.0 / 360360.0, 1.0 / 156.0};
  const double v2 = v * v;
  double sum = c[6];
  for (int k = 5; k >= 0; --k)
    sum = sum * v2 + c[k];
  return sum * v;
}
inline double stirling_correction(double x) {
  return stirling_series(1.0 / x);
}

// The log-gamma function and its first three derivatives for x > 0, for
// the per-pair terms of the families whose shapes move with the mean (beta,
// NB1): R's functions are general (any order, negative arguments) and cost
// 50-130 ns a call, a recurrence to kSeriesFrom and the asymptotic series
// there 10-30.  Below kSeriesFrom, with y = x + n the first shift at or
// above it,
//   lgamma(x) = lgamma(y) - log(x (x + 1) ... (x + n - 1)),
//   psi(x)    = psi(y)    - sum_i 1 / (x + i),
//   psi1(x)   = psi1(y)   + sum_i 1 / (x + i)^2,
//   psi2(x)   = psi2(y)   - sum_i 2 / (x + i)^3,
// each sum taken from its smallest term up.  The polygamma sums have terms
// of one sign as their series, so psi1 and psi2 keep a few ulp of relative
// accuracy; lgamma and psi, which pass through 0 (at 1 and 2, and near
// 1.4616), keep a few ulp of the larger of their two parts (about 13 and
// 2.4): an absolute error below 1e-14, what the log density needs.
namespace detail {
// Outside (0, kSeriesFrom) none: the series then gives NaN for x <= 0 and
// NaN, as the functions are undefined there, and the count stays in int.
inline int shifts_below_series(double x) {
  return x > 0.0 && x < kSeriesFrom ? static_cast<int>(std::ceil(kSeriesFrom - x)) : 0;
}
} // namespace detail

inline double log_gamma(double x) {
  const int n = detail::shifts_below_series(x);
  const double y = x + static_cast<double>(n);
  const double series = ((y - 0.5) * std::log(y) - y) + (0.5 * kLogTwoPi + stirling_correction(y));
  if (n == 0)
    return series;
  double product = x;
  for (int i = 1; i < n; ++i)
    product = product * (x + static_cast<double>(i));
  return series - std::log(product);
}

// psi(y) = log y - 1/(2y) - sum_k B_2k / (2k y^2k), y >= kSeriesFrom;
// digamma_of_series takes log y and v = 1 / y.
inline double digamma_of_series(double log_y, double v) {
  static constexpr double c[8] = {1.0 / 12.0,  -1.0 / 120.0,     1.0 / 252.0, -1.0 / 240.0,
                                  1.0 / 132.0, -691.0 / 32760.0, 1.0 / 12.0,  -3617.0 / 8160.0};
  const double v2 = v * v;
  double sum = c[7];
  for (int k = 6; k >= 0; --k)
    sum = sum * v2 + c[k];
  return log_y - (0.5 * v + sum * v2);
}
inline double digamma_series(double y) {
  return digamma_of_series(std::log(y), 1.0 / y);
}

inline double digamma(double x) {
  const int n = detail::shifts_below_series(x);
  double sum = 0.0;
  for (int i = n - 1; i >= 0; --i)
    sum = sum + 1.0 / (x + static_cast<double>(i));
  return digamma_series(x + static_cast<double>(n)) - sum;
}

// psi1(y) = 1/y + 1/(2y^2) + sum_k B_2k / y^(2k + 1): at y = 10 the tenth
// term is 5e-18 of the value.  trigamma_of_series takes v = 1 / y.
inline double trigamma_of_series(double v) {
  static constexpr double b[9] = {1.0 / 6.0,   -1.0 / 30.0,     1.0 / 42.0,
                                  -1.0 / 30.0, 5.0 / 66.0,      -691.0 / 2730.0,
                                  7.0 / 6.0,   -3617.0 / 510.0, 43867.0 / 798.0};
  const double v2 = v * v;
  double tail = b[8];
  for (int k = 7; k >= 0; --k)
    tail = tail * v2 + b[k];
  return v + v2 * (0.5 + tail * v);
}

inline double trigamma(double x) {
  if (!(x > 0.0))
    return std::numeric_limits<double>::quiet_NaN();
  const int n = detail::shifts_below_series(x);
  double sum = 0.0;
  for (int i = n - 1; i >= 0; --i) {
    const double v = 1.0 / (x + static_cast<double>(i));
    sum = sum + v * v;
  }
  return trigamma_of_series(1.0 / (x + static_cast<double>(n))) + sum;
}

// psi2(y) = -1/y^2 - 1/y^3 - sum_k (2k + 1) B_2k / y^(2k + 2), at v = 1 / y
// in tetragamma_of_series.
inline double tetragamma_of_series(double v) {
  static constexpr double b[10] = {1.0 / 2.0,      -1.0 / 6.0,        1.0 / 6.0,  -3.0 / 10.0,
                                   5.0 / 6.0,      -691.0 / 210.0,    35.0 / 2.0, -3617.0 / 30.0,
                                   43867.0 / 42.0, -3666831.0 / 330.0};
  const double v2 = v * v;
  double tail = b[9];
  for (int k = 8; k >= 0; --k)
    tail = tail * v2 + b[k];
  return -(v2 * (1.0 + v * (1.0 + tail * v)));
}

inline double tetragamma(double x) {
  if (!(x > 0.0))
    return std::numeric_limits<double>::quiet_NaN();
  const int n = detail::shifts_below_series(x);
  double sum = 0.0;
  for (int i = n - 1; i >= 0; --i) {
    const double v = 1.0 / (x + static_cast<double>(i));
    sum = sum + 2.0 * (v * v * v);
  }
  return tetragamma_of_series(1.0 / (x + static_cast<double>(n))) - sum;
}

// log x - psi(x) > 0, which tends to 1 / (2x): by the asymptotic series
// 1/(2x) + sum_k B_2k / (2k x^2k) from kSeriesFrom on (log x and psi(x)
// agree to 1/(2x) there, so their difference would keep only the digits
// below it); below, log and digamma() above, whose difference loses at most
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
  return std::log(x) - digamma(x);
}

} // namespace forms
} // namespace velmoran

#endif
