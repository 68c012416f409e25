// Fuzz target for the two-effect logistic routines: QMC and product GH,
// log-likelihood and per-cluster gradients.
//
// Input layout: routine selector; p; a code for q (3 unless the code says
// otherwise); cluster sizes (K, csize, N); M; then par (p + q), X (N p),
// Z (N 2), y (N), trials (N) and the points (U, 2 K M, or nodes and
// weights, M each).
#include "harness.h"
#include "velmoran.h"

using namespace vfuzz;

namespace {

enum Routine { kLikQMC, kLikGH, kGradQMC, kGradGH, kRoutines };
const char *const kNames[kRoutines] = {"lik_QMC2", "lik_GH2", "grad_QMC2", "grad_GH2"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init_r();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader r(data, size);
  const int which = r.byte() % kRoutines;
  const bool qmc = which == kLikQMC || which == kGradQMC;
  const bool lik = which == kLikQMC || which == kLikGH;

  const int p = r.size(0, kMaxP);
  // Any q but 3 must be refused: 6 or more would unpack a 3 x 3 factor into
  // the routines' 2 x 2 one.
  const int q = r.byte() < 224 ? 3 : r.size(0, 7);
  const Clusters cl = read_clusters(r);
  const int M = r.size(0, kMaxM);
  if (cl.K > kMaxK)
    return 0;
  const bool valid = cl.consistent && p >= 0 && M >= 0 && q == 3;
  if (valid && (!cl.fits || p > kMaxP || M > kMaxM))
    return 0;

  Call c(kNames[which]);
  const size_t npar = alloc_len(int64_t(p) + (q < 0 ? 0 : q));
  double *par = c.doubles("par", npar);
  const int *pp = c.scalar("p", p);
  const int *qp = c.scalar("q", q);
  double *X = c.doubles("X", alloc_len(prod(cl.N, p)));
  double *Z = c.doubles("Z", alloc_len(prod(cl.N, 2)));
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
    U = c.doubles("U", alloc_len(prod(prod(cl.K, M), 2)));
  } else {
    nodes = c.doubles("nodes", alloc_len(M));
    weights = c.doubles("weights", alloc_len(M));
  }
  const int *Mp = c.scalar("M", M);
  c.out(lik ? 1 : alloc_len(prod(cl.K, int64_t(p) + 1)));

  std::copy(cl.csize.begin(), cl.csize.end(), csize);
  c.fill(r, par, npar, Kind::real);
  c.fill(r, X, alloc_len(prod(cl.N, p)), Kind::real);
  c.fill(r, Z, alloc_len(prod(cl.N, 2)), Kind::real);
  c.fill(r, y, alloc_len(cl.N), false);
  c.fill(r, trials, alloc_len(cl.N), false);
  if (qmc) {
    c.fill(r, U, alloc_len(prod(prod(cl.K, M), 2)), Kind::unit);
  } else {
    c.fill(r, nodes, alloc_len(M), Kind::node);
    c.fill(r, weights, alloc_len(M), Kind::weight);
  }

  Tame tame;
  tame.reals(par, npar);
  tame.reals(X, alloc_len(prod(cl.N, p)));
  tame.reals(Z, alloc_len(prod(cl.N, 2)));
  tame.binomial(y, trials, alloc_len(cl.N));
  if (qmc) {
    tame.units(U, alloc_len(prod(prod(cl.K, M), 2)));
  } else {
    tame.nodes(nodes, alloc_len(M));
    tame.weights(weights, alloc_len(M));
  }
  const Expect expect = tame.expect(valid, M, lik ? Expect::finite : Expect::no_nan);

  exercise(c, valid, true, {}, expect, [&](double *out) {
    switch (which) {
    case kLikQMC:
      lik_QMC2(par, pp, qp, X, Z, y, trials, Np, csize, Kp, reserved, U, Mp, out);
      break;
    case kLikGH:
      lik_GH2(par, pp, qp, X, Z, y, trials, Np, csize, Kp, reserved, nodes, weights, Mp, out);
      break;
    case kGradQMC:
      grad_QMC2(par, pp, qp, X, Z, y, trials, Np, csize, Kp, reserved, U, Mp, out);
      break;
    case kGradGH:
      grad_GH2(par, pp, qp, X, Z, y, trials, Np, csize, Kp, reserved, nodes, weights, Mp, out);
      break;
    }
  });
  return 0;
}
