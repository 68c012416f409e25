// Node grids of the adaptive rule for the standard normal in q dimensions:
// x_k (node-major, M x q) and weights w_k summing to 1.
//  - gauss_hermite(n): the n-point 1-D rule, exact for polynomials of degree
//    2n - 1 against the standard normal.
//  - product_grid(q, n): its q-fold product (degree 2n - 1 in each
//    coordinate), optionally pruned of the nodes whose weight is below
//    kPruneBelow (their total weight is returned, the error bound for an
//    integrand bounded by 1 relative to the normal density).
//  - sparse_grid(q, level): the Smolyak combination of the 1-D rules with
//    1 .. level nodes, exact for polynomials of total degree 2 level - 1,
//    with signed weights; level 1 is the one node 0 (the Laplace
//    approximation).  Points that several tensor rules share are merged.
// Built on the calling thread with std::vector (nothing here calls R).
#ifndef VELMORAN_AGQ_GRID_H
#define VELMORAN_AGQ_GRID_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <vector>

namespace velmoran {
namespace agq {

struct Grid {
  int q = 0;
  std::vector<double> x; // M x q, node-major
  std::vector<double> w;
  double pruned_weight = 0.0;
  std::size_t size() const { return w.size(); }
};

// The 1-D rule by Newton's method on the orthonormal Hermite polynomials in
// long double, from the classical asymptotic starting values, nodes
// symmetric by construction (the middle node of an odd rule is exactly 0);
// weights by the Christoffel function 1 / sum_k p_k(x)^2, which needs no
// derivative and loses nothing for large n.
inline void gauss_hermite(int n, std::vector<double> &nodes, std::vector<double> &weights) {
  nodes.assign(static_cast<std::size_t>(n), 0.0);
  weights.assign(static_cast<std::size_t>(n), 0.0);
  using LD = long double;
  const LD pim4 = 0.7511255444649424828587030047762276930510L; // pi^-1/4
  // Physicists' orthonormal polynomials h_k at t; x = sqrt(2) t.
  auto eval = [&](LD t, LD *pn, LD *pn1, LD *christoffel) {
    LD p1 = pim4, p2 = 0.0L, sum = p1 * p1;
    for (int j = 1; j <= n; ++j) {
      const LD p3 = p2;
      p2 = p1;
      p1 = t * std::sqrt(2.0L / j) * p2 - std::sqrt(static_cast<LD>(j - 1) / j) * p3;
      if (j < n)
        sum = sum + p1 * p1;
    }
    *pn = p1;
    *pn1 = p2;
    *christoffel = sum;
  };
  const int half = (n + 1) / 2;
  LD t = 0.0L, prev1 = 0.0L, prev2 = 0.0L;
  for (int i = 0; i < half; ++i) {
    if (i == 0)
      t = std::sqrt(static_cast<LD>(2 * n + 1)) -
          1.85575L * std::pow(static_cast<LD>(2 * n + 1), -0.16667L);
    else if (i == 1)
      t = prev1 - 1.14L * std::pow(static_cast<LD>(n), 0.426L) / prev1;
    else if (i == 2)
      t = 1.86L * prev1 - 0.86L * prev2;
    else if (i == 3)
      t = 1.91L * prev1 - 0.91L * prev2;
    else
      t = 2.0L * prev1 - prev2;
    if (n % 2 == 1 && i == half - 1)
      t = 0.0L;
    LD pn = 0.0L, pn1 = 0.0L, chr = 0.0L;
    for (int it = 0; it < 100; ++it) {
      eval(t, &pn, &pn1, &chr);
      if (n % 2 == 1 && i == half - 1)
        break;
      const LD dp = std::sqrt(2.0L * n) * pn1;
      const LD step = pn / dp;
      t = t - step;
      if (std::fabs(step) <= 1e-19L * (1.0L + std::fabs(t)))
        break;
    }
    eval(t, &pn, &pn1, &chr);
    prev2 = prev1;
    prev1 = t;
    // Weight of the physicists' rule is 1 / chr (orthonormal), that of the
    // standard normal that divided by sqrt(pi).
    const LD w = 1.0L / (chr * std::sqrt(3.14159265358979323846264338327950288L));
    const LD x = std::sqrt(2.0L) * t;
    nodes[static_cast<std::size_t>(i)] = -static_cast<double>(x);
    nodes[static_cast<std::size_t>(n - 1 - i)] = static_cast<double>(x);
    weights[static_cast<std::size_t>(i)] = weights[static_cast<std::size_t>(n - 1 - i)] =
        static_cast<double>(w);
  }
}

constexpr double kPruneBelow = 1e-14;

inline Grid product_grid(int q, int n, bool prune) {
  std::vector<double> x1, w1;
  gauss_hermite(n, x1, w1);
  Grid g;
  g.q = q;
  std::size_t total = 1;
  for (int a = 0; a < q; ++a)
    total = total * static_cast<std::size_t>(n);
  std::vector<int> idx(static_cast<std::size_t>(q), 0);
  for (std::size_t k = 0; k < total; ++k) {
    // Products in the order of the adaptive routine's own product rule.
    double w = w1[static_cast<std::size_t>(idx[0])];
    for (int a = 1; a < q; ++a)
      w = w * w1[static_cast<std::size_t>(idx[static_cast<std::size_t>(a)])];
    if (prune && w < kPruneBelow) {
      g.pruned_weight = g.pruned_weight + w;
    } else {
      for (int a = 0; a < q; ++a)
        g.x.push_back(x1[static_cast<std::size_t>(idx[static_cast<std::size_t>(a)])]);
      g.w.push_back(w);
    }
    // The last coordinate runs fastest.
    for (int a = q - 1; a >= 0; --a) {
      if (++idx[static_cast<std::size_t>(a)] < n)
        break;
      idx[static_cast<std::size_t>(a)] = 0;
    }
  }
  return g;
}

inline double binomial(int n, int k) {
  double c = 1.0;
  for (int j = 1; j <= k; ++j)
    c = c * static_cast<double>(n - k + j) / static_cast<double>(j);
  return c;
}

inline Grid sparse_grid(int q, int level) {
  std::vector<std::vector<double>> X(static_cast<std::size_t>(level) + 1),
      W(static_cast<std::size_t>(level) + 1);
  for (int l = 1; l <= level; ++l)
    gauss_hermite(l, X[static_cast<std::size_t>(l)], W[static_cast<std::size_t>(l)]);
  std::map<std::vector<double>, long double> points;
  std::vector<int> i(static_cast<std::size_t>(q), 1);
  const int top = q + level - 1;
  for (;;) {
    int norm = 0;
    for (int v : i)
      norm += v;
    if (norm >= std::max(q, level) && norm <= top) {
      const int r = top - norm;
      const double coef = (r % 2 == 0 ? 1.0 : -1.0) * binomial(q - 1, r);
      // Tensor rule of orders i.
      std::vector<int> j(static_cast<std::size_t>(q), 0);
      for (;;) {
        std::vector<double> x(static_cast<std::size_t>(q));
        long double w = coef;
        for (std::size_t a = 0; a < x.size(); ++a) {
          x[a] = X[static_cast<std::size_t>(i[a])][static_cast<std::size_t>(j[a])];
          w = w * W[static_cast<std::size_t>(i[a])][static_cast<std::size_t>(j[a])];
        }
        points[x] += w;
        int a = q - 1;
        for (; a >= 0; --a) {
          const std::size_t ua = static_cast<std::size_t>(a);
          if (++j[ua] < i[ua])
            break;
          j[ua] = 0;
        }
        if (a < 0)
          break;
      }
    }
    // Next multi-index in [1, level]^q (those beyond the top norm are skipped above).
    int a = q - 1;
    for (; a >= 0; --a) {
      const std::size_t ua = static_cast<std::size_t>(a);
      if (++i[ua] <= level)
        break;
      i[ua] = 1;
    }
    if (a < 0)
      break;
  }
  Grid g;
  g.q = q;
  for (const auto &pw : points) {
    if (pw.second == 0.0L)
      continue;
    g.x.insert(g.x.end(), pw.first.begin(), pw.first.end());
    g.w.push_back(static_cast<double>(pw.second));
  }
  return g;
}

} // namespace agq
} // namespace velmoran

#endif
