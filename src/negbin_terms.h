// Negative binomial log-density terms without cancellation.
//
// With size theta and mean mu = exp(eta), the log-density less lgamma(y + 1)
// is
//   lgamma(y + theta) - lgamma(theta) + y log mu - (y + theta) log(theta + mu)
//   + theta log theta.
// Written that way its pieces grow like theta log theta while their sum stays
// near the Poisson term y eta - mu, so at large theta nearly every digit
// cancels (at theta = e^35 nothing is left).  Here the density is split as
//   log_gamma_excess(y, theta) + nb_log_terms(y, eta, theta, log theta)
// with
//   log_gamma_excess = lgamma(y + theta) - lgamma(theta) - y log theta
//                    = log(Gamma(y + theta) / (Gamma(theta) theta^y)),
//   nb_log_terms     = y eta - (y + theta) log1p(mu / theta)
//                    = y log mu - (y + theta) log(theta + mu) + theta log theta
//                      + y log theta,
// moving y log theta from the one to the other.  The excess tends to 0 and
// nb_log_terms to y eta - mu as theta grows; neither forms a large
// intermediate.  log1p(mu / theta) is log(1 + exp(eta - log theta)), taken on
// the side of 0 where the exponential cannot overflow, and the mean ratio
// mu / (theta + mu) of the score is the logistic function of the same
// argument, so no mu, theta + mu or (y + theta) mu need be formed.
//
// lgamma(y + theta) - lgamma(theta) itself (log_gamma_ratio) and the excess
// are evaluated, for y > 0, by
//   - a sum of logarithms for a whole y up to kSummedCounts: the factors
//     theta + j of Gamma(y + theta) / Gamma(theta), or for the excess the
//     factors 1 + j / theta, all positive terms;
//   - Stirling's series for theta >= kStirlingFrom: the difference of the two
//     series is written so that every large term cancels analytically,
//       excess = (y - 1/2) log1p(u) + theta (log1p(u) - u) + c(theta + y) - c(theta),
//     u = y / theta, with log1p(u) - u by its own series for small u and the
//     difference of the correction series c(x) = 1/(12 x) - ... formed term
//     by term as a multiple of y (no subtraction of nearly equal values);
//   - otherwise (small theta, with a large or a fractional y) from
//     Rf_lgammafn, where the two values do not cancel: for y > kSummedCounts
//     lgamma(y + theta) exceeds lgamma(theta) by far; a fractional y below it
//     is first moved up to theta + n >= kStirlingFrom with
//     Gamma(y + theta) / Gamma(theta) = prod_j (theta + j) / (y + theta + j)
//     times the ratio at theta + n.
// For whole counts the results are within a few ulp of the exact value at
// every theta > 0 (theta + y below the double range).
#ifndef VELMORAN_NEGBIN_TERMS_H
#define VELMORAN_NEGBIN_TERMS_H

#include <cmath>
#include <cstddef>

extern "C" double Rf_lgammafn(double x);

namespace velmoran {
namespace nb_detail {

constexpr int kSummedCounts = 32;
constexpr double kStirlingFrom = 10.0;

// Sums a short run of terms with a running compensation (Neumaier), so that
// summing up to kSummedCounts logarithms adds no more than an ulp or so.
struct CompensatedSum {
  double s = 0.0, c = 0.0;
  void add(double x) {
    const double t = s + x;
    c = c + (std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s);
    s = t;
  }
  double value() const { return s + c; }
};

// log(1 + exp(x)) on the side where exp cannot overflow.
inline double log1p_exp(double x) {
  return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
}

// log1p(u) - u for u >= 0.  With r = u / (2 + u), log1p(u) = 2 atanh(r) and
// 2 r - u = -u r, so log1p(u) - u = -u r + 2 r^3 (1/3 + r^2/5 + ...): the
// leading -u^2/2 comes out of one product and no digits cancel.  Above
// u = 1 the plain difference loses at most two bits.
inline double log1p_minus(double u) {
  if (u > 1.0)
    return std::log1p(u) - u;
  const double r = u / (2.0 + u);
  const double r2 = r * r;
  double series = 0.0, power = 1.0;
  for (int k = 1; k <= 40; ++k) {
    const double term = power / static_cast<double>(2 * k + 1);
    series = series + term;
    if (term <= 1e-17 * series)
      break;
    power = power * r2;
  }
  return -u * r + 2.0 * r * r2 * series;
}

// c(theta + y) - c(theta) for the correction c(x) = lgamma(x) - (x - 1/2) log x
// + x - log(2 pi) / 2 = sum_k B_2k / (2k (2k - 1) x^(2k - 1)).  With a = 1/(theta
// + y), b = 1/theta, a^m - b^m = -y a b h_(m-1), h_n = sum_i a^(n-i) b^i, a sum
// of positive terms; seven terms reach 1e-17 at x >= kStirlingFrom.
inline double correction_difference(double y, double theta) {
  static constexpr double coef[7] = {1.0 / 12.0,   -1.0 / 360.0,      1.0 / 1260.0, -1.0 / 1680.0,
                                     1.0 / 1188.0, -691.0 / 360360.0, 1.0 / 156.0};
  const double a = 1.0 / (theta + y), b = 1.0 / theta;
  double h = 1.0, bpow = 1.0, sum = coef[0];
  for (int k = 1; k < 7; ++k) {
    // h_(2k) from h_(2k-2) by two steps of h_n = a h_(n-1) + b^n.
    bpow = bpow * b;
    h = a * h + bpow;
    bpow = bpow * b;
    h = a * h + bpow;
    sum = sum + coef[k] * h;
  }
  return -y * a * b * sum;
}

// The excess by Stirling's series, theta >= kStirlingFrom.
inline double stirling_excess(double y, double theta) {
  const double u = y / theta;
  return (y - 0.5) * std::log1p(u) + theta * log1p_minus(u) + correction_difference(y, theta);
}

inline bool summed_count(double y) {
  return y <= static_cast<double>(kSummedCounts) && y == std::floor(y);
}

// lgamma(y + theta) - lgamma(theta) for a fractional y <= kSummedCounts and
// theta < kStirlingFrom, by moving theta up to the series.
inline double shifted_ratio(double y, double theta) {
  double shifted = theta;
  CompensatedSum down;
  while (shifted < kStirlingFrom) {
    // log(shifted + y) - log(shifted); below 1 the quotient y / shifted
    // could overflow, so the logarithms are taken apart.
    down.add(shifted < 1.0 ? std::log(shifted + y) - std::log(shifted) : std::log1p(y / shifted));
    shifted = shifted + 1.0;
  }
  return (stirling_excess(y, shifted) + y * std::log(shifted)) - down.value();
}

} // namespace nb_detail

// lgamma(y + theta) - lgamma(theta), for y >= 0 and theta > 0.
inline double log_gamma_ratio(double y, double theta) {
  using namespace nb_detail;
  if (y == 0.0)
    return 0.0;
  if (!(y > 0.0))
    return Rf_lgammafn(y + theta) - Rf_lgammafn(theta);
  if (summed_count(y)) {
    CompensatedSum s;
    const int n = static_cast<int>(y);
    for (int j = 0; j < n; ++j)
      s.add(std::log(theta + static_cast<double>(j)));
    return s.value();
  }
  if (theta >= kStirlingFrom)
    return y * std::log(theta) + stirling_excess(y, theta);
  if (y > static_cast<double>(kSummedCounts))
    return Rf_lgammafn(y + theta) - Rf_lgammafn(theta);
  return shifted_ratio(y, theta);
}

// lgamma(y + theta) - lgamma(theta) - y log theta, for y >= 0 and theta > 0;
// tends to y (y - 1) / (2 theta) as theta grows.
inline double log_gamma_excess(double y, double theta) {
  using namespace nb_detail;
  if (y == 0.0)
    return 0.0;
  if (!(y > 0.0))
    return log_gamma_ratio(y, theta) - y * std::log(theta);
  if (summed_count(y)) {
    CompensatedSum s;
    const int n = static_cast<int>(y);
    if (theta >= 1.0) {
      for (int j = 1; j < n; ++j)
        s.add(std::log1p(static_cast<double>(j) / theta));
      return s.value();
    }
    // log((theta + j) / theta) = log(theta + j) - log(theta), two positive
    // terms; j / theta itself may overflow.
    const double minus_log_theta = -std::log(theta);
    for (int j = 1; j < n; ++j)
      s.add(std::log(theta + static_cast<double>(j)));
    s.add(static_cast<double>(n - 1) * minus_log_theta);
    return s.value();
  }
  if (theta >= kStirlingFrom)
    return stirling_excess(y, theta);
  return log_gamma_ratio(y, theta) - y * std::log(theta);
}

// y eta - (y + theta) log1p(mu / theta), mu = exp(eta): the rest of the
// log-density beside log_gamma_excess.  A zero count adds no y eta (so an
// infinite eta gives -Inf or 0, never NaN).
inline double nb_log_terms(double y, double eta, double theta, double log_theta) {
  const double lead = y == 0.0 ? 0.0 : y * eta;
  return lead - (y + theta) * nb_detail::log1p_exp(eta - log_theta);
}

// mu / (theta + mu) = 1 / (1 + exp(log theta - eta)), without overflow.  The
// score factor is y - (y + theta) nb_mean_ratio(eta, log theta), and its
// derivative in eta is -(y + theta) m (1 - m), with 1 - m =
// nb_mean_ratio(log theta, eta).
inline double nb_mean_ratio(double eta, double log_theta) {
  const double x = eta - log_theta;
  if (x >= 0.0)
    return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

// Entries of a table of per-count constants: every count from 0 to the
// largest of the N counts y, but at most min(N, kTabledCounts), so that a
// table never costs more evaluations than it saves; larger counts are
// evaluated where they occur.
constexpr int kTabledCounts = 4096;
inline int tabled_counts(const int *y, std::size_t N) {
  int largest = -1;
  for (std::size_t t = 0; t < N; ++t)
    largest = y[t] > largest ? y[t] : largest;
  const std::size_t cap = N < static_cast<std::size_t>(kTabledCounts) ? N : kTabledCounts;
  return largest < 0                               ? 0
         : static_cast<std::size_t>(largest) < cap ? largest + 1
                                                   : static_cast<int>(cap);
}

} // namespace velmoran

#endif
