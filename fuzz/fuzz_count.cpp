// Fuzz target for the count routines: Poisson and negative binomial, both
// rules, log-likelihood and per-cluster gradients.
//
// Input layout: routine selector; p; cluster sizes (K, csize, N); M; then
// par (p + 1, or p + 2 with log theta), X (N p), y (N), offset (N) and the
// points (U, K M, or nodes and weights, M each).
#include "harness.h"
#include "velmoran.h"

using namespace vfuzz;

namespace {

enum Routine {
  kLikPoisQMC,
  kLikPoisGH,
  kGradPoisQMC,
  kGradPoisGH,
  kLikNbQMC,
  kLikNbGH,
  kGradNbQMC,
  kGradNbGH,
  kRoutines
};
const char *const kNames[kRoutines] = {"lik_pois_QMC1", "lik_pois_GH1", "grad_pois_QMC1",
                                       "grad_pois_GH1", "lik_nb_QMC1",  "lik_nb_GH1",
                                       "grad_nb_QMC1",  "grad_nb_GH1"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init_r();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader r(data, size);
  const int which = r.byte() % kRoutines;
  const bool qmc = which % 2 == 0;
  const bool nb = which >= kLikNbQMC;
  const bool lik =
      which == kLikPoisQMC || which == kLikPoisGH || which == kLikNbQMC || which == kLikNbGH;

  const int p = r.size(0, kMaxP);
  const Clusters cl = read_clusters(r);
  const int M = r.size(0, kMaxM);
  if (cl.K > kMaxK)
    return 0;
  const bool valid = cl.consistent && p >= 0 && M >= 0;
  if (valid && (!cl.fits || p > kMaxP || M > kMaxM))
    return 0;

  Call c(kNames[which]);
  const size_t npar = alloc_len(int64_t(p) + (nb ? 2 : 1));
  double *par = c.doubles("par", npar);
  const int *pp = c.scalar("p", p);
  double *X = c.doubles("X", alloc_len(prod(cl.N, p)));
  int *y = c.ints("y", alloc_len(cl.N));
  const int *Np = c.scalar("N", cl.N);
  int *csize = c.ints("csize", cl.csize.size());
  const int *Kp = c.scalar("K", cl.K);
  const void *reserved = c.reserved();
  double *offset = c.doubles("offset", alloc_len(cl.N));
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
  c.out(lik ? 1 : alloc_len(prod(cl.K, int64_t(p) + 1)));

  std::copy(cl.csize.begin(), cl.csize.end(), csize);
  c.fill(r, par, npar, Kind::real);
  c.fill(r, X, alloc_len(prod(cl.N, p)), Kind::real);
  c.fill(r, y, alloc_len(cl.N), false);
  c.fill(r, offset, alloc_len(cl.N), Kind::real);
  if (qmc) {
    c.fill(r, U, alloc_len(prod(cl.K, M)), Kind::unit);
  } else {
    c.fill(r, nodes, alloc_len(M), Kind::node);
    c.fill(r, weights, alloc_len(M), Kind::weight);
  }

  // Counts allow an infinite log-likelihood: a mean exp(eta) beyond the
  // double range makes the true node log-likelihood -e^eta, itself beyond
  // it.  NaN is never right.
  Tame tame;
  tame.reals(par, npar > 0 && nb ? npar - 1 : npar);
  if (nb && npar > 0)
    tame.reals(par + npar - 1, 1, 700.0); // theta = exp(log theta) finite and positive
  tame.reals(X, alloc_len(prod(cl.N, p)));
  tame.counts(y, alloc_len(cl.N));
  tame.reals(offset, alloc_len(cl.N));
  if (qmc) {
    tame.units(U, alloc_len(prod(cl.K, M)));
  } else {
    tame.nodes(nodes, alloc_len(M));
    tame.weights(weights, alloc_len(M));
  }
  const Expect expect = tame.expect(valid, M, Expect::no_nan);

  exercise(c, valid, true, {}, expect, [&](double *out) {
    switch (which) {
    case kLikPoisQMC:
      lik_pois_QMC1(par, pp, X, y, Np, csize, Kp, reserved, offset, U, Mp, out);
      break;
    case kLikPoisGH:
      lik_pois_GH1(par, pp, X, y, Np, csize, Kp, reserved, offset, nodes, weights, Mp, out);
      break;
    case kGradPoisQMC:
      grad_pois_QMC1(par, pp, X, y, Np, csize, Kp, reserved, offset, U, Mp, out);
      break;
    case kGradPoisGH:
      grad_pois_GH1(par, pp, X, y, Np, csize, Kp, reserved, offset, nodes, weights, Mp, out);
      break;
    case kLikNbQMC:
      lik_nb_QMC1(par, pp, X, y, Np, csize, Kp, reserved, offset, U, Mp, out);
      break;
    case kLikNbGH:
      lik_nb_GH1(par, pp, X, y, Np, csize, Kp, reserved, offset, nodes, weights, Mp, out);
      break;
    case kGradNbQMC:
      grad_nb_QMC1(par, pp, X, y, Np, csize, Kp, reserved, offset, U, Mp, out);
      break;
    case kGradNbGH:
      grad_nb_GH1(par, pp, X, y, Np, csize, Kp, reserved, offset, nodes, weights, Mp, out);
      break;
    }
  });
  return 0;
}
