// Behaviour of the adaptive entry points beyond accuracy: warm starts,
// thread counts, identities between models at degenerate parameters, the
// Poisson limit of the negative binomial, and the size checks.
#include "adaptive_fixture.h"
#include "exact_sum.h"
#include "r_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace {

using agqtest::Data;
using agqtest::Family;
using agqtest::LD;
using agqtest::Result;
using agqtest::Rule;
using agqtest::Scenario;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Model {
  const char *name;
  Scenario setup;
  double intercept, sd;
};

// One data set per entry point.
const Model kModels[] = {
    {"logit1", {Family::Logit, 1, 40, 0, 30, 1.2, -0.2, 1, false, 2.0, 21}, -0.1, 1.0},
    {"probit1", {Family::Probit, 1, 40, 0, 30, 0.9, 0.1, 3, false, 2.0, 22}, 0.0, 0.8},
    {"pois1", {Family::Poisson, 1, 40, 0, 20, 0.8, 1.0, 1, false, 2.0, 23}, 1.1, 0.7},
    {"nb1", {Family::NegBin, 1, 40, 0, 20, 0.8, 1.0, 1, false, 2.0, 24}, 0.9, 0.6},
    {"logit2", {Family::Logit, 2, 40, 0, 30, 1.2, -0.2, 2, false, 2.0, 25}, -0.1, 1.0},
    {"probit2", {Family::Probit, 2, 40, 0, 30, 0.9, 0.1, 1, false, 2.0, 26}, 0.0, 0.8},
    {"pois2", {Family::Poisson, 2, 40, 0, 20, 0.8, 1.0, 1, false, 2.0, 27}, 1.1, 0.7},
    {"nb2", {Family::NegBin, 2, 40, 0, 20, 0.8, 1.0, 1, false, 3.0, 28}, 0.9, 0.6},
};

const Rule &rule_for(int dims) {
  static const Rule one = agqtest::hermite_rule(10), two = agqtest::hermite_rule(7);
  return dims == 1 ? one : two;
}

// Warm-started Newton converges to the same modes (to about the tolerance,
// 1e-10 posterior sd): the log-likelihood and gradient, which depend on the
// modes only at second order or through the rule's error, agree with a cold
// start far more closely, and fewer steps are taken.
TEST(AdaptiveBehaviour, WarmStartAgreesWithColdStartInFewerSteps) {
  for (const Model &m : kModels) {
    SCOPED_TRACE(m.name);
    const Data d = agqtest::simulate(m.setup);
    const Rule &rule = rule_for(d.dims);
    std::vector<double> par = agqtest::parameters(d, m.intercept, m.sd);
    std::vector<double> modes(static_cast<size_t>(d.K * d.dims), kNaN);
    Result first;
    agqtest::evaluate(d, par, rule, &first, false, &modes);
    // The next parameter vector of an optimiser: a small move.
    for (double &v : par)
      v += 0.02;
    Result warm, cold;
    agqtest::evaluate(d, par, rule, &warm, true, &modes);
    agqtest::evaluate(d, par, rule, &cold, true);
    EXPECT_TRUE(vtest::near_rel(cold.loglik, warm.loglik, 1e-13));
    for (size_t j = 0; j < par.size(); ++j)
      EXPECT_TRUE(vtest::near_rel(cold.grad[j], warm.grad[j], 1e-10, 1e-12)) << "parameter " << j;
    for (size_t k = 0; k < cold.cluster_re.size(); ++k)
      EXPECT_TRUE(vtest::near_rel(cold.cluster_re[k], warm.cluster_re[k], 1e-8, 1e-10)) << k;
    EXPECT_LT(warm.info[0], cold.info[0]);
    EXPECT_EQ(warm.info[1], 0.0);
    // The modes written back are the standardized modes behind cluster_re.
    const double sd = par[static_cast<size_t>(d.p)];
    for (int i = 0; i < d.K; ++i)
      EXPECT_TRUE(vtest::near_rel(warm.cluster_re[static_cast<size_t>(i)],
                                  sd * modes[static_cast<size_t>(i)], 1e-15, 1e-300));
  }
}

// Stale starts after the factor grew fiftyfold: the modes of the previous
// call sit where exp(eta) overflows (10, -10 and 1e6 posterior sd) or far up
// its wall (3, where each Newton step gains one unit of eta and the cap is
// hit).  Every start gives the cold start's results to the tolerance: the
// skewed probit posteriors at this spread turn the 1e-10 sd left in the
// mode into up to 3e-11 relative in the value, through the rule's error.
TEST(AdaptiveBehaviour, StaleStartsFarFromTheModeGiveTheColdResult) {
  for (const Model &m : kModels) {
    SCOPED_TRACE(m.name);
    const Data d = agqtest::simulate(m.setup);
    const Rule &rule = rule_for(d.dims);
    std::vector<double> par = agqtest::parameters(d, m.intercept, m.sd);
    for (int k = 0; k < (d.dims == 1 ? 1 : 3); ++k)
      par[static_cast<size_t>(d.p + k)] *= 50.0;
    Result cold;
    agqtest::evaluate(d, par, rule, &cold, true);
    ASSERT_TRUE(std::isfinite(cold.loglik));
    for (double start : {3.0, 10.0, -10.0, 1e6}) {
      SCOPED_TRACE(start);
      std::vector<double> modes(static_cast<size_t>(d.K * d.dims), start);
      Result warm;
      agqtest::evaluate(d, par, rule, &warm, true, &modes);
      EXPECT_TRUE(vtest::near_rel(cold.loglik, warm.loglik, 1e-10));
      for (size_t j = 0; j < par.size(); ++j)
        EXPECT_TRUE(vtest::near_rel(cold.grad[j], warm.grad[j], 1e-7, 1e-9)) << "parameter " << j;
      for (size_t k = 0; k < cold.cluster_re.size(); ++k)
        EXPECT_TRUE(vtest::near_rel(cold.cluster_re[k], warm.cluster_re[k], 1e-6, 1e-9)) << k;
      EXPECT_EQ(warm.info[1], cold.info[1]);
    }
  }
}

// NaN modes mean "start at 0", exactly as no modes at all.
TEST(AdaptiveBehaviour, NaNModesStartFromZero) {
  for (const Model &m : kModels) {
    SCOPED_TRACE(m.name);
    const Data d = agqtest::simulate(m.setup);
    const std::vector<double> par = agqtest::parameters(d, m.intercept, m.sd);
    std::vector<double> modes(static_cast<size_t>(d.K * d.dims), kNaN);
    Result with, without;
    agqtest::evaluate(d, par, rule_for(d.dims), &with, true, &modes);
    agqtest::evaluate(d, par, rule_for(d.dims), &without, true);
    EXPECT_TRUE(vtest::bits_equal(&with.loglik, &without.loglik, 1));
    EXPECT_TRUE(vtest::bits_equal(with.grad, without.grad));
    EXPECT_TRUE(vtest::bits_equal(with.cluster_score, without.cluster_score));
  }
}

// A cap of one Newton step stops the clusters that need more, and info
// counts them; the default cap lets every cluster converge.
TEST(AdaptiveBehaviour, InfoCountsStepsAndCappedClusters) {
  for (const Model &m : kModels) {
    SCOPED_TRACE(m.name);
    const Data d = agqtest::simulate(m.setup);
    const std::vector<double> par = agqtest::parameters(d, m.intercept, m.sd);
    const double one_step[2] = {1e-10, 1.0};
    Result capped, free;
    agqtest::evaluate(d, par, rule_for(d.dims), &capped, false, nullptr, one_step);
    agqtest::evaluate(d, par, rule_for(d.dims), &free);
    EXPECT_LE(capped.info[0], d.K);
    EXPECT_GT(capped.info[1], 0.0);
    EXPECT_GT(free.info[0], capped.info[0]);
    EXPECT_EQ(free.info[1], 0.0);
  }
}

// Every output is bit-identical at 1, 2 and 7 threads: clusters of uneven
// sizes (empty ones included) with enough work to spread.
TEST(AdaptiveBehaviour, EveryOutputIsTheSameAtAnyThreadCount) {
  for (const Model &m : kModels) {
    SCOPED_TRACE(m.name);
    Scenario s = m.setup;
    s.K = 1500;
    const Data d = agqtest::simulate(s);
    const std::vector<double> par = agqtest::parameters(d, m.intercept, m.sd);
    Result base;
    std::vector<double> base_modes;
    for (int threads : {1, 2, 7}) {
      setenv("VELMORAN_NUM_THREADS", std::to_string(threads).c_str(), 1);
      Result r;
      std::vector<double> modes(static_cast<size_t>(d.K * d.dims), kNaN);
      agqtest::evaluate(d, par, rule_for(d.dims), &r, true, &modes);
      unsetenv("VELMORAN_NUM_THREADS");
      if (threads == 1) {
        base = r;
        base_modes = modes;
        continue;
      }
      SCOPED_TRACE(threads);
      EXPECT_TRUE(vtest::bits_equal(&base.loglik, &r.loglik, 1));
      EXPECT_TRUE(vtest::bits_equal(base.grad, r.grad));
      EXPECT_TRUE(vtest::bits_equal(base.cluster_loglik, r.cluster_loglik));
      EXPECT_TRUE(vtest::bits_equal(base.cluster_score, r.cluster_score));
      EXPECT_TRUE(vtest::bits_equal(base.cluster_re, r.cluster_re));
      EXPECT_TRUE(vtest::bits_equal(base_modes, modes));
      EXPECT_TRUE(vtest::bits_equal(base.info, r.info, 2));
    }
    // The totals are the correctly rounded sums of the per-cluster outputs,
    // taken here in a shuffled cluster order.
    std::vector<size_t> order(static_cast<size_t>(d.K));
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    const size_t K = order.size();
    for (size_t j = 0; j <= base.grad.size(); ++j) {
      const double *col =
          j == 0 ? base.cluster_loglik.data() : base.cluster_score.data() + K * (j - 1);
      velmoran::ExactSum acc;
      for (size_t i : order)
        acc.add(col[i]);
      const double total = acc.round();
      EXPECT_TRUE(vtest::bits_equal(&total, j == 0 ? &base.loglik : &base.grad[j - 1], 1))
          << "total " << j;
    }
  }
}

// The worker threads live on between calls; a forked child (as in a fork
// cluster) has none of them and must start its own pool instead of waiting
// on the parent's, and still give the same bits.
TEST(AdaptiveBehaviour, ForkedChildStartsItsOwnThreads) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer cannot start threads after a multi-threaded fork";
#endif
  Scenario s = kModels[0].setup;
  s.K = 1500;
  const Data d = agqtest::simulate(s);
  const std::vector<double> par = agqtest::parameters(d, kModels[0].intercept, kModels[0].sd);
  setenv("VELMORAN_NUM_THREADS", "4", 1);
  Result parent;
  agqtest::evaluate(d, par, rule_for(1), &parent); // starts the pool
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    Result r;
    vtest::run_catching_r_error([&] { agqtest::evaluate(d, par, rule_for(1), &r); });
    std::vector<double> bits = r.grad;
    bits.push_back(r.loglik);
    const ssize_t n = write(fds[1], bits.data(), bits.size() * sizeof(double));
    _exit(n == static_cast<ssize_t>(bits.size() * sizeof(double)) ? 0 : 1);
  }
  close(fds[1]);
  std::vector<double> got(parent.grad.size() + 1, 0.0);
  pollfd pfd{fds[0], POLLIN, 0};
  // A child stuck on the parent's threads would never answer.
  const int ready = poll(&pfd, 1, 60000);
  if (ready <= 0)
    kill(child, SIGKILL);
  ssize_t n = 0;
  if (ready > 0)
    n = read(fds[0], got.data(), got.size() * sizeof(double));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  unsetenv("VELMORAN_NUM_THREADS");
  ASSERT_GT(ready, 0) << "the forked child did not finish";
  ASSERT_EQ(n, static_cast<ssize_t>(got.size() * sizeof(double)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(vtest::bits_equal(parent.grad.data(), got.data(), parent.grad.size()));
  EXPECT_TRUE(vtest::bits_equal(&parent.loglik, &got.back(), 1));
}

// At zero variance the integral is the fixed-effects likelihood, written
// out in long double; a second effect of zero scale changes nothing, and a
// factor with R22 = 0 is one effect on the covariate Z1 R11 + Z2 R21.
TEST(AdaptiveBehaviour, DegenerateVariancesGiveTheSimplerModels) {
  for (const Model &m : kModels) {
    SCOPED_TRACE(m.name);
    const Data d = agqtest::simulate(m.setup);
    std::vector<double> par = agqtest::parameters(d, m.intercept, m.sd);
    const size_t p = static_cast<size_t>(d.p), N = static_cast<size_t>(d.N);
    for (size_t k = p; k < p + (d.dims == 1 ? 1 : 3); ++k)
      par[k] = 0.0;
    Result r;
    agqtest::evaluate(d, par, rule_for(d.dims), &r);
    const LD log_theta = d.family == Family::NegBin ? par.back() : 0.0L;
    LD fixed = 0;
    for (size_t t = 0; t < N; ++t) {
      LD eta = d.offset.empty() ? 0.0L : d.offset[t];
      for (size_t j = 0; j < p; ++j)
        eta += static_cast<LD>(d.X[t + N * j]) * par[j];
      fixed += agqtest::log_density(d, t, eta, log_theta);
    }
    EXPECT_TRUE(vtest::near_rel(static_cast<double>(fixed), r.loglik, 1e-12));
    EXPECT_TRUE(std::isfinite(r.grad[p]));
    if (d.dims != 2)
      continue;
    // R = (R11, R21, 0) against one effect on Z1 R11 + Z2 R21 with sd 1.
    par[p] = 0.9;
    par[p + 1] = -0.4;
    Data one = d;
    one.dims = 1;
    one.Z.assign(N, 0.0);
    for (size_t t = 0; t < N; ++t)
      one.Z[t] = d.Z[t] * par[p] + d.Z[N + t] * par[p + 1];
    std::vector<double> par1(par.begin(), par.begin() + static_cast<long>(p));
    par1.push_back(1.0);
    if (d.family == Family::NegBin)
      par1.push_back(par.back());
    Result two, single;
    agqtest::evaluate(d, par, rule_for(2), &two);
    agqtest::evaluate(one, par1, rule_for(2), &single);
    EXPECT_TRUE(vtest::near_rel(single.loglik, two.loglik, 1e-12));
    for (size_t j = 0; j < p; ++j)
      EXPECT_TRUE(vtest::near_rel(single.grad[j], two.grad[j], 1e-10, 1e-12));
  }
}

// sigma enters as b = sigma z with symmetric nodes: -sigma is the same
// model, its score the negative; a slope on a column of ones is the
// intercept (another code path: exp per term instead of exp per point).
TEST(AdaptiveBehaviour, SymmetriesOfTheOneEffectModels) {
  for (const Model &m : kModels) {
    if (m.setup.dims != 1)
      continue;
    SCOPED_TRACE(m.name);
    const Data d = agqtest::simulate(m.setup);
    std::vector<double> par = agqtest::parameters(d, m.intercept, m.sd);
    const size_t p = static_cast<size_t>(d.p);
    Result plus, minus, ones;
    agqtest::evaluate(d, par, rule_for(1), &plus);
    par[p] = -par[p];
    agqtest::evaluate(d, par, rule_for(1), &minus);
    par[p] = -par[p];
    Data slope = d;
    slope.Z.assign(static_cast<size_t>(d.N), 1.0);
    agqtest::evaluate(slope, par, rule_for(1), &ones);
    EXPECT_TRUE(vtest::near_rel(plus.loglik, minus.loglik, 1e-12));
    EXPECT_TRUE(vtest::near_rel(plus.grad[p], -minus.grad[p], 1e-9));
    EXPECT_TRUE(vtest::near_rel(plus.loglik, ones.loglik, 1e-13));
    for (size_t j = 0; j < par.size(); ++j)
      EXPECT_TRUE(vtest::near_rel(plus.grad[j], ones.grad[j], 1e-10, 1e-12)) << j;
  }
}

// At log theta = 35 the negative binomial is the Poisson model to about
// mu / theta = 1e-15: the stable terms keep every digit there, and the
// score in log theta vanishes.
TEST(AdaptiveBehaviour, NegativeBinomialTendsToPoissonAtLargeSize) {
  for (int dims : {1, 2}) {
    SCOPED_TRACE(dims);
    Scenario s{Family::Poisson, dims, 30, 1, 15, 0.7, 1.2, 1, false, 2.0, 31};
    const Data pois = agqtest::simulate(s);
    Data nb = pois;
    nb.family = Family::NegBin;
    std::vector<double> par = agqtest::parameters(pois, 1.1, 0.6);
    Result rp, rn;
    agqtest::evaluate(pois, par, rule_for(dims), &rp);
    par.push_back(35.0);
    agqtest::evaluate(nb, par, rule_for(dims), &rn);
    EXPECT_TRUE(vtest::near_rel(rp.loglik, rn.loglik, 1e-12));
    for (size_t j = 0; j < rp.grad.size(); ++j)
      EXPECT_TRUE(vtest::near_rel(rp.grad[j], rn.grad[j], 1e-10, 1e-12)) << j;
    EXPECT_LT(std::fabs(rn.grad.back()), 1e-9);
  }
}

// Nothing to integrate gives 0; a NaN or infinite input gives a NaN
// result for its cluster (never a hang or a crash), the others unharmed.
TEST(AdaptiveBehaviour, EmptyAndNonFiniteInputsFinish) {
  for (const Model &m : kModels) {
    SCOPED_TRACE(m.name);
    Data d = agqtest::simulate(m.setup);
    const std::vector<double> par = agqtest::parameters(d, m.intercept, m.sd);
    Data empty = d;
    empty.K = 0;
    empty.N = 0;
    empty.csize.clear();
    Result none;
    agqtest::evaluate(empty, par, rule_for(d.dims), &none, true);
    EXPECT_EQ(none.loglik, 0.0);
    for (double g : none.grad)
      EXPECT_EQ(g, 0.0);
    // A NaN covariate in the first non-empty cluster only.
    size_t first = 0, row = 0;
    while (d.csize[first] == 0)
      ++first;
    for (size_t i = 0; i < first; ++i)
      row += static_cast<size_t>(d.csize[i]);
    d.X[static_cast<size_t>(d.N) + row] = kNaN;
    Result r;
    agqtest::evaluate(d, par, rule_for(d.dims), &r, true);
    EXPECT_TRUE(std::isnan(r.loglik));
    EXPECT_TRUE(std::isnan(r.cluster_loglik[first]));
    for (size_t i = first + 1; i < r.cluster_loglik.size(); ++i)
      EXPECT_TRUE(std::isfinite(r.cluster_loglik[i])) << i;
  }
}

// Poisson clusters whose fixed predictor is far above the counts.  At 710
// exp(eta) overflows at the start (h = -Inf there), and Newton must still
// reach the mode.  At 12.5 with a tolerance of 1e3 posterior sd Newton
// stays at 0, 897 sd from the mode, and a rule with both nodes on the far
// side (1 and 2, as a fuzzer chose) puts every point's weight below
// exp(-745) against the value there.  Both give finite values and scores.
TEST(AdaptiveBehaviour, CountsFarBelowTheFixedPredictorStayFinite) {
  struct Case {
    const char *name;
    double eta;
    int y;
    double tolerance;
    Rule rule;
    bool at_mode;
  };
  Rule one_sided;
  one_sided.M = 2;
  one_sided.nodes = {1.0, 2.0};
  one_sided.weights = {0.5, 0.5};
  for (const Case &c :
       {Case{"mean overflows at the start", 710.0, 98, 1e-10, agqtest::hermite_rule(5), true},
        Case{"every point underflows", 12.5, 0, 1e3, one_sided, false}}) {
    SCOPED_TRACE(c.name);
    Data d;
    d.family = Family::Poisson;
    d.p = 1;
    d.N = 3;
    d.K = 1;
    d.csize = {3};
    d.y = {c.y, c.y, 0};
    d.X = {c.eta, c.eta, c.eta};
    const std::vector<double> par = {1.0, 1.0};
    const double control[2] = {c.tolerance, 50.0};
    Result r;
    agqtest::evaluate(d, par, c.rule, &r, true, nullptr, control);
    EXPECT_TRUE(std::isfinite(r.loglik));
    for (double g : r.grad)
      EXPECT_TRUE(std::isfinite(g));
    EXPECT_EQ(r.info[1], 0.0);
    if (c.at_mode) { // 3 exp(eta) = 196 - b there, with b near -706
      EXPECT_NEAR(c.eta + r.cluster_re[0], std::log((196.0 - r.cluster_re[0]) / 3.0), 1e-8);
    }
  }
}

// ---- Size checks ---------------------------------------------------------------

struct BadCall {
  const char *what;
  const char *message; // part of the error text
  void (*spoil)(Data *, int *M, std::vector<double> *control, bool *drop_z);
};

const BadCall kBadCalls[] = {
    {"negative N", "N is -1", [](Data *d, int *, std::vector<double> *, bool *) { d->N = -1; }},
    {"negative K", "K is -2", [](Data *d, int *, std::vector<double> *, bool *) { d->K = -2; }},
    {"negative p", "p is -1", [](Data *d, int *, std::vector<double> *, bool *) { d->p = -1; }},
    {"negative cluster", "csize[1] is -3",
     [](Data *d, int *, std::vector<double> *, bool *) { d->csize[1] = -3; }},
    {"sizes not adding up", "add up to",
     [](Data *d, int *, std::vector<double> *, bool *) { d->csize[0] += 1; }},
    {"huge cluster", "add up to",
     [](Data *d, int *, std::vector<double> *, bool *) { d->csize[0] = INT_MAX; }},
    {"no nodes", "M is 0", [](Data *, int *M, std::vector<double> *, bool *) { *M = 0; }},
    {"zero tolerance", "control[0]",
     [](Data *, int *, std::vector<double> *c, bool *) { (*c)[0] = 0.0; }},
    {"NaN tolerance", "control[0]",
     [](Data *, int *, std::vector<double> *c, bool *) { (*c)[0] = kNaN; }},
    {"no iterations", "control[1]",
     [](Data *, int *, std::vector<double> *c, bool *) { (*c)[1] = 0.0; }},
    {"two effects without Z", "Z is a null pointer",
     [](Data *d, int *, std::vector<double> *, bool *drop) { *drop = d->dims == 2; }},
};

TEST(AdaptiveBehaviour, BadSizesRaiseErrorsAndWriteNothing) {
  for (const Model &m : kModels) {
    SCOPED_TRACE(m.name);
    const Data good = agqtest::simulate(m.setup);
    const std::vector<double> par = agqtest::parameters(good, m.intercept, m.sd);
    for (const BadCall &bad : kBadCalls) {
      SCOPED_TRACE(bad.what);
      Data d = good;
      Rule rule = rule_for(d.dims);
      std::vector<double> control = {1e-10, 50};
      bool drop_z = false;
      bad.spoil(&d, &rule.M, &control, &drop_z);
      if (std::string(bad.what) == "two effects without Z" && !drop_z)
        continue;
      if (drop_z)
        d.Z.clear();
      // Outputs preset to a sentinel that any write would change.
      const double sentinel = -12345.0;
      std::vector<double> modes(static_cast<size_t>(good.K * good.dims), sentinel);
      Result r;
      std::string message;
      const bool ok = vtest::run_catching_r_error(
          [&] {
            // Cluster outputs sized for the good call; evaluate() sizes them
            // from d, so the sentinels are set afterwards through a copy.
            r.loglik = sentinel;
            agqtest::evaluate(d, par, rule, &r, false, &modes, control.data());
          },
          &message);
      EXPECT_FALSE(ok);
      EXPECT_NE(message.find(bad.message), std::string::npos) << message;
      EXPECT_EQ(r.loglik, sentinel);
      for (double g : r.grad)
        EXPECT_EQ(g, 0.0); // evaluate() zeroes it before the call
      for (double v : modes)
        EXPECT_EQ(v, sentinel);
    }
  }
}

} // namespace
