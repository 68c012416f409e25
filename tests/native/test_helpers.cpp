// The exported matrix helpers: sizes by value, column-major arrays, and the
// one console message of the library.
#include "r_session.h"

#include <velmoran.h>

#include <R_ext/Error.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Each test calls one exported helper on small column-major arrays and compares the result bit for
// bit, so a changed order of operations or a lost sign of zero shows up. Outputs usually start
// filled with NaN or another marker, which reveals elements that were skipped and elements that
// should not have been touched. The last three tests check the fixtures' own quadrature rule,
// point generator and R error trap.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string kMismatch = "Error - Columns of matrix a do not match rows of B\n";

TEST(Iniz, ClearsExactlyNElements) {
  std::vector<double> x = {1.5, -0.0, kNaN, 7.0};
  iniz(x.data(), 3);
  EXPECT_TRUE(vtest::bits_equal(x, {0.0, 0.0, 0.0, 7.0}));
}

TEST(Iniz, WritesNothingForNonPositiveCounts) {
  // INT_MIN is written as a difference because 2147483648 does not fit an int, and its negation
  // would give the list a second type.
  for (int n : {0, -1, -2147483647 - 1}) {
    std::vector<double> x = {kNaN, 2.0};
    const std::vector<double> before = x;
    iniz(x.data(), n);
    EXPECT_TRUE(vtest::bits_equal(x, before)) << "n = " << n;
  }
}

TEST(Matprod, SumsProductsFromZeroInAscendingInnerIndex) {
  // A is 2 x 3, B is 3 x 2.  Row 0 times column 0 is 1 + 1e17 - 1e17: summed
  // in ascending k from 0.0 the 1 is absorbed (ulp of 1e17 is 16) and the
  // element is 0; any other order or a fused multiply-add gives 1.
  const std::vector<double> A = {1.0, 2.0, 1e17, 3.0, -1e17, 4.0};
  const std::vector<double> B = {1.0, 1.0, 1.0, 0.5, -1.0, 0.25};
  std::vector<double> C(4, kNaN);
  const std::string printed =
      vtest::capture_console([&] { matprod(A.data(), B.data(), 2, 3, 3, 2, C.data()); });
  EXPECT_EQ(printed, "");
  // Written out with the grouping that matprod must follow; c10 is 2 + 3 + 4 = 9 and c11 is 1 - 3
  // + 1 = -1.
  const double c00 = ((0.0 + 1.0 * 1.0) + 1e17 * 1.0) + -1e17 * 1.0;
  const double c10 = ((0.0 + 2.0 * 1.0) + 3.0 * 1.0) + 4.0 * 1.0;
  const double c01 = ((0.0 + 1.0 * 0.5) + 1e17 * -1.0) + -1e17 * 0.25;
  const double c11 = ((0.0 + 2.0 * 0.5) + 3.0 * -1.0) + 4.0 * 0.25;
  EXPECT_EQ(c00, 0.0);
  EXPECT_TRUE(vtest::bits_equal(C, {c00, c10, c01, c11}));
}

TEST(Matprod, AppliesLowerTriangularFactorToVector) {
  const double r00 = 1.25, r10 = -0.7, r11 = 0.3;
  const std::vector<double> R = {r00, r10, 0.0, r11};
  const std::vector<double> z = {0.9, -1.1};
  std::vector<double> b(2, kNaN);
  matprod(R.data(), z.data(), 2, 2, 2, 1, b.data());
  // The zero above the diagonal is multiplied like any other element: 0.0 * -1.1 is -0.0, which
  // leaves the first sum unchanged.
  EXPECT_TRUE(vtest::bits_equal(b, {(0.0 + r00 * z[0]) + 0.0 * z[1], r10 * z[0] + r11 * z[1]}));
}

TEST(Matprod, MismatchPrintsMessageOnceAndLeavesOutputAlone) {
  struct Case {
    int nrA, ncA, nrB, ncB;
  };
  const std::vector<double> A(6, 1.0), B(6, 1.0);
  // The second and third cases have an empty result and the last has an empty A, yet each still
  // reports the mismatch: the inner dimensions are compared before any shortcut for empty sizes.
  for (const Case &c : {Case{2, 3, 2, 2}, Case{0, 3, 2, 2}, Case{2, 3, 2, 0}, Case{0, 0, 1, 0}}) {
    std::vector<double> C = {kNaN, 5.0, -0.0, 3.0};
    const std::vector<double> before = C;
    const std::string printed = vtest::capture_console(
        [&] { matprod(A.data(), B.data(), c.nrA, c.ncA, c.nrB, c.ncB, C.data()); });
    // Equality with the whole captured text, not a search within it, is what proves the message
    // appears only once.
    EXPECT_EQ(printed, kMismatch) << c.nrA << "x" << c.ncA << " times " << c.nrB << "x" << c.ncB;
    EXPECT_TRUE(vtest::bits_equal(C, before));
  }
}

TEST(Matprod, EmptyInnerDimensionGivesZeros) {
  std::vector<double> C(5, kNaN);
  // A 2 x 0 by 0 x 2 product is a 2 x 2 matrix of empty sums. The inputs may be null since there
  // is no element to read, and the fifth NaN guards the end of C.
  matprod(nullptr, nullptr, 2, 0, 0, 2, C.data());
  EXPECT_TRUE(vtest::bits_equal(C, {0.0, 0.0, 0.0, 0.0, kNaN}));
}

TEST(Matprod, NoRowsWritesNothing) {
  const std::vector<double> A(4, 1.0), B(4, 1.0);
  std::vector<double> C(4, kNaN);
  matprod(A.data(), B.data(), 0, 2, 2, 2, C.data());
  EXPECT_TRUE(vtest::bits_equal(C, std::vector<double>(4, kNaN)));
}

TEST(Trasp, TransposesAndCopiesBitsUnchanged) {
  const std::vector<double> A = {1, 2, 3, 4, 5, 6};
  std::vector<double> At(6, kNaN);
  trasp(A.data(), 2, 3, At.data());
  // The rows of A are 1 3 5 and 2 4 6, and they become the columns of At.
  EXPECT_TRUE(vtest::bits_equal(At, {1, 3, 5, 2, 4, 6}));

  // Signed zero and a NaN payload survive the copy.
  const std::vector<double> B = {-0.0, std::nan("7")};
  std::vector<double> Bt(2, 1.0);
  trasp(B.data(), 1, 2, Bt.data());
  EXPECT_TRUE(vtest::bits_equal(Bt, B));
}

TEST(Trasp, EmptyDimensionWritesNothing) {
  const std::vector<double> A(4, 1.0);
  for (auto dims : {std::pair<int, int>{0, 2}, {2, 0}, {-1, 2}}) {
    std::vector<double> At(4, kNaN);
    trasp(A.data(), dims.first, dims.second, At.data());
    EXPECT_TRUE(vtest::bits_equal(At, std::vector<double>(4, kNaN)))
        << dims.first << " x " << dims.second;
  }
}

TEST(GetRt, UnpacksLowerTriangleByColumnsAndLeavesUpperAlone) {
  const std::vector<double> v = {1.5, -0.25, 0.75, 11.0, 12.0, 13.0};
  struct Case {
    // Length of the packed vector, not the side of R.
    int q;
    std::vector<double> expected; // R starts as all 9.0
  };
  // The side n is the largest with n(n+1)/2 <= q, and R is stored with n rows. So q = 3, 4 and 5
  // all fill a 2 x 2 matrix, where 0.75 lands at index 3, while q = 6 gives a 3 x 3 one, where
  // 0.75 lands at index 2. Surplus entries of v are ignored.
  const std::vector<Case> cases = {
      {3, {1.5, -0.25, 9.0, 0.75, 9.0, 9.0, 9.0, 9.0, 9.0}},
      {4, {1.5, -0.25, 9.0, 0.75, 9.0, 9.0, 9.0, 9.0, 9.0}},
      {5, {1.5, -0.25, 9.0, 0.75, 9.0, 9.0, 9.0, 9.0, 9.0}},
      {1, {1.5, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0}},
      {2, {1.5, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0}},
      {6, {1.5, -0.25, 0.75, 9.0, 11.0, 12.0, 9.0, 9.0, 13.0}},
      {0, std::vector<double>(9, 9.0)},
      {-3, std::vector<double>(9, 9.0)},
  };
  for (const Case &c : cases) {
    std::vector<double> R(9, 9.0);
    getRt(v.data(), c.q, R.data());
    EXPECT_TRUE(vtest::bits_equal(R, c.expected)) << "q = " << c.q;
  }
}

// The harness itself: the rules that the other tests build fixtures from.
TEST(Harness, GaussLegendreIntegratesPolynomialsOfDegreeTwoMMinusOne) {
  for (int M : {1, 2, 5, 20, 60}) {
    std::vector<double> x, w;
    vtest::gauss_legendre(M, &x, &w);
    for (int d = 0; d <= 2 * M - 1; ++d) {
      double s = 0;
      for (int k = 0; k < M; ++k)
        s += w[k] * std::pow(x[k], d);
      // The integral of x^d over [-1, 1]: odd powers cancel, and d = 2 gives 2/3.
      const double exact = d % 2 == 1 ? 0.0 : 2.0 / (d + 1);
      EXPECT_TRUE(vtest::near_rel(exact, s, 1e-13, 1e-14)) << "M = " << M << ", degree " << d;
    }
    // Nodes mirror each other exactly. For odd M the middle node is its own mirror, and 0.0 and
    // -0.0 differ in bits, so a zero is accepted there separately.
    for (int k = 0; k < M; ++k)
      EXPECT_TRUE(vtest::same_bits(x[k], -x[M - 1 - k]) || (x[k] == 0 && M % 2 == 1));
  }
}

TEST(Harness, QmcPointsAreInsideTheUnitIntervalAndDifferByCluster) {
  const int K = 7, M = 9;
  const std::vector<double> U = vtest::qmc_points(K, M, 3);
  ASSERT_EQ(U.size(), static_cast<size_t>(K * M));
  for (double u : U)
    EXPECT_TRUE(u > 0.0 && u < 1.0) << u;
  EXPECT_NE(U[0], U[1]);
  // The same arguments must reproduce the same points, or fixtures built on them would change
  // between calls.
  EXPECT_TRUE(vtest::bits_equal(U, vtest::qmc_points(K, M, 3)));
}

TEST(Harness, RErrorsAreCaughtWithTheirMessage) {
  std::string message;
  // Rf_error does not return to its caller, so false here means the call was cut short; the empty
  // lambda below completes and gives true.
  EXPECT_FALSE(
      vtest::run_catching_r_error([] { Rf_error("velmoran: %s is %d", "K", -1); }, &message));
  EXPECT_EQ(message, "velmoran: K is -1");
  EXPECT_TRUE(vtest::run_catching_r_error([] {}, &message));
}

} // namespace
