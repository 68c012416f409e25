// Units of the adaptive core on their own: the packed linear algebra in Q
// dimensions (factors checked by their defining identities, derivatives by
// central differences) and the node grids (moments of the standard normal
// integrated exactly up to the degree of each rule).
#include "../../src/agq/grid.h"
#include "../../src/agq/linalg.h"
#include "../../src/agq/radix_order.h"
#include "adaptive_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

namespace {

using namespace velmoran::agq;

// A random symmetric positive definite H = A A^T + Q I / 2, packed.
template <int Q> void random_spd(std::mt19937 &rng, double *H) {
  std::normal_distribution<double> nd;
  double A[Q][Q];
  for (auto &row : A)
    for (double &a : row)
      a = nd(rng);
  for (int c = 0; c < Q; ++c)
    for (int a = c; a < Q; ++a) {
      double v = a == c ? 0.5 * Q : 0.0;
      for (int k = 0; k < Q; ++k)
        v += A[a][k] * A[c][k];
      H[at<Q>(a, c)] = v;
    }
}

template <int Q> void check_factors(std::mt19937 &rng) {
  SCOPED_TRACE("Q = " + std::to_string(Q));
  double H[packed<Q>], C[packed<Q>], L[packed<Q>], S[Q][Q], Cf[Q][Q], Lf[Q][Q];
  random_spd<Q>(rng, H);
  unpack_symmetric<Q>(H, S);
  ASSERT_TRUE(cholesky<Q>(H, C));
  const double log_det_L = inverse_factor<Q>(H, L);
  unpack_lower<Q>(C, Cf);
  unpack_lower<Q>(L, Lf);
  // C C^T = H, and L^T H L = I (L L^T = H^-1).
  double log_det_C = 0.0;
  for (int a = 0; a < Q; ++a) {
    log_det_C += std::log(Cf[a][a]);
    for (int c = 0; c < Q; ++c) {
      double cc = 0.0, lhl = 0.0;
      for (int k = 0; k < Q; ++k) {
        cc += Cf[a][k] * Cf[c][k];
        for (int m = 0; m < Q; ++m)
          lhl += Lf[k][a] * S[k][m] * Lf[m][c];
      }
      EXPECT_NEAR(cc, S[a][c], 1e-12 * Q);
      EXPECT_NEAR(lhl, a == c ? 1.0 : 0.0, 1e-12 * Q);
    }
  }
  EXPECT_NEAR(log_det_L, -log_det_C, 1e-12 * Q);
  // The solve: H s = g.
  double g[Q], s[Q];
  std::normal_distribution<double> nd;
  for (double &v : g)
    v = nd(rng);
  cholesky_solve<Q>(C, g, s);
  for (int a = 0; a < Q; ++a) {
    double v = 0.0;
    for (int c = 0; c < Q; ++c)
      v += S[a][c] * s[c];
    EXPECT_NEAR(v, g[a], 1e-12 * Q);
  }
  // A matrix that is not positive definite is refused.
  double bad[packed<Q>];
  for (int k = 0; k < packed<Q>; ++k)
    bad[k] = H[k];
  bad[at<Q>(Q - 1, Q - 1)] = -1.0;
  EXPECT_FALSE(cholesky<Q>(bad, C));
  // The derivative of L and of log|L| along a symmetric dH, by central
  // differences of inverse_factor.
  double dH[Q][Q];
  for (int c = 0; c < Q; ++c)
    for (int a = c; a < Q; ++a)
      dH[a][c] = dH[c][a] = nd(rng);
  double dL[packed<Q>];
  const double dlog = inverse_factor_derivative<Q>(L, dH, dL);
  const double h = 1e-6;
  double Hp[packed<Q>], Hm[packed<Q>], Lp[packed<Q>], Lm[packed<Q>];
  for (int c = 0; c < Q; ++c)
    for (int a = c; a < Q; ++a) {
      Hp[at<Q>(a, c)] = H[at<Q>(a, c)] + h * dH[a][c];
      Hm[at<Q>(a, c)] = H[at<Q>(a, c)] - h * dH[a][c];
    }
  const double lp = inverse_factor<Q>(Hp, Lp), lm = inverse_factor<Q>(Hm, Lm);
  EXPECT_NEAR(dlog, (lp - lm) / (2 * h), 1e-7);
  for (int k = 0; k < packed<Q>; ++k)
    EXPECT_NEAR(dL[k], (Lp[k] - Lm[k]) / (2 * h), 1e-7) << "entry " << k;
  // F^T S F for a lower-triangular F.
  double Fp[packed<Q>], F[Q][Q], out[Q][Q];
  for (double &v : Fp)
    v = nd(rng);
  unpack_lower<Q>(Fp, F);
  congruence<Q>(F, S, out);
  for (int m = 0; m < Q; ++m)
    for (int n = 0; n < Q; ++n) {
      double v = 0.0;
      for (int a = 0; a < Q; ++a)
        for (int c = 0; c < Q; ++c)
          v += F[a][m] * S[a][c] * F[c][n];
      EXPECT_NEAR(out[m][n], v, 1e-11 * Q * Q);
    }
}

TEST(AgqLinearAlgebra, FactorsSolvesAndDerivativesUpToSixDimensions) {
  std::mt19937 rng(11);
  for (int rep = 0; rep < 3; ++rep) {
    check_factors<1>(rng);
    check_factors<2>(rng);
    check_factors<3>(rng);
    check_factors<4>(rng);
    check_factors<5>(rng);
    check_factors<6>(rng);
  }
}

// E prod_a x_a^k_a under the standard normal: prod (k_a - 1)!! for even k_a.
double normal_moment(const std::vector<int> &k) {
  double m = 1.0;
  for (int e : k) {
    if (e % 2 == 1)
      return 0.0;
    for (int j = e - 1; j > 0; j -= 2)
      m *= j;
  }
  return m;
}

// sum_k w_k prod_a x_ka^k_a, and in *scale the sum of the absolute terms
// (the size of the rounding error of the sum).
double grid_moment(const Grid &g, const std::vector<int> &k, double *scale = nullptr) {
  long double sum = 0.0L, abs_sum = 0.0L;
  for (size_t i = 0; i < g.size(); ++i) {
    long double v = g.w[i];
    for (int a = 0; a < g.q; ++a)
      v *= std::pow(static_cast<long double>(g.x[i * static_cast<size_t>(g.q) + a]), k[a]);
    sum += v;
    abs_sum += std::fabs(v);
  }
  if (scale)
    *scale = static_cast<double>(abs_sum);
  return static_cast<double>(sum);
}

// Every exponent vector with entries up to `each` and total up to `total`.
void for_exponents(int q, int each, int total,
                   const std::function<void(const std::vector<int> &)> &f) {
  std::vector<int> k(static_cast<size_t>(q), 0);
  for (;;) {
    int sum = 0;
    for (int e : k)
      sum += e;
    if (sum <= total)
      f(k);
    int a = q - 1;
    for (; a >= 0; --a) {
      if (++k[static_cast<size_t>(a)] <= each)
        break;
      k[static_cast<size_t>(a)] = 0;
    }
    if (a < 0)
      return;
  }
}

TEST(AgqGrid, GaussHermiteMatchesAnIndependentRule) {
  for (int n : {1, 2, 5, 10, 20, 40, 80}) {
    std::vector<double> x, w;
    gauss_hermite(n, x, w);
    const agqtest::Rule ref = agqtest::hermite_rule(n);
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(x[static_cast<size_t>(i)], ref.nodes[static_cast<size_t>(i)],
                  1e-12 * (1 + std::fabs(x[static_cast<size_t>(i)])))
          << "n = " << n << " node " << i;
      EXPECT_NEAR(w[static_cast<size_t>(i)] / ref.weights[static_cast<size_t>(i)], 1.0, 1e-10)
          << "n = " << n << " weight " << i;
    }
  }
}

TEST(AgqGrid, ProductGridsIntegrateEachCoordinateToTheirDegree) {
  for (int q = 1; q <= 3; ++q)
    for (int n : {1, 3, 6}) {
      const Grid g = product_grid(q, n, false);
      EXPECT_EQ(g.size(), static_cast<size_t>(std::pow(n, q)));
      for_exponents(q, 2 * n - 1, q * (2 * n - 1), [&](const std::vector<int> &k) {
        double scale = 0.0;
        const double m = grid_moment(g, k, &scale);
        EXPECT_NEAR(m, normal_moment(k), 1e-13 * scale + 1e-15) << "q = " << q << " n = " << n;
      });
    }
}

TEST(AgqGrid, PrunedProductGridsLoseOnlyTheWeightTheyReport) {
  const Grid full = product_grid(4, 10, false), pruned = product_grid(4, 10, true);
  EXPECT_LT(pruned.size(), full.size() * 9 / 10);
  double kept = 0.0;
  for (double w : pruned.w)
    kept += w;
  EXPECT_NEAR(kept + pruned.pruned_weight, 1.0, 1e-13);
  EXPECT_GT(pruned.pruned_weight, 0.0);
  EXPECT_LT(pruned.pruned_weight, 1e-11);
  // Moments up to degree 6 move by no more than the pruned weight times
  // the largest monomial at a pruned node (|x| < 4.9 for 10 nodes).
  for_exponents(4, 6, 6, [&](const std::vector<int> &k) {
    EXPECT_NEAR(grid_moment(pruned, k), grid_moment(full, k), pruned.pruned_weight * 1e5);
  });
}

TEST(AgqGrid, SparseGridsIntegrateTotalDegreeExactlyWithSignedWeights) {
  for (int q = 2; q <= 6; ++q)
    for (int level = 1; level <= (q >= 5 ? 4 : 6); ++level) {
      const Grid g = sparse_grid(q, level);
      bool negative = false;
      for (double w : g.w)
        negative = negative || w < 0.0;
      if (level >= 4) {
        EXPECT_TRUE(negative) << "q = " << q << " level = " << level;
      }
      for_exponents(q, 2 * level - 1, 2 * level - 1, [&](const std::vector<int> &k) {
        double scale = 0.0;
        const double m = grid_moment(g, k, &scale);
        EXPECT_NEAR(m, normal_moment(k), 1e-13 * scale + 1e-15)
            << "q = " << q << " level = " << level;
      });
      // In four dimensions and more, fewer points than the product rule of
      // the same degree in each coordinate.
      if (level >= 3 && q >= 4) {
        EXPECT_LT(g.size(), static_cast<size_t>(std::pow(level, q)));
      }
    }
  // Nested rules: the grids of the 1-D Genz-Keister rules 1, 3, 9 reach
  // level 8; beyond it the grid is empty (refused by the callers).
  EXPECT_FALSE(sparse_grid(2, kMaxSparseLevel).w.empty());
  EXPECT_TRUE(sparse_grid(2, kMaxSparseLevel + 1).w.empty());
  {}
  EXPECT_EQ(sparse_grid(5, 1).size(), 1u); // the Laplace approximation
}

// The allocation's order of hull steps: every value's place against a
// stable comparison sort, over values in many binades and in one (where the
// high digits are shared and their passes skipped), subnormals and ties.
TEST(AgqRadixOrder, MatchesAStableDescendingSort) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<double>> cases;
  std::vector<double> wide(5000), narrow(5000), ties(3000);
  for (double &v : wide)
    v = std::exp(unit(rng) * 80.0 - 60.0);
  for (double &v : narrow)
    v = 1.0 + unit(rng);
  for (std::size_t k = 0; k < ties.size(); ++k)
    ties[k] = static_cast<double>(k % 7) + 0.5;
  cases.push_back(wide);
  cases.push_back(narrow);
  cases.push_back(ties);
  cases.push_back({4.9e-324, 1e-310, 2.2250738585072014e-308, 1e300, 1e-310, 3.0});
  cases.push_back({});
  cases.push_back({2.5});
  for (const std::vector<double> &values : cases) {
    std::vector<std::size_t> want(values.size());
    std::iota(want.begin(), want.end(), std::size_t{0});
    std::stable_sort(want.begin(), want.end(),
                     [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
    std::vector<std::size_t> got;
    descending_order(values, got);
    EXPECT_EQ(got, want) << values.size() << " values";
  }
}

} // namespace
