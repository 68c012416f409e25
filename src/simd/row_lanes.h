// The logistic family with trial counts and the Poisson family with prior
// weights in lanes, part of the body of lane_terms.h (included there inside
// the unit's namespace, after the logarithms).  Each row brings one value
// beside y and eta, its trial count or its weight (RowRun), and the shared
// mean as in SharedSource.

// Which of RowRun's per-row values a term reads.
enum class RowValue { trials, weight };

// Binomial successes y of n trials, logit link: the scalar family's terms
// (families/logit.h) with n log(1 + mu) taken per term by the lanes' log1p
// (the scalar family defers the factor of single trials into a product;
// here every row takes its logarithm, within an ulp or so of the same
// value).  Where mu passes kMaxDeferred, eta + log1p(exp(-eta)) as there.
struct LogitCountsTerm {
  static constexpr RowValue kReads = RowValue::trials;
  VELMORAN_LANE_INLINE static LaneTerm at(const Doubles &y, const Doubles &n, const Doubles &eta,
                                          const Doubles &mu) {
    const Mask bounded = mu <= agq::kMaxDeferred;
    Doubles c{};
    if (any(~bounded))
      c = unbounded_terms(mu, eta);
    const Doubles q = 1.0 / (1.0 + mu);
    const Doubles pi = bounded ? mu * q : splat(1.0);
    const Doubles log_term = bounded ? lane_log1p(mu) : c;
    return {y * eta - n * log_term, (mu > 1.0) ? (y - n) + n * q : y - n * pi, n * (pi * q),
            splat(1.0), Doubles{}};
  }
};

// Poisson with prior weights a: a times each of the scalar family's terms,
// as families/weighted.h scales them.
struct WeightedPoissonTerm {
  static constexpr RowValue kReads = RowValue::weight;
  VELMORAN_LANE_INLINE static LaneTerm at(const Doubles &y, const Doubles &a, const Doubles &eta,
                                          const Doubles &mu) {
    const LaneTerm tm = PoissonTerm::at(y, eta, mu);
    return {a * tm.d, a * tm.r, a * tm.w, splat(1.0), a * tm.w3};
  }
};

// The rows t0 .. t0 + L - 1 (m of them live): y, the term's value, the
// shifted predictor and the mean.
template <class Term, bool Newton, bool Tail>
VELMORAN_LANE_INLINE void row_block(const RowRun &run, const int *yb, const int *nb,
                                    const double *ab, const double *eb, const double *mb, size_t t0,
                                    int m, Sums<1, false> &sums) {
  for (int j = 0; j < V; ++j) {
    const Doubles y = responses(yb + j * W);
    const Doubles value =
        Term::kReads == RowValue::trials ? responses(nb + j * W) : load(ab + j * W);
    const Doubles eta = load(eb + j * W) + run.b;
    Doubles mu = load(mb + j * W) * run.B;
    if (any(~((mu >= DBL_MIN) & (mu <= DBL_MAX))))
      mu = fix_means(mu, eta);
    LaneTerm tm = Term::at(y, value, eta, mu);
    if constexpr (!Newton)
      store_scores(tm.r, run.rbuf, t0, j, Tail ? m : W * (j + 1));
    if constexpr (Tail) {
      const Mask live = live_lanes(j, 0, m);
      tm.d = live ? tm.d : Doubles{};
      tm.r = live ? tm.r : Doubles{};
      tm.w = live ? tm.w : Doubles{};
    }
    sums.template add<Newton>(j, tm, nullptr);
  }
}

template <class Term, bool Newton> void row_pass(const RowRun &run, Sums<1, false> &sums) {
  const bool counts = Term::kReads == RowValue::trials;
  size_t t0 = 0;
  for (; t0 + L <= run.n; t0 += L)
    row_block<Term, Newton, false>(run, run.y + t0, counts ? run.trials + t0 : nullptr,
                                   counts ? nullptr : run.weight + t0, run.eta + t0, run.mean + t0,
                                   t0, L, sums);
  if (t0 < run.n) {
    const int m = static_cast<int>(run.n - t0);
    int y[L], n[L];
    double a[L], eta[L], mean[L];
    for (int l = 0; l < L; ++l) {
      const bool in = l < m;
      y[l] = in ? run.y[t0 + l] : 0;
      n[l] = in && counts ? run.trials[t0 + l] : 0;
      a[l] = in && !counts ? run.weight[t0 + l] : 0.0;
      eta[l] = in ? run.eta[t0 + l] : 0.0;
      mean[l] = in ? run.mean[t0 + l] : 1.0;
    }
    row_block<Term, Newton, true>(run, y, n, a, eta, mean, t0, m, sums);
  }
}

template <class Term> void rows_shared(const RowRun &run, bool newton, LaneSums &out) {
  Sums<1, false> sums;
  if (newton)
    row_pass<Term, true>(run, sums);
  else
    row_pass<Term, false>(run, sums);
  out.h = sums.log_density();
  out.S = lane_total(sums.S[0]);
  out.W = newton ? lane_total(sums.Wz[0]) : 0.0;
}
