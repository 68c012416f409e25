// The negative binomial (NB2) family's terms in lanes, part of the body of
// lane_terms.h (included there inside the unit's namespace, after the
// logarithms).  The terms are those of families/negbin.h: with x = mu /
// theta, the excess lgamma(y + theta) - lgamma(theta) - y log theta and the
// digamma bracket theta (psi(y + theta) - psi(theta)) - y read per row
// (formed once per call from the table of counts), and one log1p per term:
//   L = log(1 + x) = log1p(x), or (eta - log theta) + log1p(theta / mu)
//       where x > 4 (so that it stays finite where mu overflows);
//   d = excess + y eta - (y + theta) L;
// below x = 1, with q = 1 / (1 + x), p = x q:
//   r = (y - mu) q,  w = (y + theta) p q,
//   dd / dlog theta = digamma - theta (L - x) + (y - mu) p,
// L - x by its series below x = 0.01; above x = 1 from v = theta / mu:
//   p = 1 / (1 + v), q = v p,  r = theta (y / mu - 1) p,
//   dd / dlog theta = (digamma + y) - theta L - r.
// Both sides are formed and one is selected per lane.  The logarithms are
// the lanes' (log1p within 1 ulp and a bit), so the terms are the scalar
// family's to an ulp or two of each part.

// log1p(x) - x for 0 <= x < 0.01: with r = x / (2 + x), -x r + 2 r^3 (1/3 +
// r^2 / 5 + ...), five terms (r^2 < 2.5e-5: the sixth is below 1e-22).
VELMORAN_LANE_INLINE Doubles log1p_minus_small(const Doubles &x) {
  const Doubles r = x / (2.0 + x), r2 = r * r;
  const Doubles series =
      (((r2 * (1.0 / 11) + 1.0 / 9) * r2 + 1.0 / 7) * r2 + 1.0 / 5) * r2 + 1.0 / 3;
  return -x * r + 2.0 * r * r2 * series;
}

struct CountTerm {
  Doubles d, r, w, x;
};

template <bool Newton>
VELMORAN_LANE_INLINE CountTerm negbin_term(const CountRun &run, const Doubles &y,
                                           const Doubles &eta, const Doubles &mu,
                                           const Doubles &excess, const Doubles &digamma) {
  const double theta = run.theta;
  const Doubles x = mu * run.inv_theta;
  const Mask low = x <= 1.0;
  const Doubles v = theta / mu;
  const Mask shifted = ~low & (v < 0.25);
  const Doubles log1p_value = lane_log1p(shifted ? v : x);
  const Doubles log_term = shifted ? (eta - run.log_theta) + log1p_value : log1p_value;
  const Doubles q_low = 1.0 / (1.0 + x), p_high = 1.0 / (1.0 + v);
  const Doubles p = low ? x * q_low : p_high;
  const Doubles q = low ? q_low : v * p_high;
  const Doubles r = low ? (y - mu) * q_low : theta * (y / mu - 1.0) * p_high;
  CountTerm tm;
  tm.d = excess + ((y != 0.0) ? y * eta : Doubles{}) - (y + theta) * log_term;
  tm.r = r;
  tm.w = (y + theta) * (p * q);
  if constexpr (!Newton) {
    const Doubles L_minus_x = x < 0.01 ? log1p_minus_small(x) : log_term - x;
    const Doubles x_low = digamma - theta * L_minus_x + (y - mu) * p;
    const Doubles x_high = (digamma + y) - theta * log_term - r;
    tm.x = low ? x_low : x_high;
  } else {
    tm.x = Doubles{};
  }
  return tm;
}

// One vector of rows t0 + j W ..: the shared mean as in SharedSource.
template <bool Newton, bool Tail>
VELMORAN_LANE_INLINE void negbin_block(const CountRun &run, const int *yb, const double *eb,
                                       const double *mb, const double *xb, const double *gb,
                                       size_t t0, int m, Doubles *sums) {
  for (int j = 0; j < V; ++j) {
    const Doubles y = responses(yb + j * W);
    const Doubles eta = load(eb + j * W) + run.b;
    Doubles mu = load(mb + j * W) * run.B;
    if (any(~((mu >= DBL_MIN) & (mu <= DBL_MAX))))
      mu = fix_means(mu, eta);
    const Doubles digamma = Newton ? Doubles{} : load(gb + j * W);
    CountTerm tm = negbin_term<Newton>(run, y, eta, mu, load(xb + j * W), digamma);
    if constexpr (!Newton)
      store_scores(tm.r, run.rbuf, t0, j, Tail ? m : W * (j + 1));
    if constexpr (Tail) {
      const Mask live = live_lanes(j, 0, m);
      tm.d = live ? tm.d : Doubles{};
      tm.r = live ? tm.r : Doubles{};
      tm.w = live ? tm.w : Doubles{};
      tm.x = live ? tm.x : Doubles{};
    }
    Doubles *s = sums + 4 * j;
    s[0] = s[0] + tm.d;
    s[1] = s[1] + tm.r;
    if constexpr (Newton)
      s[2] = s[2] + tm.w;
    else
      s[3] = s[3] + tm.x;
  }
}

template <bool Newton> void negbin_pass(const CountRun &run, CountSums &out) {
  // Per vector j of a block: h, S, W and the extra score.
  Doubles sums[4 * V] = {};
  size_t t0 = 0;
  for (; t0 + L <= run.n; t0 += L)
    negbin_block<Newton, false>(run, run.y + t0, run.eta + t0, run.mean + t0, run.excess + t0,
                                run.digamma + t0, t0, L, sums);
  if (t0 < run.n) {
    const int m = static_cast<int>(run.n - t0);
    int y[L];
    double eta[L], mean[L], excess[L], digamma[L];
    for (int l = 0; l < L; ++l) {
      const bool in = l < m;
      y[l] = in ? run.y[t0 + l] : 0;
      eta[l] = in ? run.eta[t0 + l] : 0.0;
      mean[l] = in ? run.mean[t0 + l] : 1.0;
      excess[l] = in ? run.excess[t0 + l] : 0.0;
      digamma[l] = in ? run.digamma[t0 + l] : 0.0;
    }
    negbin_block<Newton, true>(run, y, eta, mean, excess, digamma, t0, m, sums);
  }
  Doubles part[4][V];
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < V; ++j)
      part[k][j] = sums[4 * j + k];
  out.h = lane_total(part[0]);
  out.S = lane_total(part[1]);
  out.W = Newton ? lane_total(part[2]) : 0.0;
  out.x = Newton ? 0.0 : lane_total(part[3]);
}

void negbin_shared(const CountRun &run, bool newton, CountSums &out) {
  if (newton)
    negbin_pass<true>(run, out);
  else
    negbin_pass<false>(run, out);
}
