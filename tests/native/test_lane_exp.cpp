// The lanes' exponential against the long double one: within one ulp of
// the exact value over its range, the library's exp beyond it, and the
// same bits at every vector width (the units here are built at the
// baseline instruction set, widths 2 and 8; the library's AVX2 and AVX-512
// units are compared with these through the per-cluster bits of
// test_lanes.cpp).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#define VELMORAN_LANE_BUILT 1
#define VELMORAN_LANE_NAMESPACE exp_test_narrow
#define VELMORAN_LANE_WIDTH 2
#include "simd/lane_terms.h"
#undef VELMORAN_LANE_NAMESPACE
#undef VELMORAN_LANE_WIDTH
#define VELMORAN_LANE_NAMESPACE exp_test_wide
#define VELMORAN_LANE_WIDTH 8
#include "simd/lane_terms.h"

namespace {

namespace lanes = velmoran::simd;

std::vector<double> lane_exp(const lanes::LaneKernels &k, const std::vector<double> &x) {
  std::vector<double> out(x.size());
  k.exp(x.data(), out.data(), x.size());
  return out;
}

// |e - exp(x)| in ulps of the double nearest exp(x).
double ulps(double e, double x) {
  const long double exact = std::exp(static_cast<long double>(x));
  const double nearest = static_cast<double>(exact);
  const double ulp = std::nextafter(nearest, DBL_MAX) - nearest;
  return static_cast<double>(std::fabs(static_cast<long double>(e) - exact) / ulp);
}

TEST(LaneExp, WithinOneUlpOverTheRangeAndTheLibrarysBeyond) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> wide(-708.0, 708.0), narrow(-1.0, 1.0);
  std::vector<double> x = {0.0,          -0.0,        1e-300,        -1e-300,
                           0x1p-60,      708.0,       -708.0,        0.5 * M_LN2,
                           -0.5 * M_LN2, 1.5 * M_LN2, 700.0 * M_LN2, -1000.0 * M_LN2};
  for (int k = 0; k < 200000; ++k) {
    x.push_back(wide(gen));
    x.push_back(narrow(gen));
    // Around the edges of the reduction, r = +-ln 2 / 2.
    x.push_back((std::floor(wide(gen)) + 0.5) * M_LN2 * (1.0 + 1e-15 * narrow(gen)));
  }
  const std::vector<double> beyond = {708.5,  709.78, 709.79, 710.0,  745.2,    -708.5,   -744.0,
                                      -745.2, -800.0, 1e300,  -1e300, INFINITY, -INFINITY};
  x.insert(x.end(), beyond.begin(), beyond.end());
  x.push_back(NAN);
  // An odd count leaves a short last vector.
  x.push_back(3.0);
  const std::vector<double> a = lane_exp(lanes::exp_test_narrow::kernels, x);
  const std::vector<double> b = lane_exp(lanes::exp_test_wide::kernels, x);
  ASSERT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(double) * a.size()));
  double worst = 0.0;
  for (size_t k = 0; k < x.size(); ++k) {
    if (std::isnan(x[k])) {
      EXPECT_TRUE(std::isnan(a[k]));
    } else if (std::fabs(x[k]) > 708.0) {
      EXPECT_EQ(std::exp(x[k]), a[k]) << x[k];
    } else {
      worst = std::max(worst, ulps(a[k], x[k]));
    }
  }
  EXPECT_LT(worst, 1.0);
  RecordProperty("worst_ulps", std::to_string(worst));
  std::printf("lane exp: worst error %.3f ulp over %zu arguments\n", worst, x.size());
}

} // namespace
