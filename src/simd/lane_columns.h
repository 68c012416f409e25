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

// The last block of a cluster of n >= L rows whose final m rows (0 < m < L)
// are not summed yet: the block of rows n - L .. n - 1, read in place, its
// first L - m lanes (rows already summed) adding +0.0.  A product rule runs
// this pass at every point of a cluster, and clusters of a few dozen rows
// are common, so the padded copy of the tail (y, eta and q columns, at every
// point) would cost about as much as the rows themselves.  The scores of
// the rows read twice are the same values stored twice.
template <class Term, bool Newton, class Source, class S>
VELMORAN_LANE_INLINE void add_last_block(const Source &src, size_t n, int m, double *rbuf,
                                         S &sums) {
  const size_t t0 = n - L;
  const typename Source::Block k = src.at(t0);
  for (int j = 0; j < V; ++j) {
    Doubles y, eta, mu, z[Source::Q];
    src.in(k, j, y, eta, mu, z);
    LaneTerm tm = Term::at(y, eta, mu);
    if constexpr (!Newton)
      store_scores(tm.r, rbuf, t0, j, W * (j + 1));
    const Mask live = ~live_lanes(j, L - m);
    tm.d = live ? tm.d : Doubles{};
    tm.r = live ? tm.r : Doubles{};
    tm.w = live ? tm.w : Doubles{};
    tm.g = live ? tm.g : splat(1.0);
    sums.template add<Newton>(j, tm, z);
  }
}

// pass() with the last block read in place where the cluster has a whole
// block (padded only below L rows).  Rows reach other lanes than in pass(),
// which changes the order of the partial sums, not the terms.
template <class Term, bool Newton, class Source, class S>
void pass_in_place(const Source &src, size_t n, double *rbuf, S &sums) {
  if (n < L) {
    pass<Term, Newton>(src, n, rbuf, sums);
    return;
  }
  size_t t0 = 0;
  for (; t0 + L <= n; t0 += L)
    add_block<Term, Newton, false>(src, src.at(t0), t0, L, rbuf, sums);
  if (t0 < n)
    add_last_block<Term, Newton>(src, n, static_cast<int>(n - t0), rbuf, sums);
}

template <class Term, bool Newton, int Q> void columns_of(const ColumnsRun &run, ColumnsSums &out) {
  Sums<Q, Term::kDeferred, Newton> sums;
  const ColumnsSource<Q> src(run);
  pass_in_place<Term, Newton>(src, run.n, run.rbuf, sums);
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
