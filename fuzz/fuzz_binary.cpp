// Fuzz target for the binary-response routines: logistic (both rules, all
// three output forms) and probit (GH).
//
// Input layout: routine selector; p; cluster sizes (K, csize, N); M; for the
// probit routines a code for the clip bound eps; then par (p + 1), X (N p),
// y (N), trials (N), the points (U, K M, or nodes and weights, M each) and,
// for the total-score routines, the p + 1 values already in out.
#include "harness.h"
#include "velmoran.h"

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
  if (to_bits(eps) != to_bits(eps_here))
    c.report("eps written by the library");
  eps = eps_at_load;
  return 0;
}
