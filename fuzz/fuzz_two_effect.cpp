// Fuzz target for the two-effect logistic routines: QMC and product GH,
// log-likelihood and per-cluster gradients.
//
// Input layout: routine selector; p; a code for q (3 unless the code says
// otherwise); cluster sizes (K, csize, N); M; then par (p + q), X (N p),
// Z (N 2), y (N), trials (N) and the points (U, 2 K M, or nodes and
// weights, M each).
#include "harness.h"
#include "velmoran.h"

#include <algorithm>

extern "C" double Rf_qnorm5(double p, double mu, double sigma, int lower_tail, int log_p);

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

  // The log-likelihood is the sum, in cluster order, of the logs of the
  // integrals in column p of the per-cluster gradients, bit for bit wherever
  // both take the direct path: no probability can round to 0 or 1
  // (|eta + Z b| < 30 at every point) and every integral is a positive normal
  // double.
  if (lik && expect != Expect::anything) {
    double reach = 0.0, zmax = 0.0;
    for (int t = 0; t < cl.N; ++t) {
      double e = 0.0;
      for (int j = 0; j < p; ++j)
        e += X[t + size_t(cl.N) * j] * par[j];
      reach = std::max(reach, std::fabs(e));
    }
    for (int k = 0; k < (qmc ? 2 * cl.K * M : M); ++k)
      zmax = std::max(zmax, std::fabs(Rf_qnorm5(qmc ? U[k] : (nodes[k] + 1) * 0.5, 0, 1, 1, 0)));
    double zed = 0.0; // largest |Z[t, 0]| + |Z[t, 1]|
    for (int t = 0; t < cl.N; ++t)
      zed = std::max(zed, std::fabs(Z[t]) + std::fabs(Z[t + cl.N]));
    const double bmax =
        zmax * std::max(std::fabs(par[p]), std::fabs(par[p + 1]) + std::fabs(par[p + 2]));
    if (reach + zed * bmax < 30.0) {
      const size_t K = size_t(cl.K), P = size_t(p);
      std::vector<double> g(K * (P + 1));
      double *gout = g.data();
      const Outcome o = run_in_r([&] {
        if (qmc)
          grad_QMC2(par, pp, qp, X, Z, y, trials, Np, csize, Kp, reserved, U, Mp, gout);
        else
          grad_GH2(par, pp, qp, X, Z, y, trials, Np, csize, Kp, reserved, nodes, weights, Mp, gout);
      });
      if (!o.completed)
        c.report(("per-cluster gradient twin raised an R error: " + o.message).c_str());
      bool direct = true;
      double sum = 0.0;
      for (size_t i = 0; i < K; ++i) {
        const double L = g[i + K * P];
        direct = direct && std::isnormal(L) && L > 0 && std::isfinite(L);
        for (size_t j = 0; j < P; ++j)
          direct = direct && std::isfinite(g[i + K * j]);
        sum = std::log(L) + sum;
      }
      if (direct && to_bits(sum) != to_bits(c.out_data()[0]))
        c.report("log-likelihood differs from the summed logs of the per-cluster integrals");
    }
  }
  return 0;
}
