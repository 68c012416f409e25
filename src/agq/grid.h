// Node grids of the adaptive rule for the standard normal in q dimensions:
// x_k (node-major, M x q) and weights w_k summing to 1.
//  - gauss_hermite(n): the n-point 1-D rule, exact for polynomials of degree
//    2n - 1 against the standard normal.
//  - product_grid(q, n): its q-fold product (degree 2n - 1 in each
//    coordinate), optionally pruned of the nodes whose weight is below
//    kPruneBelow (their total weight is returned, the error bound for an
//    integrand bounded by 1 relative to the normal density).
//  - sparse_grid(q, level): the Smolyak combination of nested Genz-Keister
//    rules (level l: the smallest of degree 2 l - 1 or more), exact for
//    polynomials of total degree 2 level - 1, with signed weights; level 1
//    is the one node 0 (the Laplace approximation).  Points that several
//    tensor rules share (the rules are nested) are merged; an empty grid
//    means a level beyond kMaxSparseLevel.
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

// Solves A x = b (n x n, row-major) by elimination with partial pivoting in
// long double; false if singular.
inline bool solve_dense(std::vector<long double> A, std::vector<long double> b, std::size_t n,
                        std::vector<long double> &x) {
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(A[r * n + c]) > std::fabs(A[piv * n + c]))
        piv = r;
    if (A[piv * n + c] == 0.0L)
      return false;
    for (std::size_t k = 0; k < n; ++k)
      std::swap(A[c * n + k], A[piv * n + k]);
    std::swap(b[c], b[piv]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const long double f = A[r * n + c] / A[c * n + c];
      for (std::size_t k = c; k < n; ++k)
        A[r * n + k] -= f * A[c * n + k];
      b[r] -= f * b[c];
    }
  }
  x.assign(n, 0.0L);
  for (std::size_t r = n; r-- > 0;) {
    long double v = b[r];
    for (std::size_t k = r + 1; k < n; ++k)
      v -= A[r * n + k] * x[k];
    x[r] = v / A[r * n + r];
  }
  return true;
}

// p_0(t) .. p_(n-1)(t), the orthonormal Hermite polynomials of the standard
// normal: x p_k = sqrt(k+1) p_(k+1) + sqrt(k) p_(k-1).
inline void hermite_basis(long double t, std::size_t n, std::vector<long double> &p) {
  p.assign(n, 0.0L);
  p[0] = 1.0L;
  if (n > 1)
    p[1] = t;
  for (std::size_t k = 1; k + 1 < n; ++k)
    p[k + 1] = (t * p[k] - std::sqrt(static_cast<long double>(k)) * p[k - 1]) /
               std::sqrt(static_cast<long double>(k + 1));
}

// The nested Genz-Keister rules of 1, 3, 9, 19 and 35 points (degrees 1, 5,
// 15, 29, 51): each is the previous one's nodes plus m new ones (2, 6, 10,
// 16) placed for the highest degree an extension can reach
// (Kronrod-Patterson): the roots of the degree-m polynomial orthogonal to
// every polynomial of lower degree under the signed weight pi(x) phi(x), pi
// the monic polynomial of the old nodes; the weights then make the rule
// interpolatory.  In the orthonormal basis the products integrate in closed
// form, E p_i p_j p_k = sqrt(i! j! k!) / ((s-i)! (s-j)! (s-k)!) with
// s = (i + j + k) / 2, so nothing is formed from raw moments; long double
// throughout.  rules[r] holds the rule of kGenzKeister[r] points; false if
// an extension fails (a root not real), which the tests would catch.
constexpr int kGenzKeister[] = {1, 3, 9, 19, 35};
constexpr int kGenzKeisterDegree[] = {1, 5, 15, 29, 51};
// The 19- and 35-point extensions come out of long double with too few
// digits (their moments miss beyond degree 18), so the grids use the rules
// of 1, 3 and 9 points: Smolyak levels up to 8.
constexpr int kGenzKeisterUsed = 3;

struct Rule1D {
  std::vector<double> x, w;
};

inline bool build_genz_keister(std::vector<Rule1D> &rules) {
  using LD = long double;
  auto triple = [](int i, int j, int k) -> LD {
    if ((i + j + k) % 2 != 0)
      return 0.0L;
    const int s = (i + j + k) / 2;
    if (s < i || s < j || s < k)
      return 0.0L;
    auto lf = [](int v) { return std::lgamma(static_cast<LD>(v) + 1.0L); };
    return std::exp(0.5L * (lf(i) + lf(j) + lf(k)) - lf(s - i) - lf(s - j) - lf(s - k));
  };
  std::vector<LD> x = {0.0L};
  rules.clear();
  for (int level = 0; level < kGenzKeisterUsed; ++level) {
    if (level > 0) {
      const int m = kGenzKeister[level] - static_cast<int>(x.size());
      // pi in the p basis.
      std::vector<LD> a(1, 1.0L);
      for (LD root : x) {
        std::vector<LD> b(a.size() + 1, 0.0L);
        for (std::size_t k = 0; k < a.size(); ++k) {
          b[k + 1] += std::sqrt(static_cast<LD>(k + 1)) * a[k];
          if (k > 0)
            b[k - 1] += std::sqrt(static_cast<LD>(k)) * a[k];
          b[k] -= root * a[k];
        }
        a = b;
      }
      // q = p_m + sum_(k<m) c_k p_k with E q pi p_j = 0 for j < m.
      const std::size_t um = static_cast<std::size_t>(m);
      std::vector<LD> A(um * um), rhs(um), c;
      for (int j = 0; j < m; ++j)
        for (int k = 0; k <= m; ++k) {
          LD v = 0.0L;
          for (int l = 0; l < static_cast<int>(a.size()); ++l)
            v += a[static_cast<std::size_t>(l)] * triple(k, l, j);
          if (k < m)
            A[static_cast<std::size_t>(j) * um + static_cast<std::size_t>(k)] = v;
          else
            rhs[static_cast<std::size_t>(j)] = -v;
        }
      if (!solve_dense(A, rhs, um, c))
        return false;
      c.push_back(1.0L);
      auto q = [&](LD t) {
        std::vector<LD> p;
        hermite_basis(t, um + 1, p);
        LD v = 0.0L;
        for (std::size_t k = 0; k <= um; ++k)
          v += c[k] * p[k];
        return v;
      };
      std::vector<LD> roots;
      const LD edge = 12.0L, step = 1.0L / 1024.0L;
      LD fl = q(-edge);
      for (LD t = -edge + step; t <= edge; t += step) {
        const LD ft = q(t);
        if ((fl < 0.0L) != (ft < 0.0L)) {
          LD lo = t - step, hi = t, flo = fl;
          for (int it = 0; it < 80; ++it) {
            const LD mid = 0.5L * (lo + hi), fm = q(mid);
            if ((fm < 0.0L) == (flo < 0.0L)) {
              lo = mid;
              flo = fm;
            } else {
              hi = mid;
            }
          }
          roots.push_back(0.5L * (lo + hi));
        }
        fl = ft;
      }
      if (roots.size() != um)
        return false;
      // The nodes come in pairs +-x exactly.
      for (std::size_t k = 0; k < um / 2; ++k) {
        const LD r = 0.5L * (roots[um - 1 - k] - roots[k]);
        roots[k] = -r;
        roots[um - 1 - k] = r;
      }
      x.insert(x.end(), roots.begin(), roots.end());
    }
    std::vector<LD> sorted = x;
    std::sort(sorted.begin(), sorted.end());
    // Interpolatory weights: sum_i w_i p_j(x_i) = [j = 0] for j < n.
    const std::size_t n = sorted.size();
    std::vector<LD> V(n * n), e(n, 0.0L), w, p;
    e[0] = 1.0L;
    for (std::size_t i = 0; i < n; ++i) {
      hermite_basis(sorted[i], n, p);
      for (std::size_t j = 0; j < n; ++j)
        V[j * n + i] = p[j];
    }
    if (!solve_dense(V, e, n, w))
      return false;
    Rule1D r;
    for (std::size_t i = 0; i < n; ++i) {
      r.x.push_back(static_cast<double>(sorted[i]));
      r.w.push_back(static_cast<double>(w[i]));
    }
    rules.push_back(r);
  }
  return true;
}

// The Genz-Keister rule of Smolyak level l (exact to degree 2 l - 1 at
// least): the smallest nested rule of that degree.
inline const Rule1D *genz_keister_level(int level) {
  static std::vector<Rule1D> rules;
  static const bool built = build_genz_keister(rules);
  if (!built)
    return nullptr;
  for (int r = 0; r < kGenzKeisterUsed; ++r)
    if (kGenzKeisterDegree[r] >= 2 * level - 1)
      return &rules[static_cast<std::size_t>(r)];
  return nullptr;
}

// The deepest Smolyak level the nested rules reach.
constexpr int kMaxSparseLevel = 8;

inline Grid sparse_grid(int q, int level) {
  std::vector<std::vector<double>> X(static_cast<std::size_t>(level) + 1),
      W(static_cast<std::size_t>(level) + 1);
  for (int l = 1; l <= level; ++l) {
    const Rule1D *r = genz_keister_level(l);
    if (r == nullptr)
      return Grid{};
    X[static_cast<std::size_t>(l)] = r->x;
    W[static_cast<std::size_t>(l)] = r->w;
  }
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
          if (++j[ua] < static_cast<int>(X[static_cast<std::size_t>(i[ua])].size()))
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
