// Fuzz target for the binary-response routines: logistic (both rules, all
// three output forms) and probit (GH).
//
// Input layout: routine selector; p; cluster sizes (K, csize, N); M; for the
// probit routines a code for the clip bound eps; then par (p + 1), X (N p),
// y (N), trials (N), the points (U, K M, or nodes and weights, M each) and,
// for the total-score routines, the p + 1 values already in out.
#include "harness.h"
#include "velmoran.h"

#include <algorithm>

extern "C" double Rf_qnorm5(double p, double mu, double sigma, int lower_tail, int log_p);

using namespace vfuzz;

namespace {

enum Routine {
  kLikQMC,
  kLikGH,
  kGradQMC,
  kGradGH,
  kTotQMC,
  kTotGH,
  kLikProbit,
  kGradProbit,
  kTotProbit,
  kRoutines
};
const char *const kNames[kRoutines] = {"lik_QMC1",       "lik_GH1",         "grad_QMC1",
                                       "grad_GH1",       "grad_tot_QMC1",   "grad_tot_GH1",
                                       "lik_GH1_probit", "grad_GH1_probit", "grad_tot_GH1_probit"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init_r();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader r(data, size);
  const int which = r.byte() % kRoutines;
  const bool qmc = which == kLikQMC || which == kGradQMC || which == kTotQMC;
  const bool probit = which >= kLikProbit;
  const bool lik = which == kLikQMC || which == kLikGH || which == kLikProbit;
  const bool tot = which == kTotQMC || which == kTotGH || which == kTotProbit;

  const int p = r.size(0, kMaxP);
  const Clusters cl = read_clusters(r);
  const int M = r.size(0, kMaxM);
  if (cl.K > kMaxK)
    return 0;
  const bool valid = cl.consistent && p >= 0 && M >= 0;
  if (valid && (!cl.fits || p > kMaxP || M > kMaxM))
    return 0;

  // The probit routines read the clip bound at every use; most inputs keep
  // its load value, some store another one (NaN, 0, above one half, ...).
  const double eps_at_load = eps;
  double eps_here = eps_at_load;
  if (probit && r.byte() >= 216)
    eps_here = r.value(Kind::real);

  Call c(kNames[which]);
  double *par = c.doubles("par", alloc_len(int64_t(p) + 1));
  const int *pp = c.scalar("p", p);
  double *X = c.doubles("X", alloc_len(prod(cl.N, p)));
  int *y = c.ints("y", alloc_len(cl.N));
  int *trials = c.ints("trials", alloc_len(cl.N));
  const int *Np = c.scalar("N", cl.N);
  int *csize = c.ints("csize", cl.csize.size());
  const int *Kp = c.scalar("K", cl.K);
  const void *reserved = c.reserved();
  double *U = nullptr;
  double *nodes = nullptr;
  double *weights = nullptr;
  if (qmc) {
    U = c.doubles("U", alloc_len(prod(cl.K, M)));
  } else {
    nodes = c.doubles("nodes", alloc_len(M));
    weights = c.doubles("weights", alloc_len(M));
  }
  const int *Mp = c.scalar("M", M);
  const size_t out_n = lik ? 1 : alloc_len(tot ? int64_t(p) + 1 : prod(cl.K, int64_t(p) + 1));
  c.out(out_n);

  std::copy(cl.csize.begin(), cl.csize.end(), csize);
  c.fill(r, par, alloc_len(int64_t(p) + 1), Kind::real);
  c.fill(r, X, alloc_len(prod(cl.N, p)), Kind::real);
  c.fill(r, y, alloc_len(cl.N), false);
  c.fill(r, trials, alloc_len(cl.N), false);
  if (qmc) {
    c.fill(r, U, alloc_len(prod(cl.K, M)), Kind::unit);
  } else {
    c.fill(r, nodes, alloc_len(M), Kind::node);
    c.fill(r, weights, alloc_len(M), Kind::weight);
  }
  std::vector<double> prefill;
  if (tot)
    for (size_t i = 0; i < out_n; ++i)
      prefill.push_back(r.value(Kind::real));

  Tame tame;
  tame.reals(par, alloc_len(int64_t(p) + 1));
  tame.reals(X, alloc_len(prod(cl.N, p)));
  tame.binomial(y, trials, alloc_len(cl.N));
  if (qmc) {
    tame.units(U, alloc_len(prod(cl.K, M)));
  } else {
    tame.nodes(nodes, alloc_len(M));
    tame.weights(weights, alloc_len(M));
  }
  tame.reals(prefill.data(), prefill.size());
  // A clip bound outside (0, 1/2) leaves the probit model.
  tame.ok = tame.ok && (!probit || (eps_here > 0 && eps_here < 0.5));
  const Expect expect = tame.expect(valid, M, lik || tot ? Expect::finite : Expect::no_nan);

  if (probit) {
    char line[96];
    std::snprintf(line, sizeof line, "# eps (the exported clip bound) holds %.17g during the call",
                  eps_here);
    c.note(line);
  }
  eps = eps_here;
  exercise(c, valid, !tot, prefill, expect, [&](double *out) {
    switch (which) {
    case kLikQMC:
      lik_QMC1(par, pp, X, y, trials, Np, csize, Kp, reserved, U, Mp, out);
      break;
    case kLikGH:
      lik_GH1(par, pp, X, y, trials, Np, csize, Kp, reserved, nodes, weights, Mp, out);
      break;
    case kGradQMC:
      grad_QMC1(par, pp, X, y, trials, Np, csize, Kp, reserved, U, Mp, out);
      break;
    case kGradGH:
      grad_GH1(par, pp, X, y, trials, Np, csize, Kp, reserved, nodes, weights, Mp, out);
      break;
    case kTotQMC:
      grad_tot_QMC1(par, pp, X, y, trials, Np, csize, Kp, reserved, U, Mp, out);
      break;
    case kTotGH:
      grad_tot_GH1(par, pp, X, y, trials, Np, csize, Kp, reserved, nodes, weights, Mp, out);
      break;
    case kLikProbit:
      lik_GH1_probit(par, pp, X, y, trials, Np, csize, Kp, reserved, nodes, weights, Mp, out);
      break;
    case kGradProbit:
      grad_GH1_probit(par, pp, X, y, trials, Np, csize, Kp, reserved, nodes, weights, Mp, out);
      break;
    case kTotProbit:
      grad_tot_GH1_probit(par, pp, X, y, trials, Np, csize, Kp, reserved, nodes, weights, Mp, out);
      break;
    }
  });
  // The log-likelihood and the total score are sums, in cluster order, of
  // what the per-cluster gradient routine writes: log L_i (column p), and
  // G_ij / L_i added to the caller's values.  They agree bit for bit wherever
  // all take the direct path: when no probability can round to 0 or 1
  // (|eta + b| < 30 at every point) and every integral is a positive normal
  // double.
  // (A probit clip bound below 1e-15 lets 1 - eps round to 1, and the
  // clipped probability with it.)
  if ((lik || tot) && expect != Expect::anything && (!probit || eps_here >= 1e-15)) {
    double reach = 0.0;
    for (int t = 0; t < cl.N; ++t) {
      double e = 0.0;
      for (int j = 0; j < p; ++j)
        e += X[t + size_t(cl.N) * j] * par[j];
      reach = std::max(reach, std::fabs(e));
    }
    double zmax = 0.0;
    for (int k = 0; k < (qmc ? cl.K * M : M); ++k)
      zmax = std::max(zmax, std::fabs(Rf_qnorm5(qmc ? U[k] : (nodes[k] + 1) * 0.5, 0, 1, 1, 0)));
    if (reach + std::fabs(par[p]) * zmax < 30.0) {
      const size_t K = size_t(cl.K), P = size_t(p);
      std::vector<double> g(K * (P + 1));
      double *gout = g.data();
      const Outcome o = run_in_r([&] {
        if (qmc)
          grad_QMC1(par, pp, X, y, trials, Np, csize, Kp, reserved, U, Mp, gout);
        else if (!probit)
          grad_GH1(par, pp, X, y, trials, Np, csize, Kp, reserved, nodes, weights, Mp, gout);
        else
          grad_GH1_probit(par, pp, X, y, trials, Np, csize, Kp, reserved, nodes, weights, Mp, gout);
      });
      if (!o.completed)
        c.report(("per-cluster gradient twin raised an R error: " + o.message).c_str());
      bool direct = true;
      for (size_t i = 0; i < K; ++i) {
        const double L = g[i + K * P];
        direct = direct && std::isnormal(L) && L > 0 && std::isfinite(L);
        for (size_t j = 0; j < P; ++j)
          direct = direct && std::isfinite(g[i + K * j]);
      }
      if (direct && lik) {
        double sum = 0.0;
        for (size_t i = 0; i < K; ++i)
          sum = std::log(g[i + K * P]) + sum;
        if (to_bits(sum) != to_bits(c.out_data()[0]))
          c.report("log-likelihood differs from the summed logs of the per-cluster integrals");
      }
      // At sigma = 0 the direct sigma sum is (r * 0) / 0, so a total score
      // always takes the log-scale pass there.
      if (direct && tot && par[p] != 0.0)
        for (size_t j = 0; j < P; ++j) {
          double sum = prefill[j];
          for (size_t i = 0; i < K; ++i)
            sum = g[i + K * j] / g[i + K * P] + sum;
          if (to_bits(sum) != to_bits(c.out_data()[j]))
            c.report("total score differs from the summed ratios of the per-cluster matrix");
        }
    }
  }

  if (to_bits(eps) != to_bits(eps_here))
    c.report("eps written by the library");
  eps = eps_at_load;
  return 0;
}
