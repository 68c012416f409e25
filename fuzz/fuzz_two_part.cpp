// Fuzz target for the two-part routines: log-likelihood and per-cluster
// scores by the GH rule.
//
// Input layout: routine selector; p1; p2; a code for q (3 unless the code
// says otherwise); a code for plen (p1 + p2 + 4 plus 0 to 2, unless the code
// says otherwise); cluster sizes (K, csize, N); M; then par (plen),
// X1 (N p1), X2 (N p2), ybin (N, mostly 0 or 1), ycont (N), nodes and
// weights (M each).
#include "harness.h"
#include "velmoran.h"

using namespace vfuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init_r();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader r(data, size);
  const bool lik = r.byte() % 2 == 0;
  const int p1 = r.size(0, 4);
  const int p2 = r.size(0, 4);
  const int q = r.byte() < 224 ? 3 : r.size(0, 7);
  const uint8_t plen_code = r.byte();
  // The smallest valid plen, in 64 bits: p1 + p2 + 4 passes INT_MAX for
  // counts near it, which a check in int arithmetic would get wrong.
  const int64_t plen_min = int64_t(p1) + p2 + 4;
  const int plen =
      plen_code < 224 ? int(uint32_t(uint64_t(plen_min + plen_code % 3))) : r.size(0, 14);
  const Clusters cl = read_clusters(r);
  const int M = r.size(0, kMaxM);
  if (cl.K > kMaxK)
    return 0;
  const bool valid = cl.consistent && p1 >= 0 && p2 >= 0 && M >= 0 && q == 3 && plen >= plen_min;
  if (valid && (!cl.fits || p1 > 4 || p2 > 4 || plen > 14 || M > kMaxM))
    return 0;

  Call c(lik ? "lik_tp_GH1" : "grad_tp_GH1");
  double *par = c.doubles("par", alloc_len(plen));
  const int *plenp = c.scalar("plen", plen);
  const int *qp = c.scalar("q", q);
  double *X1 = c.doubles("X1", alloc_len(prod(cl.N, p1)));
  const int *p1p = c.scalar("p1", p1);
  double *X2 = c.doubles("X2", alloc_len(prod(cl.N, p2)));
  const int *p2p = c.scalar("p2", p2);
  int *ybin = c.ints("ybin", alloc_len(cl.N));
  double *ycont = c.doubles("ycont", alloc_len(cl.N));
  const int *Np = c.scalar("N", cl.N);
  int *csize = c.ints("csize", cl.csize.size());
  const int *Kp = c.scalar("K", cl.K);
  const void *reserved = c.reserved();
  double *nodes = c.doubles("nodes", alloc_len(M));
  double *weights = c.doubles("weights", alloc_len(M));
  const int *Mp = c.scalar("M", M);
  c.out(lik ? 1 : alloc_len(prod(cl.K, prod(p1, 1) + prod(p2, 1))));

  std::copy(cl.csize.begin(), cl.csize.end(), csize);
  c.fill(r, par, alloc_len(plen), Kind::real);
  c.fill(r, X1, alloc_len(prod(cl.N, p1)), Kind::real);
  c.fill(r, X2, alloc_len(prod(cl.N, p2)), Kind::real);
  c.fill(r, ybin, alloc_len(cl.N), true);
  c.fill(r, ycont, alloc_len(cl.N), Kind::real);
  c.fill(r, nodes, alloc_len(M), Kind::node);
  c.fill(r, weights, alloc_len(M), Kind::weight);

  Tame tame;
  tame.reals(par, alloc_len(plen));
  tame.reals(X1, alloc_len(prod(cl.N, p1)));
  tame.reals(X2, alloc_len(prod(cl.N, p2)));
  tame.indicators(ybin, alloc_len(cl.N));
  tame.reals(ycont, alloc_len(cl.N));
  tame.nodes(nodes, alloc_len(M));
  tame.weights(weights, alloc_len(M));
  if (valid && tame.ok) {
    // The model needs Sigma11 > 0, tau^2 > 0 and sigma_e != 0; keep the
    // factor well conditioned, so that tau^2 = Sigma22 - Sigma12^2 / Sigma11
    // does not cancel to 0, and the scales away from 0.
    const double R11 = std::fabs(par[p1 + p2]), R21 = std::fabs(par[p1 + p2 + 1]),
                 R22 = std::fabs(par[p1 + p2 + 2]), se = std::fabs(par[plen - 1]);
    tame.ok = R11 >= 1e-3 && R11 <= 1e3 && R21 <= 1e3 && R22 >= 1e-3 * std::max(1.0, R21) &&
              R22 <= 1e3 && se >= 1e-3 && se <= 1e3;
  }
  const Expect expect = tame.expect(valid, M, Expect::finite);

  exercise(c, valid, true, {}, expect, [&](double *out) {
    if (lik)
      lik_tp_GH1(par, plenp, qp, X1, p1p, X2, p2p, ybin, ycont, Np, csize, Kp, reserved, nodes,
                 weights, Mp, out);
    else
      grad_tp_GH1(par, plenp, qp, X1, p1p, X2, p2p, ybin, ycont, Np, csize, Kp, reserved, nodes,
                  weights, Mp, out);
  });
  return 0;
}
