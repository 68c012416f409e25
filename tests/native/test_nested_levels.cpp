// The nested engine beyond two levels of intercepts, through its .Call
// entry (registered here as the package registers it): vector effects at
// the top, at the bottom and in the middle of three levels.  The value is
// checked against a dense product Gauss-Hermite reference written out
// level by level, the gradient at held anchors against central
// differences of the value, so the sanitizer build walks every vector path.
#include "adaptive_fixture.h"
#include "r_session.h"

#define R_NO_REMAP
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

extern "C" void R_init_velmoran(DllInfo *dll);

namespace {

using NestedFn = SEXP (*)(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                          SEXP, SEXP);

NestedFn nested_entry() {
  static NestedFn fn = [] {
    R_init_velmoran(R_getEmbeddingDllInfo());
    // Through void (*)(), the type a function pointer is converted by.
    const DL_FUNC found = R_FindSymbol("velmoran_nested_eval", "(embedding)", nullptr);
    return reinterpret_cast<NestedFn>(reinterpret_cast<void (*)()>(found));
  }();
  return fn;
}

// A tree of groups: level l has K[l] groups, counts[l][g] children each,
// the bottom clusters size[j] rows; effects q[l] per level, on columns of
// their own (an intercept where q is 1 and `ones` is set).
struct Tree {
  std::vector<int> q;
  std::vector<std::vector<int>> counts;
  std::vector<int> size;
  int N = 0, p = 2;
  std::vector<double> X;
  std::vector<std::vector<double>> Z; // N x q[l], empty for an intercept
  std::vector<int> y, trials;
  // rows[l][g], rows[l][g + 1]: the rows of group g of level l.
  std::vector<std::vector<int>> rows;

  Tree(std::vector<int> q_, std::vector<std::vector<int>> counts_, std::vector<int> size_)
      : q(std::move(q_)), counts(std::move(counts_)), size(std::move(size_)) {
    const int L = levels();
    rows.resize(static_cast<size_t>(L));
    std::vector<int> &bottom = rows[static_cast<size_t>(L - 1)];
    bottom.push_back(0);
    for (int s : size)
      bottom.push_back(bottom.back() + s);
    for (int l = L - 2; l >= 0; --l) {
      std::vector<int> &r = rows[static_cast<size_t>(l)];
      const std::vector<int> &below = rows[static_cast<size_t>(l + 1)];
      int child = 0;
      r.push_back(0);
      for (int c : counts[static_cast<size_t>(l)]) {
        child += c;
        r.push_back(below[static_cast<size_t>(child)]);
      }
    }
    N = bottom.back();
    X.resize(static_cast<size_t>(N * p));
    y.resize(static_cast<size_t>(N));
    trials.assign(static_cast<size_t>(N), 1);
    Z.resize(static_cast<size_t>(L));
    for (int t = 0; t < N; ++t) {
      X[static_cast<size_t>(t)] = 1.0;
      X[static_cast<size_t>(N + t)] = 0.15 * ((t * 7) % 11) - 0.7;
      y[static_cast<size_t>(t)] = (t * 5 + t / 3) % 3 == 0 ? 1 : 0;
    }
    for (int l = 0; l < L; ++l) {
      const int k = q[static_cast<size_t>(l)];
      if (k == 1)
        continue;
      std::vector<double> &z = Z[static_cast<size_t>(l)];
      z.resize(static_cast<size_t>(N * k));
      for (int t = 0; t < N; ++t) {
        z[static_cast<size_t>(t)] = 1.0;
        for (int a = 1; a < k; ++a)
          z[static_cast<size_t>(N * a + t)] = 0.2 * ((t * (3 + a)) % 9) - 0.8;
      }
    }
  }

  int levels() const { return static_cast<int>(q.size()); }
  int groups(int l) const { return static_cast<int>(rows[static_cast<size_t>(l)].size()) - 1; }
  double z(int l, int t, int a) const {
    const std::vector<double> &c = Z[static_cast<size_t>(l)];
    return c.empty() ? 1.0 : c[static_cast<size_t>(N * a + t)];
  }
};

int packed_size(int q) {
  return q * (q + 1) / 2;
}

// par = (beta, the bottom factor, the factors above from the bottom up).
int factor_at(const Tree &t, int l) {
  int at = t.p;
  for (int k = t.levels() - 1; k > l; --k)
    at += packed_size(t.q[static_cast<size_t>(k)]);
  return at;
}

// The dense reference: at every level the product rule of R standard
// normal Gauss-Hermite nodes per effect, not adapted, recursing into the
// children at each node with the shift Z F u added to the group's rows.
class DenseReference {
public:
  DenseReference(const Tree &t, const std::vector<double> &par, int R)
      : t_(t), par_(par), rule_(agqtest::hermite_rule(R)), eta_(static_cast<size_t>(t.N)) {
    for (int r = 0; r < t.N; ++r)
      eta_[static_cast<size_t>(r)] =
          par[0] * t.X[static_cast<size_t>(r)] + par[1] * t.X[static_cast<size_t>(t.N + r)];
  }

  double loglik() {
    double total = 0.0;
    for (int g = 0; g < t_.groups(0); ++g)
      total += group(0, g);
    return total;
  }

private:
  double rows_loglik(int from, int to) const {
    double v = 0.0;
    for (int r = from; r < to; ++r) {
      const double e = eta_[static_cast<size_t>(r)];
      v += t_.y[static_cast<size_t>(r)] * e -
           (e > 0 ? e + std::log1p(std::exp(-e)) : std::log1p(std::exp(e)));
    }
    return v;
  }

  double group(int l, int g) {
    const int q = t_.q[static_cast<size_t>(l)], R = rule_.M;
    const double *F = par_.data() + factor_at(t_, l);
    const int from = t_.rows[static_cast<size_t>(l)][static_cast<size_t>(g)];
    const int to = t_.rows[static_cast<size_t>(l)][static_cast<size_t>(g + 1)];
    int first_child = 0;
    if (l + 1 < t_.levels())
      for (int c = 0; c < g; ++c)
        first_child += t_.counts[static_cast<size_t>(l)][static_cast<size_t>(c)];
    int points = 1;
    for (int a = 0; a < q; ++a)
      points *= R;
    double shift = -std::numeric_limits<double>::infinity();
    std::vector<double> terms(static_cast<size_t>(points));
    for (int k = 0; k < points; ++k) {
      double u[3] = {}, b[3] = {}, logw = 0.0;
      for (int a = 0, rest = k; a < q; ++a, rest /= R) {
        u[a] = rule_.nodes[static_cast<size_t>(rest % R)];
        logw += std::log(rule_.weights[static_cast<size_t>(rest % R)]);
      }
      // b = F u, F lower triangular packed by columns.
      for (int c = 0, at = 0; c < q; ++c)
        for (int a = c; a < q; ++a, ++at)
          b[a] += F[at] * u[c];
      for (int r = from; r < to; ++r)
        for (int a = 0; a < q; ++a)
          eta_[static_cast<size_t>(r)] += t_.z(l, r, a) * b[a];
      double v = 0.0;
      if (l + 1 == t_.levels())
        v = rows_loglik(from, to);
      else
        for (int c = 0; c < t_.counts[static_cast<size_t>(l)][static_cast<size_t>(g)]; ++c)
          v += group(l + 1, first_child + c);
      for (int r = from; r < to; ++r)
        for (int a = 0; a < q; ++a)
          eta_[static_cast<size_t>(r)] -= t_.z(l, r, a) * b[a];
      terms[static_cast<size_t>(k)] = logw + v;
      shift = std::max(shift, logw + v);
    }
    double sum = 0.0;
    for (double v : terms)
      sum += std::exp(v - shift);
    return shift + std::log(sum);
  }

  const Tree &t_;
  const std::vector<double> &par_;
  agqtest::Rule rule_;
  std::vector<double> eta_;
};

struct Evaluation {
  double loglik = 0.0;
  std::vector<double> gradient;
};

// One evaluation by the .Call entry at M nodes per effect at every level:
// anchors chosen afresh (held == nullptr; they are then kept in *chosen,
// preserved) or held.
Evaluation evaluate(const Tree &t, const std::vector<double> &par, int M, SEXP held, SEXP *chosen) {
  const agqtest::Rule rule = agqtest::hermite_rule(M);
  const int L = t.levels();
  Evaluation e;
  std::string error;
  const bool ok = vtest::run_catching_r_error(
      [&] {
        int np = 0;
        auto keep = [&np](SEXP x) {
          PROTECT(x);
          ++np;
          return x;
        };
        auto doubles = [&](const std::vector<double> &v, int rows, int cols) {
          SEXP x = keep(cols > 0 ? Rf_allocMatrix(REALSXP, rows, cols)
                                 : Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())));
          for (size_t i = 0; i < v.size(); ++i)
            REAL(x)[i] = v[i];
          return x;
        };
        auto ints = [&](const std::vector<int> &v) {
          SEXP x = keep(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size())));
          for (size_t i = 0; i < v.size(); ++i)
            INTEGER(x)[i] = v[i];
          return x;
        };
        SEXP Z = keep(Rf_allocVector(VECSXP, L));
        SEXP counts = keep(Rf_allocVector(VECSXP, L - 1));
        SEXP rules = keep(Rf_allocVector(VECSXP, L));
        SEXP one = keep(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(one, 0, doubles(rule.nodes, 0, 0));
        SET_VECTOR_ELT(one, 1, doubles(rule.weights, 0, 0));
        for (int l = 0; l < L; ++l) {
          const int q = t.q[static_cast<size_t>(l)];
          if (q > 1)
            SET_VECTOR_ELT(Z, l, doubles(t.Z[static_cast<size_t>(l)], t.N, q));
          SET_VECTOR_ELT(rules, l, one);
          if (l + 1 < L)
            SET_VECTOR_ELT(counts, l, ints(t.counts[static_cast<size_t>(l)]));
        }
        SEXP res = keep(nested_entry()(
            keep(Rf_mkString("logit")), doubles(par, 0, 0), doubles(t.X, t.N, t.p), ints(t.y),
            ints(t.trials), R_NilValue, Z, counts, ints(t.size), rules,
            held != nullptr ? held : R_NilValue, keep(Rf_ScalarLogical(held == nullptr)),
            keep(Rf_ScalarLogical(FALSE)), R_NilValue));
        e.loglik = REAL(VECTOR_ELT(res, 0))[0];
        SEXP g = VECTOR_ELT(res, 1);
        e.gradient.assign(REAL(g), REAL(g) + XLENGTH(g));
        if (chosen != nullptr) {
          *chosen = VECTOR_ELT(res, 4);
          R_PreserveObject(*chosen);
        }
        UNPROTECT(np);
      },
      &error);
  EXPECT_TRUE(ok) << error;
  return e;
}

struct LevelsCase {
  const char *name;
  Tree tree;
  std::vector<double> par;
  int reference_nodes;
};

std::vector<LevelsCase> levels_cases() {
  return {
      {"vector top",
       Tree({2, 1}, {{2, 1, 3}}, {3, 4, 2, 5, 3, 4}),
       {-0.3, 0.4, 0.7, 0.6, 0.2, 0.4},
       30},
      {"vector bottom",
       Tree({1, 2}, {{2, 1, 3}}, {3, 4, 2, 5, 3, 4}),
       {-0.3, 0.4, 0.5, -0.2, 0.3, 0.8},
       30},
      {"three levels",
       Tree({1, 1, 1}, {{2, 1}, {2, 1, 2}}, {3, 4, 2, 3, 4}),
       {-0.2, 0.5, 0.6, 0.5, 0.8},
       30},
      {"three levels, vector middle",
       Tree({1, 2, 1}, {{2, 1}, {2, 1, 2}}, {3, 4, 2, 3, 4}),
       {-0.2, 0.5, 0.6, 0.5, 0.1, 0.3, 0.8},
       20},
  };
}

TEST(NestedLevels, ValueMatchesDenseReferenceAndGradientIsExact) {
  for (const LevelsCase &c : levels_cases()) {
    SCOPED_TRACE(c.name);
    SEXP anchors = nullptr;
    const Evaluation fresh = evaluate(c.tree, c.par, 10, nullptr, &anchors);
    ASSERT_NE(anchors, nullptr);
    DenseReference reference(c.tree, c.par, c.reference_nodes);
    EXPECT_NEAR(fresh.loglik, reference.loglik(), 1e-7);
    ASSERT_EQ(fresh.gradient.size(), c.par.size());

    // At held anchors the value is a smooth function of the parameters and
    // its gradient the engine's exact one.
    const Evaluation held = evaluate(c.tree, c.par, 10, anchors, nullptr);
    EXPECT_TRUE(vtest::bits_equal(&held.loglik, &fresh.loglik, 1));
    for (size_t j = 0; j < c.par.size(); ++j) {
      const double h = 1e-5;
      std::vector<double> up = c.par, down = c.par;
      up[j] += h;
      down[j] -= h;
      const double diff = (evaluate(c.tree, up, 10, anchors, nullptr).loglik -
                           evaluate(c.tree, down, 10, anchors, nullptr).loglik) /
                          (2 * h);
      EXPECT_NEAR(held.gradient[j], diff, 1e-8) << "parameter " << j;
    }
    R_ReleaseObject(anchors);
  }
}

} // namespace
