// The adaptive rule with q = 3 to 6 correlated effects, against a reference
// that shares nothing with the library's algebra: the mode by Newton in long
// double, the upper-triangular square root C^-T of H^-1 (the library uses a
// lower one) and a dense product Gauss-Hermite grid of high order from the
// fixture's own 1-D rule, all in long double.
#include "adaptive_fixture.h"
#include "agq_calls.h"
#include "exact_sum.h"
#include "r_session.h"

#include "../../src/agq/grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using LD = long double;

// Matrices are stored column by column, N rows each, with the observations of a cluster in
// consecutive rows. Entries 0 and 1 of par are beta and the lower triangle of F follows, column by
// column, so for q = 3 par has 2 + 6 = 8 entries.
struct Data {
  bool poisson = false;
  int q = 3, p = 2, N = 0, K = 0;
  std::vector<int> csize, y, trials;
  std::vector<double> X, Z, par; // par: beta, packed F
};

// Intercept and one covariate in X; Z = (1, x_1, .., x_{q-1}).
Data simulate(bool poisson, int q, int K, int min_size, int max_size, unsigned seed) {
  Data d;
  d.poisson = poisson;
  d.q = q;
  d.K = K;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> size(min_size, max_size);
  std::normal_distribution<double> nd;
  for (int i = 0; i < K; ++i)
    d.csize.push_back(size(rng));
  for (int s : d.csize)
    d.N += s;
  const size_t N = static_cast<size_t>(d.N), Q = static_cast<size_t>(q);
  d.X.assign(N * 2, 1.0);
  d.Z.assign(N * Q, 1.0);
  for (size_t t = 0; t < N; ++t) {
    d.X[t + N] = nd(rng);
    // Column 1 of Z copies the covariate of X instead of drawing a new one, so that covariate has
    // a random slope. At q = 1 the loop is skipped and Z holds only the intercept.
    for (size_t a = 1; a < Q; ++a)
      d.Z[t + N * a] = a == 1 ? d.X[t + N] : nd(rng);
  }
  d.par = {poisson ? 0.3 : -0.2, 0.4};
  // For q = 3 this appends 0.6, 0.15, 0.15, 0.55, -0.15, 0.5: the diagonal shrinks by 0.05 per
  // row, and the (2, 1) entry is negative because 2 + 1 is divisible by 3.
  for (int c = 0; c < q; ++c)
    for (int a = c; a < q; ++a)
      d.par.push_back(a == c ? 0.6 - 0.05 * a : 0.15 * ((a + c) % 3 == 0 ? -1.0 : 1.0));
  // Responses from the model at its own parameters.
  size_t t = 0;
  for (int i = 0; i < K; ++i) {
    std::vector<double> b(Q, 0.0), z(Q);
    for (double &v : z)
      v = nd(rng);
    // Starts past the two betas and walks the packed triangle in the order it was filled, which
    // gives b = F z.
    size_t k = 2;
    for (size_t c = 0; c < Q; ++c)
      for (size_t a = c; a < Q; ++a, ++k)
        b[a] += d.par[k] * z[c];
    // t is not reset between clusters; it runs over all N rows in step with csize.
    for (int j = 0; j < d.csize[static_cast<size_t>(i)]; ++j, ++t) {
      double eta = d.par[0] + d.par[1] * d.X[t + N];
      for (size_t a = 0; a < Q; ++a)
        eta += d.Z[t + N * a] * b[a];
      if (poisson)
        d.y.push_back(std::poisson_distribution<int>(std::exp(eta))(rng));
      else
        d.y.push_back(std::uniform_real_distribution<double>()(rng) < 1 / (1 + std::exp(-eta)));
    }
  }
  d.trials.assign(N, 1);
  return d;
}

// ---- the reference ----------------------------------------------------------

struct ClusterRef {
  // Held by reference, so the Data object must outlive this one.
  const Data &d;
  size_t start, size;
  std::vector<LD> eta0; // X beta
  std::vector<std::vector<LD>> F;

  ClusterRef(const Data &data, size_t s, size_t n) : d(data), start(s), size(n) {
    const size_t N = static_cast<size_t>(d.N), Q = static_cast<size_t>(d.q);
    for (size_t t = s; t < s + n; ++t)
      eta0.push_back(static_cast<LD>(d.par[0]) + static_cast<LD>(d.par[1]) * d.X[t + N]);
    // The full square with zeros above the diagonal, so that h can sum over all index pairs when
    // it forms F^T W F.
    F.assign(Q, std::vector<LD>(Q, 0.0L));
    size_t k = 2;
    for (size_t c = 0; c < Q; ++c)
      for (size_t a = c; a < Q; ++a, ++k)
        F[a][c] = d.par[k];
  }

  // h(z), and its gradient and negative Hessian when asked for.
  LD h(const std::vector<LD> &z, std::vector<LD> *g = nullptr,
       std::vector<std::vector<LD>> *H = nullptr) const {
    // h is the log of the cluster's integrand in z, without the constants log y! and (q / 2) log(2
    // pi). The comparison with the library holds only while both sides leave out the same terms.
    const size_t N = static_cast<size_t>(d.N), Q = z.size();
    std::vector<LD> b(Q, 0.0L), S(Q, 0.0L);
    std::vector<std::vector<LD>> W(Q, std::vector<LD>(Q, 0.0L));
    for (size_t a = 0; a < Q; ++a)
      for (size_t c = 0; c <= a; ++c)
        b[a] += F[a][c] * z[c];
    LD value = 0.0L;
    for (size_t j = 0; j < size; ++j) {
      const size_t t = start + j;
      LD eta = eta0[j];
      for (size_t a = 0; a < Q; ++a)
        eta += static_cast<LD>(d.Z[t + N * a]) * b[a];
      const LD y = d.y[t];
      LD r, w;
      if (d.poisson) {
        const LD mu = std::exp(eta);
        value += y * eta - mu;
        r = y - mu;
        w = mu;
      } else {
        const LD pi = 1.0L / (1.0L + std::exp(-eta));
        // log(1 + e^eta), arranged so that exp never sees a positive argument and cannot overflow.
        // For eta = 30 it is 30 + log1p(e^-30).
        value += y * eta - (eta > 0 ? eta + std::log1p(std::exp(-eta)) : std::log1p(std::exp(eta)));
        r = y - pi;
        w = pi * (1.0L - pi);
      }
      // Accumulates S = Z^T r and W = Z^T diag(w) Z. With these canonical links w is both the
      // variance and the negative second derivative in eta, so W is the exact curvature in b.
      for (size_t a = 0; a < Q; ++a) {
        S[a] += r * d.Z[t + N * a];
        for (size_t c = 0; c < Q; ++c)
          W[a][c] += w * d.Z[t + N * a] * d.Z[t + N * c];
      }
    }
    for (size_t a = 0; a < Q; ++a)
      value -= 0.5L * z[a] * z[a];
    if (g) {
      g->assign(Q, 0.0L);
      for (size_t c = 0; c < Q; ++c) {
        for (size_t a = 0; a < Q; ++a)
          (*g)[c] += F[a][c] * S[a];
        (*g)[c] -= z[c];
      }
    }
    // H = I + F^T W F. As w is never negative, the eigenvalues are at least 1 up to rounding,
    // which is what chol needs for its square roots.
    if (H) {
      H->assign(Q, std::vector<LD>(Q, 0.0L));
      for (size_t m = 0; m < Q; ++m)
        for (size_t n = 0; n < Q; ++n) {
          LD v = m == n ? 1.0L : 0.0L;
          for (size_t a = 0; a < Q; ++a)
            for (size_t c = 0; c < Q; ++c)
              v += F[a][m] * W[a][c] * F[c][n];
          (*H)[m][n] = v;
        }
    }
    return value;
  }

  // Lower Cholesky factor of a symmetric positive definite matrix.
  static std::vector<std::vector<LD>> chol(const std::vector<std::vector<LD>> &A) {
    // Reads only the lower triangle of A and leaves zeros above the diagonal of C. There is no
    // pivot check: a negative pivot would turn into NaN.
    const size_t Q = A.size();
    std::vector<std::vector<LD>> C(Q, std::vector<LD>(Q, 0.0L));
    for (size_t j = 0; j < Q; ++j) {
      LD s = A[j][j];
      for (size_t k = 0; k < j; ++k)
        s -= C[j][k] * C[j][k];
      C[j][j] = std::sqrt(s);
      for (size_t i = j + 1; i < Q; ++i) {
        LD v = A[i][j];
        for (size_t k = 0; k < j; ++k)
          v -= C[i][k] * C[j][k];
        C[i][j] = v / C[j][j];
      }
    }
    return C;
  }

  // Log of the cluster's integral: Newton finds the mode of h, the Cholesky factor of H there
  // scales the nodes, and an n^q product rule sums the ratio to the Gaussian at the mode.
  LD loglik(int n) const {
    const size_t Q = static_cast<size_t>(d.q);
    std::vector<LD> z(Q, 0.0L), g;
    std::vector<std::vector<LD>> H;
    // Full Newton steps from z = 0 with no step halving. H s = g is solved in two halves, C u = g
    // forwards and then C^T s = u backwards; the cap ends the loop if rounding keeps the step
    // above the threshold.
    for (int it = 0; it < 100; ++it) {
      h(z, &g, &H);
      const auto C = chol(H);
      std::vector<LD> u(Q), s(Q);
      for (size_t a = 0; a < Q; ++a) {
        LD v = g[a];
        for (size_t k = 0; k < a; ++k)
          v -= C[a][k] * u[k];
        u[a] = v / C[a][a];
      }
      // The test comes before the decrement, so the unsigned index visits Q - 1 down to 0 and
      // stops without being used after it wraps.
      for (size_t a = Q; a-- > 0;) {
        LD v = u[a];
        for (size_t k = a + 1; k < Q; ++k)
          v -= C[k][a] * s[k];
        s[a] = v / C[a][a];
      }
      LD step = 0.0L;
      for (size_t a = 0; a < Q; ++a) {
        z[a] += s[a];
        step += std::fabs(s[a]);
      }
      if (step < 1e-17L)
        break;
    }
    // The H left by the loop belongs to the point before the last step, so value and curvature are
    // taken again at the final z.
    const LD hmax = h(z, nullptr, &H);
    const auto C = chol(H);
    // z = zhat + C^-T x: solve C^T v = x.
    LD log_det = 0.0L;
    // The Jacobian of z = zhat + C^-T x: log |det C^-T| is minus the sum of the logs of the
    // diagonal.
    for (size_t a = 0; a < Q; ++a)
      log_det -= std::log(C[a][a]);
    const agqtest::Rule rule = agqtest::hermite_rule(n);
    std::vector<size_t> idx(Q, 0);
    LD sum = 0.0L;
    for (;;) {
      std::vector<LD> x(Q), v(Q), zk(Q);
      LD w = 1.0L, xx = 0.0L;
      for (size_t a = 0; a < Q; ++a) {
        x[a] = rule.nodes[idx[a]];
        w *= rule.weights[idx[a]];
        xx += x[a] * x[a];
      }
      for (size_t a = Q; a-- > 0;) {
        LD s = x[a];
        for (size_t k = a + 1; k < Q; ++k)
          s -= C[k][a] * v[k];
        v[a] = s / C[a][a];
      }
      for (size_t a = 0; a < Q; ++a)
        zk[a] = z[a] + v[a];
      // Subtracting hmax keeps exp in range, and 0.5 xx cancels the normal density that the rule's
      // weights already carry. If h were exactly quadratic, every exponent would be 0 and the sum
      // would be just the sum of the weights.
      sum += w * std::exp(h(zk) - hmax + 0.5L * xx);
      // Counts through the n^q index tuples like an odometer, last digit fastest. With n = 2, (0,
      // 1, 1) becomes (1, 0, 0) and breaks at a = 0; (1, 1, 1) resets every digit, and the failed
      // test wraps a to the largest size_t, which ends the outer loop.
      size_t a = Q;
      while (a-- > 0) {
        if (++idx[a] < static_cast<size_t>(n))
          break;
        idx[a] = 0;
      }
      if (a == static_cast<size_t>(-1))
        break;
    }
    return hmax + log_det + std::log(sum);
  }
};

// Clusters are independent, so their log integrals add; start moves on by each size to the
// cluster's first row.
LD reference_loglik(const Data &d, int n) {
  LD total = 0.0L;
  size_t start = 0;
  for (int s : d.csize) {
    total += ClusterRef(d, start, static_cast<size_t>(s)).loglik(n);
    start += static_cast<size_t>(s);
  }
  return total;
}

// ---- the library --------------------------------------------------------------

const double kTight[2] = {1e-14, 200};

// Everything begins as NaN, so an output that was not written fails the comparisons instead of
// passing as 0.
struct Result {
  double loglik = NAN;
  std::vector<double> grad, cl, cs;
};

// One evaluation with the 1-D rule of n nodes (product over q), or the
// explicit grid g.
Result evaluate(const Data &d, const std::vector<double> &par, int n,
                const velmoran::agq::Grid *g = nullptr, bool cluster = false,
                std::vector<double> *modes = nullptr) {
  Result r;
  r.grad.assign(par.size(), NAN);
  if (cluster) {
    r.cl.assign(static_cast<size_t>(d.K), NAN);
    r.cs.assign(static_cast<size_t>(d.K) * par.size(), NAN);
  }
  std::vector<double> nodes, weights;
  int M = n, grid = 0;
  // With an explicit grid n is ignored and M counts whole points; otherwise M is the number of
  // nodes per dimension.
  if (g) {
    M = static_cast<int>(g->size());
    grid = 1;
    nodes.resize(g->x.size());
    // Grid keeps the q coordinates of a point together, while the call takes them column by
    // column. With q = 3 and 125 points, coordinate 2 of point 4 moves from x[14] to nodes[254].
    for (size_t k = 0; k < g->size(); ++k)
      for (int a = 0; a < d.q; ++a)
        nodes[k + g->size() * static_cast<size_t>(a)] =
            g->x[k * static_cast<size_t>(d.q) + static_cast<size_t>(a)];
    weights = g->w;
  } else {
    const agqtest::Rule rule = agqtest::hermite_rule(n);
    nodes = rule.nodes;
    weights = rule.weights;
  }
  const char *family = d.poisson ? "poisson" : "logit";
  double info[2];
  // An R error is recorded as a test failure here, but the function still returns its Result.
  EXPECT_TRUE(vtest::run_catching_r_error([&] {
    agq_eval(&family, &d.q, par.data(), &d.p, d.X.data(), d.Z.data(), d.y.data(), nullptr,
             d.poisson ? nullptr : d.trials.data(), nullptr, nullptr, nullptr, &d.N, d.csize.data(),
             &d.K, nodes.data(), weights.data(), &M, &grid, kTight, modes ? modes->data() : nullptr,
             &r.loglik, r.grad.data(), cluster ? r.cl.data() : nullptr,
             cluster ? r.cs.data() : nullptr, nullptr, info);
  }));
  return r;
}

struct Case {
  const char *name;
  bool poisson;
  int q;
};
const Case kCases[] = {{"logit q=3", false, 3},
                       {"poisson q=3", true, 3},
                       {"logit q=4", false, 4},
                       {"poisson q=4", true, 4}};

TEST(AdaptiveDims, LogLikelihoodMatchesALongDoubleDenseGrid) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Data d = simulate(c.poisson, c.q, 4, 4, 8, 20 + static_cast<unsigned>(c.q));
    // The order drops with q because the cost is n^q: 32^3 = 32768 points per cluster against 20^4
    // = 160000.
    const int dense = c.q == 3 ? 32 : 20;
    const double ref = static_cast<double>(reference_loglik(d, dense));
    // The reference has converged in its order.
    EXPECT_NEAR(static_cast<double>(reference_loglik(d, dense - 4)), ref, 1e-7);
    const double product = evaluate(d, d.par, c.q == 3 ? 16 : 12).loglik;
    EXPECT_NEAR(product, ref, 1e-6);
    // The sparse grid of level 8 (the deepest of the nested rules) is far
    // less accurate on these small skewed clusters.
    const velmoran::agq::Grid sparse = velmoran::agq::sparse_grid(c.q, 8);
    EXPECT_NEAR(evaluate(d, d.par, 0, &sparse).loglik, ref, 5e-3);
    // The error at small rules, for the record.
    for (int n : {1, 3, 5, 7, 10}) {
      const double e = evaluate(d, d.par, n).loglik - ref;
      std::printf("[ errors   ] %s product %d^%d: %.2e\n", c.name, n, c.q, e);
    }
    // These errors are only printed, not bounded; the one check left is that each call completes.
    for (int level : {2, 3, 4, 5, 6, 7, 8}) {
      const velmoran::agq::Grid g = velmoran::agq::sparse_grid(c.q, level);
      std::printf("[ errors   ] %s sparse level %d (%zu points): %.2e\n", c.name, level, g.size(),
                  evaluate(d, d.par, 0, &g).loglik - ref);
    }
  }
}

TEST(AdaptiveDims, GradientIsTheCentralDifferenceOfTheLogLikelihood) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Data d = simulate(c.poisson, c.q, 5, 3, 9, 40 + static_cast<unsigned>(c.q));
    const velmoran::agq::Grid sparse = velmoran::agq::sparse_grid(c.q, 4);
    for (const velmoran::agq::Grid *g :
         {static_cast<const velmoran::agq::Grid *>(nullptr), &sparse}) {
      // Four nodes need not be accurate: the gradient is compared with differences of the same
      // approximate value, not of the exact likelihood.
      const int n = 4;
      const Result at = evaluate(d, d.par, n, g);
      for (size_t j = 0; j < d.par.size(); ++j) {
        // Noise in the value is divided by 2h = 2e-5, so 1e-12 becomes 5e-8, still inside the
        // tolerance. This is why the modes are found with kTight.
        const double h = 1e-5;
        std::vector<double> up = d.par, down = d.par;
        up[j] += h;
        down[j] -= h;
        const double fd = (evaluate(d, up, n, g).loglik - evaluate(d, down, n, g).loglik) / (2 * h);
        EXPECT_NEAR(at.grad[j], fd, 1e-6 * std::max(1.0, std::fabs(fd)))
            << "parameter " << j << (g ? " sparse" : " product");
      }
    }
  }
}

TEST(AdaptiveDims, ThreadsAndTheExplicitGridChangeNoBits) {
  const Data d = simulate(false, 3, 300, 3, 9, 77);
  setenv("VELMORAN_NUM_THREADS", "1", 1);
  const Result one = evaluate(d, d.par, 5, nullptr, true);
  setenv("VELMORAN_NUM_THREADS", "8", 1);
  const Result many = evaluate(d, d.par, 5, nullptr, true);
  // Keeps the thread setting from reaching later tests in the same process.
  unsetenv("VELMORAN_NUM_THREADS");
  EXPECT_TRUE(vtest::same_bits(one.loglik, many.loglik));
  EXPECT_TRUE(vtest::bits_equal(one.grad, many.grad));
  EXPECT_TRUE(vtest::bits_equal(one.cs, many.cs));
  // The totals are the correctly rounded sums of the per-cluster outputs,
  // taken here from the last cluster back.
  velmoran::ExactSum total;
  // A correctly rounded sum does not depend on the order of its terms, whereas a plain running sum
  // generally would differ in the last bits when reversed.
  for (size_t i = one.cl.size(); i-- > 0;)
    total.add(one.cl[i]);
  EXPECT_TRUE(vtest::same_bits(total.round(), one.loglik));
  for (size_t j = 0; j < one.grad.size(); ++j) {
    velmoran::ExactSum s;
    for (int i = d.K; i-- > 0;)
      s.add(one.cs[static_cast<size_t>(i) + static_cast<size_t>(d.K) * j]);
    EXPECT_TRUE(vtest::same_bits(s.round(), one.grad[j])) << j;
  }
  // The product rule handed over as an explicit grid of the same points in
  // the same order gives the same bits.
  const agqtest::Rule rule = agqtest::hermite_rule(5);
  velmoran::agq::Grid g;
  g.q = 3;
  // The last coordinate runs fastest, and the weights are multiplied from left to right. Another
  // order of points or factors could round differently and break the comparison of bits.
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 5; ++k) {
        g.x.insert(g.x.end(),
                   {rule.nodes[static_cast<size_t>(i)], rule.nodes[static_cast<size_t>(j)],
                    rule.nodes[static_cast<size_t>(k)]});
        g.w.push_back(rule.weights[static_cast<size_t>(i)] * rule.weights[static_cast<size_t>(j)] *
                      rule.weights[static_cast<size_t>(k)]);
      }
  const Result explicit_grid = evaluate(d, d.par, 0, &g, true);
  EXPECT_TRUE(vtest::same_bits(explicit_grid.loglik, one.loglik));
  EXPECT_TRUE(vtest::bits_equal(explicit_grid.grad, one.grad));
}

// At a huge factor the cluster likelihood falls as 1 / |det F| (Poisson
// clusters with counts, whose likelihood in b decays in every direction):
// the value stays on the log scale although F^T W F overflows beyond 1e154,
// and a warm start from the modes of a factor of order 1 (where every mean
// saturates) reaches the same value.
TEST(AdaptiveDims, HugeFactorsKeepTheLogScale) {
  for (int q : {1, 2, 3}) {
    SCOPED_TRACE("q = " + std::to_string(q));
    Data d = simulate(true, q, 30, 6, 10, 91);
    const std::vector<double> base = d.par;
    auto at_scale = [&](double scale, std::vector<double> *modes) {
      std::vector<double> par = base;
      // Scales only the factor; the betas in entries 0 and 1 and the simulated counts stay as they
      // are.
      for (size_t k = 2; k < par.size(); ++k)
        par[k] *= scale;
      return evaluate(d, par, 6, nullptr, false, modes);
    };
    // NaN entries ask for a cold start. The call at scale 1 is made only to fill this array with
    // its modes.
    std::vector<double> modes(static_cast<size_t>(d.K * q), NAN);
    at_scale(1.0, &modes);
    // The squares straddle the range of double: 1e140 squared is 1e280, but 1e155 squared would be
    // 1e310, above the maximum of about 1.8e308.
    const double scales[] = {1e100, 1e140, 1e155, 1e300};
    double last = at_scale(scales[0], nullptr).loglik;
    for (int k = 1; k < 4; ++k) {
      const Result r = at_scale(scales[k], nullptr);
      // Scaling F by s multiplies |det F| by s^q in each of the K clusters. For q = 1, going from
      // 1e100 to 1e140 lowers the value by 30 * 40 * log(10), about 2763.
      const double slope = -static_cast<double>(d.K * q) * std::log(scales[k] / scales[k - 1]);
      EXPECT_NEAR(r.loglik - last, slope, 1e-9 * std::fabs(slope)) << scales[k];
      for (double g : r.grad)
        EXPECT_TRUE(std::isfinite(g)) << scales[k];
      last = r.loglik;
    }
    const Result cold = at_scale(1e155, nullptr), warm = at_scale(1e155, &modes);
    EXPECT_NEAR(warm.loglik, cold.loglik, 1e-9 * std::fabs(cold.loglik));
  }
}

} // namespace
