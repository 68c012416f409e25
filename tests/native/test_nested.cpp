// The nested entry point through the public header: with no outer effect it
// is the one-level rule of the inner groups, with no inner effect the
// one-level rule of the top groups, and its argument checks refuse what
// would read out of bounds.
#include "adaptive_fixture.h"
#include "r_session.h"

#include <velmoran.h>

#include <string>
#include <vector>

namespace {

// Three top groups of 2, 3 and 1 inner groups; binary responses.
struct NestedData {
  int N = 23, p = 2, K1 = 3, K2 = 6;
  // The sizes must agree with the counts above: inner_size adds up to N (3 + 5 + 2 + 4 + 3 + 6 =
  // 23) and inner_count to K2 (2 + 3 + 1 = 6).
  std::vector<int> inner_size = {3, 5, 2, 4, 3, 6}, inner_count = {2, 3, 1};
  std::vector<double> X;
  std::vector<int> y, trials;
  // X holds N * p = 46 values column by column, the intercept first; these literal lengths have to
  // change together with N and p.
  NestedData() : X(46), y(23), trials(23, 1) {
    for (int t = 0; t < N; ++t) {
      X[static_cast<size_t>(t)] = 1.0;
      X[static_cast<size_t>(N + t)] = 0.1 * (t % 7) - 0.3;
      // 5t + 3 is divisible by 3 exactly when t is, so every third row from t = 0 is a one: 8 of
      // the 23.
      y[static_cast<size_t>(t)] = (t * 5 + 3) % 3 == 0 ? 1 : 0;
    }
  }
};

struct NestedResult {
  double loglik = 0.0;
  // The gradient has one entry per parameter: the two betas, then the inner and the outer effect.
  std::vector<double> grad = std::vector<double>(4), anchor = std::vector<double>(6);
};

// A null error means the call has to succeed; a non-null one means it has to be refused, and
// receives the message. A null inner_count falls back to the counts in d, so a caller overrides
// only what it wants to spoil.
NestedResult nested(const NestedData &d, const std::vector<double> &par, int M,
                    std::string *error = nullptr, const int *inner_count = nullptr,
                    const char *name = "logit", int adapt = 1) {
  const agqtest::Rule rule = agqtest::hermite_rule(M);
  NestedResult r;
  const char *family = name;
  const bool ok = vtest::run_catching_r_error(
      [&] {
        // The same M-point rule serves both levels, hence the nodes, weights and M appear twice.
        agq_nested_eval(&family, par.data(), &d.p, d.X.data(), d.y.data(), nullptr, d.trials.data(),
                        nullptr, &d.N, d.inner_size.data(), &d.K2,
                        inner_count != nullptr ? inner_count : d.inner_count.data(), &d.K1,
                        rule.nodes.data(), rule.weights.data(), &M, rule.nodes.data(),
                        rule.weights.data(), &M, nullptr, &adapt, nullptr, r.anchor.data(),
                        &r.loglik, r.grad.data(), nullptr, nullptr, nullptr, nullptr, nullptr);
      },
      error);
  EXPECT_EQ(ok, error == nullptr) << (error != nullptr ? *error : "");
  return r;
}

// The log-likelihood alone is requested from the one-level entry, with csize splitting the same N
// rows into clusters; its sizes must add up to N.
double one_level(const NestedData &d, const std::vector<double> &par, const std::vector<int> &csize,
                 int M) {
  const agqtest::Rule rule = agqtest::hermite_rule(M);
  const char *family = "logit";
  const int dims = 1, grid = 0, K = static_cast<int>(csize.size());
  double loglik = 0.0;
  EXPECT_TRUE(vtest::run_catching_r_error([&] {
    agq_eval(&family, &dims, par.data(), &d.p, d.X.data(), nullptr, d.y.data(), nullptr,
             d.trials.data(), nullptr, nullptr, nullptr, &d.N, csize.data(), &K, rule.nodes.data(),
             rule.weights.data(), &M, &grid, nullptr, nullptr, &loglik, nullptr, nullptr, nullptr,
             nullptr, nullptr);
  }));
  return loglik;
}

TEST(Nested, OneLevelLimits) {
  const NestedData d;
  // No outer effect: the inner groups are the clusters.
  const NestedResult inner = nested(d, {-0.2, 0.5, 0.9, 0.0}, 12);
  EXPECT_TRUE(
      vtest::near_rel(one_level(d, {-0.2, 0.5, 0.9}, d.inner_size, 12), inner.loglik, 1e-13));
  // No inner effect: the top groups are the clusters.
  const NestedResult top = nested(d, {-0.2, 0.5, 0.0, 0.9}, 12);
  // Each top group pools the rows of its inner groups: 3 + 5 = 8, 2 + 4 + 3 = 9 and 6.
  EXPECT_TRUE(vtest::near_rel(one_level(d, {-0.2, 0.5, 0.9}, {8, 9, 6}, 12), top.loglik, 1e-10));
}

TEST(Nested, RefusesInconsistentArguments) {
  const NestedData d;
  const std::vector<double> par = {-0.2, 0.5, 0.6, 0.8};
  // These add up to 5, one short of K2 = 6, so the last inner group would belong to no top group.
  const std::vector<int> short_count = {2, 3, 0};
  // Each case spoils a single argument and leaves the rest valid, so the expected message
  // identifies the check that fired.
  struct Case {
    const char *name;
    const int *count;
    const char *family;
    int adapt;
    const char *message;
  } cases[] = {
      {"inner groups lost", short_count.data(), "logit", 1,
       "the counts of level 1 add up to 5 but level 2 has 6 groups"},
      {"two-part model", nullptr, "twopart", 1, "no nested model"},
      {"held anchors missing", nullptr, "logit", 0, "anchor is NULL but held anchors"},
      {"adapt not a flag", nullptr, "logit", 2, "adapt is 2"},
  };
  for (const Case &c : cases) {
    std::string error;
    nested(d, par, 5, &error, c.count, c.family, c.adapt);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
}

} // namespace
