// The lanes' logarithms and probit tails against long double references,
// the scalar family's tails, and each other at two vector widths (2 and 8,
// both built at the baseline instruction set here; the library's AVX2 and
// AVX-512 units meet these through the per-cluster bits of test_lanes.cpp).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#define VELMORAN_LANE_BUILT 1
#define VELMORAN_LANE_NAMESPACE tails_narrow
#define VELMORAN_LANE_WIDTH 2
#include "simd/lane_terms.h"
// The probes of the unit just included.
#include "lane_probes.h"
#undef VELMORAN_LANE_NAMESPACE
#undef VELMORAN_LANE_WIDTH
#define VELMORAN_LANE_NAMESPACE tails_wide
#define VELMORAN_LANE_WIDTH 8
#include "simd/lane_terms.h"
// The probes of the unit just included.
#include "lane_probes.h"

#include "families/probit.h"

namespace {

namespace narrow = velmoran::simd::tails_narrow;
namespace wide = velmoran::simd::tails_wide;

using Values = std::vector<double>;
using Map = void (*)(const double *, double *, size_t);

Values map_values(Map f, const Values &x) {
  Values out(x.size());
  f(x.data(), out.data(), x.size());
  return out;
}

// |v - exact| in units of the spacing of doubles at exact (2^-52 |exact|
// for normal values): an ulp count that does not jump at powers of two.
double ulps(double v, long double exact) {
  if (exact == 0.0L)
    return v == 0.0 ? 0.0 : INFINITY;
  const long double spacing = std::fabs(exact) * 0x1p-52L;
  return static_cast<double>(std::fabs(static_cast<long double>(v) - exact) / spacing);
}

bool same_bits(const Values &a, const Values &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

TEST(LaneLog, WithinAnUlpAndTheLibrarysOutsideTheNormalRange) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> exponent(-1021.0, 1023.0), near(-0.3, 0.42);
  Values x = {
      1.0,     2.0,    0.5, M_SQRT2, M_SQRT1_2, std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0),
      DBL_MIN, DBL_MAX};
  Values a = {0.0, -0.5, -0.25, 1e-300, -1e-300, 0x1p-60, 1e300, 0.4142, -0.2929, 3.0};
  for (int k = 0; k < 200000; ++k) {
    x.push_back(std::exp2(exponent(gen)));
    x.push_back(1.0 + near(gen));
    a.push_back(near(gen) * std::exp2(-60.0 * std::fabs(near(gen))));
    a.push_back(std::exp2(exponent(gen)));
    a.push_back(-1.0 + std::exp2(-50.0 * std::fabs(near(gen))));
  }
  const Values log_n = map_values(narrow::log_values, x),
               log1p_n = map_values(narrow::log1p_values, a);
  ASSERT_TRUE(same_bits(log_n, map_values(wide::log_values, x)));
  ASSERT_TRUE(same_bits(log1p_n, map_values(wide::log1p_values, a)));
  double worst_log = 0.0, worst_log1p = 0.0;
  for (size_t k = 0; k < x.size(); ++k)
    worst_log = std::max(worst_log, ulps(log_n[k], std::log(static_cast<long double>(x[k]))));
  for (size_t k = 0; k < a.size(); ++k)
    worst_log1p =
        std::max(worst_log1p, ulps(log1p_n[k], std::log1p(static_cast<long double>(a[k]))));
  EXPECT_LT(worst_log, 1.0);
  EXPECT_LT(worst_log1p, 1.5);
  std::printf("lane log: worst %.3f ulp over %zu, log1p: %.3f ulp over %zu\n", worst_log, x.size(),
              worst_log1p, a.size());
  const Values outside = {0.0, -0.0, 4.9e-324, 1e-310, -1.0, INFINITY, -INFINITY, NAN};
  const Values got = map_values(narrow::log_values, outside);
  for (size_t k = 0; k < outside.size(); ++k) {
    const double expect = std::log(outside[k]);
    EXPECT_TRUE(std::isnan(expect) ? std::isnan(got[k]) : got[k] == expect) << outside[k];
  }
}

struct Tail {
  long double log_cdf, ratio, curvature;
};

// The exact tail in long double: x^2 split by fmal so that phi keeps every
// digit, the erfc below -5 replaced by the continued fraction of the Mills
// ratio (500 terms reach 1e-38 there), where x + lambda would cancel.
Tail reference(double xd) {
  const long double x = xd, hi = x * x, lo = std::fmal(x, x, -hi);
  const long double log_sqrt_2pi = 0.918938533204672741780329736405617639861L;
  if (x < -5.0L) {
    const long double u = -x;
    long double c = 0.0L;
    for (int k = 500; k >= 1; --k)
      c = k / (u + c);
    const long double lambda = u + c;
    return {-0.5L * hi - 0.5L * lo - log_sqrt_2pi - std::log(lambda), lambda, lambda * c};
  }
  const long double phi = std::exp(-0.5L * hi - log_sqrt_2pi) * (1.0L - 0.5L * lo);
  long double cdf, log_cdf;
  if (x > 0.0L) {
    const long double upper = 0.5L * std::erfc(x / std::sqrt(2.0L));
    cdf = 1.0L - upper;
    log_cdf = std::log1p(-upper);
  } else {
    cdf = 0.5L * std::erfc(-x / std::sqrt(2.0L));
    log_cdf = std::log(cdf);
  }
  const long double ratio = phi / cdf;
  return {log_cdf, ratio, ratio * (x + ratio)};
}

TEST(LaneProbit, TailsWithinFewUlpOfTheExactAndTheScalarFamilysBeyond) {
  std::mt19937_64 gen(12);
  std::uniform_real_distribution<double> wide_range(-38.0, 38.0), unit(-1.0, 1.0);
  Values x = {0.0,  -0.0,  1e-300,          -1e-300,         9.999999999999,
              10.0, -10.0, 10.000000000001, -10.000000000001};
  // Both sides of every piece boundary of the table.
  for (int k = 0; k <= 20; ++k)
    for (double s : {-1.0, 1.0})
      for (double e : {-1e-15, 0.0, 1e-15})
        x.push_back(s * (0.5 * k) * (1.0 + e));
  for (int k = 0; k < 100000; ++k) {
    x.push_back(wide_range(gen));
    x.push_back(3.0 * unit(gen));
  }
  double *n_out[3], *w_out[3];
  Values n_values[3], w_values[3];
  for (int k = 0; k < 3; ++k) {
    n_values[k].resize(x.size());
    w_values[k].resize(x.size());
    n_out[k] = n_values[k].data();
    w_out[k] = w_values[k].data();
  }
  narrow::probit_values(x.data(), n_out, x.size());
  wide::probit_values(x.data(), w_out, x.size());
  for (int k = 0; k < 3; ++k)
    ASSERT_TRUE(same_bits(n_values[k], w_values[k])) << "output " << k;
  double worst[3] = {0.0, 0.0, 0.0};
  for (size_t t = 0; t < x.size(); ++t) {
    const Tail r = reference(x[t]);
    // Where phi has underflowed (x > 37.5) the upper tail is subnormal.
    if (x[t] > 37.5)
      continue;
    worst[0] = std::max(worst[0], ulps(n_values[0][t], r.log_cdf));
    worst[1] = std::max(worst[1], ulps(n_values[1][t], r.ratio));
    worst[2] = std::max(worst[2], ulps(n_values[2][t], r.curvature));
  }
  EXPECT_LT(worst[0], 5.0);
  EXPECT_LT(worst[1], 5.0);
  EXPECT_LT(worst[2], 8.0);
  std::printf("lane probit tails over %zu arguments in [-38, 38]: log Phi %.2f ulp, lambda %.2f "
              "ulp, lambda (x + lambda) %.2f ulp\n",
              x.size(), worst[0], worst[1], worst[2]);
  // The far tails, where the scalar family's continued fraction and the
  // underflow of phi decide: the same limits, to a few ulp.
  const Values far = {-10.5, -38.0, -40.0, -1e3, -1e8, -1e154, -1e200, -DBL_MAX,
                      37.9,  38.5,  38.7,  40.0, 1e3,  1e200,  DBL_MAX};
  Values f[3];
  double *f_out[3];
  for (int k = 0; k < 3; ++k) {
    f[k].resize(far.size());
    f_out[k] = f[k].data();
  }
  narrow::probit_values(far.data(), f_out, far.size());
  for (size_t t = 0; t < far.size(); ++t) {
    const auto s = velmoran::agq::ProbitTerms::tail(far[t]);
    const double scalar[3] = {s.log_cdf, s.ratio, s.curvature};
    for (int k = 0; k < 3; ++k) {
      if (std::isinf(scalar[k]) || scalar[k] == 0.0) {
        EXPECT_EQ(scalar[k], f[k][t]) << far[t] << " output " << k;
      } else {
        EXPECT_LE(std::fabs(f[k][t] - scalar[k]), 1e-14 * std::fabs(scalar[k]))
            << far[t] << " output " << k;
      }
    }
  }
}

} // namespace
