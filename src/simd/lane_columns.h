// The lane kernels of three to kMaxLaneColumns effects on the columns of Z,
// included by lane_terms.h inside its unit's namespace (it uses the blocks,
// sums and exponential defined there).  A product rule of q effects
// integrates n^q points per cluster, so from three effects on nearly all of
// a fit's time is this pass; the effect count is a template parameter, so
// that the columns and the partial sums stay in registers.
#ifndef VELMORAN_LANE_NAMESPACE
#error "lane_columns.h is part of lane_terms.h"
#endif

// q effects on columns z_a: eta_t + (((z0_t b0 + z1_t b1) + z2_t b2) + ...)
// and its exponential in lanes.  Padded lanes have responses, columns and
// predictors 0.
template <int Count> struct ColumnsSource {
  static constexpr int Q = Count;
  static_assert(Q >= 3 && Q <= kMaxLaneColumns, "one and two effects have sources of their own");
  struct Block {
    const int *y;
    const double *eta;
    const double *z[Q];
  };
  struct Padded {
    int y[L];
    double eta[L], z[Q][L];
    Padded(const ColumnsSource &s, size_t t0, int m) {
      for (int l = 0; l < L; ++l) {
        const bool in = l < m;
        y[l] = in ? s.run.y[t0 + l] : 0;
        eta[l] = in ? s.run.eta[t0 + l] : 0.0;
        for (int a = 0; a < Q; ++a)
          z[a][l] = in ? s.run.z[static_cast<size_t>(a) * s.run.stride + t0 + l] : 0.0;
      }
    }
    Block block() const {
      Block k{y, eta, {}};
      for (int a = 0; a < Q; ++a)
        k.z[a] = z[a];
      return k;
    }
  };
  const ColumnsRun &run;
  double b[Q];
  explicit ColumnsSource(const ColumnsRun &r) : run(r) {
    for (int a = 0; a < Q; ++a)
      b[a] = r.b[a];
  }
  Block at(size_t t0) const {
    Block k{run.y + t0, run.eta + t0, {}};
    for (int a = 0; a < Q; ++a)
      k.z[a] = run.z + static_cast<size_t>(a) * run.stride + t0;
    return k;
  }
  VELMORAN_LANE_INLINE void in(const Block &k, int j, Doubles &y, Doubles &eta, Doubles &mu,
                               Doubles *z) const {
    y = responses(k.y + j * W);
    for (int a = 0; a < Q; ++a)
      z[a] = load(k.z[a] + j * W);
    Doubles shift = z[0] * b[0];
    for (int a = 1; a < Q; ++a)
      shift = shift + z[a] * b[a];
    eta = load(k.eta + j * W) + shift;
    mu = lane_exp(eta);
  }
};

template <class Term, bool Newton, int Q> void columns_of(const ColumnsRun &run, ColumnsSums &out) {
  Sums<Q, Term::kDeferred, Newton> sums;
  const ColumnsSource<Q> src(run);
  pass<Term, Newton>(src, run.n, run.rbuf, sums);
  out.h = sums.log_density();
  for (int a = 0; a < Q; ++a)
    out.S[a] = lane_total(sums.S[a]);
  for (int k = 0; k < Q * (Q + 1) / 2; ++k)
    out.W[k] = 0.0;
  if constexpr (Newton)
    for (int k = 0; k < Q * (Q + 1) / 2; ++k)
      out.W[k] = lane_total(sums.Wz[k]);
}

template <class Term, int Q> void columns_of(const ColumnsRun &run, bool newton, ColumnsSums &out) {
  if (newton)
    columns_of<Term, true, Q>(run, out);
  else
    columns_of<Term, false, Q>(run, out);
}

// run.q is 3 to kMaxLaneColumns (pass.h sends no other).
template <class Term> void columns(const ColumnsRun &run, bool newton, ColumnsSums &out) {
  static_assert(kMaxLaneColumns == 6, "one case per effect count");
  switch (run.q) {
  case 3:
    columns_of<Term, 3>(run, newton, out);
    break;
  case 4:
    columns_of<Term, 4>(run, newton, out);
    break;
  case 5:
    columns_of<Term, 5>(run, newton, out);
    break;
  default:
    columns_of<Term, 6>(run, newton, out);
    break;
  }
}
