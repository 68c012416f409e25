// ExactSum against MPFR: the reference adds the same doubles at 2400 bits,
// enough to hold any sum of them exactly (2^-1074 up to 2^1088), and rounds
// once to the nearest double, ties to even.
#include "exact_sum.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using velmoran::ExactSum;

std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

double of_bits(std::uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

double reference(const std::vector<double> &x) {
  mpfr_t acc;
  mpfr_init2(acc, 2400);
  mpfr_set_zero(acc, 1);
  for (double v : x)
    mpfr_add_d(acc, acc, v, MPFR_RNDN);
  const double r = mpfr_get_d(acc, MPFR_RNDN);
  mpfr_clear(acc);
  return r;
}

double exact(const std::vector<double> &x) {
  ExactSum s;
  s.add(x.data(), x.size());
  return s.round();
}

// Random doubles with exponents uniform in [lo, hi] (powers of two), random
// 53-bit mantissas and signs; ldexp rounds those that land in the
// subnormal range, which is still some double.
std::vector<double> random_values(std::mt19937_64 &rng, std::size_t n, int lo, int hi) {
  std::uniform_int_distribution<int> e(lo, hi);
  std::vector<double> x(n);
  for (auto &v : x) {
    const double m = static_cast<double>(rng() >> 11) / 9007199254740992.0 + 0.5;
    v = std::ldexp((rng() & 1u) != 0 ? -m : m, e(rng));
  }
  return x;
}

// The values split at random into parts, each summed in its own order,
// serialised, and the parts merged in a random binary tree.
double in_random_tree(std::vector<double> x, std::mt19937_64 &rng) {
  std::shuffle(x.begin(), x.end(), rng);
  std::vector<std::vector<unsigned char>> pool;
  std::size_t at = 0;
  while (at < x.size() || pool.empty()) {
    const std::size_t len = std::min<std::size_t>(x.size() - at, 1 + rng() % 97);
    ExactSum s;
    s.add(x.data() + at, len);
    pool.emplace_back(ExactSum::kBytes);
    s.serialise(pool.back().data());
    at += len;
  }
  while (pool.size() > 1) {
    const std::size_t i = rng() % pool.size();
    std::swap(pool[i], pool.back());
    std::vector<unsigned char> b = pool.back();
    pool.pop_back();
    const std::size_t j = rng() % pool.size();
    ExactSum l, r;
    EXPECT_TRUE(l.deserialise(pool[j].data()));
    EXPECT_TRUE(r.deserialise(b.data()));
    if ((rng() & 1u) != 0)
      std::swap(l, r);
    l.merge(r);
    l.serialise(pool[j].data());
  }
  ExactSum s;
  EXPECT_TRUE(s.deserialise(pool[0].data()));
  return s.round();
}

struct Range {
  const char *name;
  int lo, hi;
  std::size_t n;
};

// Every order and every split gives the bits of the correctly rounded sum:
// the whole exponent range, the subnormals, a narrow range where rounding
// ties are frequent, and sums that cancel to a tiny remainder.
TEST(ExactSum, AnyOrderAndSplitGivesTheCorrectlyRoundedSum) {
  const Range ranges[] = {{"whole range", -1074, 1023, 2000},
                          {"subnormal", -1074, -1020, 500},
                          {"narrow", -3, 3, 3000},
                          {"wide but finite", -300, 300, 1000},
                          {"near overflow", 1000, 1023, 300},
                          {"few", -1074, 1023, 3}};
  std::mt19937_64 rng(20261225);
  for (const Range &r : ranges) {
    SCOPED_TRACE(r.name);
    for (int rep = 0; rep < 8; ++rep) {
      std::vector<double> x = random_values(rng, r.n, r.lo, r.hi);
      if (rep % 2 == 1) {
        // Cancellation: every value also with the opposite sign, plus a
        // few small ones that are then all that remains.
        const std::size_t n = x.size();
        for (std::size_t i = 0; i < n; ++i)
          x.push_back(-x[i]);
        for (double v : random_values(rng, 5, r.lo, std::min(r.lo + 60, r.hi)))
          x.push_back(v);
      }
      const double want = reference(x);
      EXPECT_EQ(bits_of(exact(x)), bits_of(want));
      for (int order = 0; order < 3; ++order) {
        std::vector<double> y = x;
        std::shuffle(y.begin(), y.end(), rng);
        EXPECT_EQ(bits_of(exact(y)), bits_of(want));
        EXPECT_EQ(bits_of(in_random_tree(x, rng)), bits_of(want));
      }
    }
  }
}

struct Case {
  const char *name;
  std::vector<double> x;
  double want;
};

TEST(ExactSum, RoundingTiesOverflowAndSpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double na = of_bits(0x7ff00000000007a2u); // R's NA_real_
  const double e = DBL_EPSILON;
  const std::vector<Case> cases = {
      {"empty", {}, 0.0},
      {"minus zeros", {-0.0, -0.0}, -0.0},
      {"minus and plus zero", {-0.0, 0.0}, 0.0},
      {"exact cancellation", {1.5, -1.5}, 0.0},
      {"tie to even, down", {1.0, e / 2}, 1.0},
      {"tie to even, up", {1.0 + e, e / 2}, 1.0 + 2 * e},
      {"above the tie", {1.0, e / 2, tiny}, 1.0 + e},
      {"below the tie", {1.0, e / 2, -tiny}, 1.0},
      {"subnormals", {tiny, tiny, 3 * tiny}, 5 * tiny},
      {"subnormal to normal", {DBL_MIN / 2, DBL_MIN / 2}, DBL_MIN},
      {"overflow in between only", {DBL_MAX, DBL_MAX, -DBL_MAX}, DBL_MAX},
      {"overflow", {DBL_MAX, DBL_MAX}, inf},
      {"just below the overflow threshold",
       {DBL_MAX, std::ldexp(1.0, 970), -std::ldexp(1.0, 918)},
       DBL_MAX},
      {"at the overflow threshold", {DBL_MAX, std::ldexp(1.0, 970)}, inf},
      {"negative overflow", {-DBL_MAX, -DBL_MAX}, -inf},
      {"infinity wins over finite", {inf, -DBL_MAX, -DBL_MAX}, inf},
      {"minus infinity", {1.0, -inf}, -inf},
      {"infinities of both signs", {inf, 1.0, -inf}, nan},
      {"NaN propagates", {1.0, nan, inf}, nan},
      {"NA over NaN, either order", {nan, na, 2.0}, na}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x = c.x;
    for (int order = 0; order < 2; ++order) {
      const double got = exact(x);
      if (std::isnan(c.want)) {
        ASSERT_TRUE(std::isnan(got));
        // The payload (NA's 1954) survives; quiet bit set.
        EXPECT_EQ(bits_of(got) & 0x0007ffffffffffffu, bits_of(c.want) & 0x0007ffffffffffffu);
      } else {
        EXPECT_EQ(bits_of(got), bits_of(c.want));
      }
      std::reverse(x.begin(), x.end());
    }
  }
}

TEST(ExactSum, SerialisedFormIsCheckedWhenRead) {
  ExactSum s;
  s.add(1.25);
  s.add(-std::numeric_limits<double>::quiet_NaN());
  std::vector<unsigned char> b(ExactSum::kBytes);
  s.serialise(b.data());
  ExactSum t;
  ASSERT_TRUE(t.deserialise(b.data()));
  EXPECT_TRUE(std::isnan(t.round()));
  struct Bad {
    const char *name;
    std::size_t at;
    unsigned char value;
  };
  const Bad bad[] = {{"magic", 0, 0x00},
                     {"unknown flag", 4, 0xff},
                     {"payload past the quiet bit", 14, 0x08},
                     {"top limb out of range", ExactSum::kBytes - 1, 0x40}};
  for (const Bad &d : bad) {
    SCOPED_TRACE(d.name);
    std::vector<unsigned char> c = b;
    c[d.at] = d.value;
    ExactSum u;
    u.add(7.0);
    EXPECT_FALSE(u.deserialise(c.data()));
    EXPECT_EQ(u.round(), 7.0); // left as it was
  }
}

} // namespace
