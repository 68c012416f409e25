// The probit family's terms in lanes, part of the body of lane_terms.h
// (included there inside the unit's namespace, after the logarithms).
//
// Each tail at x (eta for the successes, -eta for the failures) comes from
// c(u) = lambda(-u) - u, u = |x|, lambda = phi / Phi the inverse Mills ratio:
// c is smooth and bounded (0.798 at 0, 1/u far out), so a polynomial in a
// rational function of u holds it to five units of 2^-53, and every
// quantity follows without cancellation:
//   x <= 0:  lambda = u + c,  x + lambda = c,
//            log Phi = -u^2 / 2 - log sqrt(2 pi) - log lambda;
//   x > 0:   Phi(-x) = phi(x) / (x + c),  log Phi = log1p(-Phi(-x)),
//            lambda = phi(x) / Phi(x),  x + lambda directly (no cancellation).
// Beyond u = kProbitFractionFrom c comes from the continued fraction of the
// scalar family (families/probit.h), the same operations, so the deep
// tails (|eta| to 38 and far beyond) behave as there: log Phi -> -u^2 / 2,
// lambda -> u, curvature -> 1 below; 0, 0, 0 once phi underflows above.
// phi(x) = exp(-x^2 / 2) / sqrt(2 pi) with x^2 = hi + lo exactly (Dekker's
// product, no contraction): exp(-hi / 2) (1 - lo / 2) keeps the relative
// error of the upper tail at a few ulp where the plain exp(-x x / 2) would
// carry the rounding of x x magnified x^2 / 2 times (to 8e-14 at x = 38).

// c(u) for u in [0, 10] is one polynomial of degree 23 in d = t - kTailMid,
// t = 4 / (4 + u) in [2/7, 1]: the Chebyshev interpolant of c in t
// (scripts/probit_tail_table.py, which also reports the worst error of the
// evaluation in double, 5.46e-16 or 4.92 units of 2^-53; the roundings of t
// carry most of it).
// No table to gather from: a gather of one coefficient per lane costs more
// than the whole polynomial.
constexpr double kTailMid = 0x1.4924924924925p-1;
constexpr double kTailCoefficients[24] = {
    0x1.659903bd5ea9cp-2,  0x1.f9882730e8ef0p-1,  0x1.bb64e7dfeaaa1p-1, -0x1.d6a7c5cfd0f7fp-6,
    -0x1.a0f82f3086fe7p-1, -0x1.3e935d617db17p-2, 0x1.b7b97a8f98214p-1, 0x1.3bba55c3f5d77p-1,
    -0x1.e74e0b9f925bep-1, -0x1.e5ffbd2bfc769p-1, 0x1.15e40c6537934p+0, 0x1.51f66f80a3cc4p+0,
    -0x1.4158b131eeac2p+0, -0x1.b9ce2b91f111ap+0, 0x1.722192a589ab3p+0, 0x1.145cdc461687bp+1,
    -0x1.9f3f1b417d970p+0, -0x1.4e78355ff4b33p+1, 0x1.b5b5282347625p+0, 0x1.833cdd8c35ea0p+1,
    -0x1.8a0a8ff82c20cp+0, -0x1.859e5c8b70508p+1, 0x1.bdac5b308bd45p-1, 0x1.e8a7d107bcaa1p+0};
static_assert(kProbitFractionFrom == 10.0, "the polynomial ends where the fraction starts");

VELMORAN_LANE_INLINE Doubles tail_polynomial(const Doubles &u) {
  const Doubles d = 4.0 / (4.0 + u) - kTailMid;
  // Estrin's scheme, as in lane_exp: pairs in d, then in d^2, d^4, d^8, d^16.
  constexpr int n = 24;
  const double *a = kTailCoefficients;
  Doubles p1[n / 2], p2[n / 4], p3[n / 8];
  for (int k = 0; k < n / 2; ++k)
    p1[k] = a[2 * k] + a[2 * k + 1] * d;
  const Doubles d2 = d * d, d4 = d2 * d2, d8 = d4 * d4, d16 = d8 * d8;
  for (int k = 0; k < n / 4; ++k)
    p2[k] = p1[2 * k] + p1[2 * k + 1] * d2;
  for (int k = 0; k < n / 8; ++k)
    p3[k] = p2[2 * k] + p2[2 * k + 1] * d4;
  return (p3[0] + p3[1] * d8) + p3[2] * d16;
}

// Lanes beyond the table: c = 1/(u + 2/(u + 3/(u + ...))), the scalar
// family's fraction term for term.
__attribute__((noinline, cold)) Doubles tail_fraction(Doubles c, const Doubles &u) {
  Doubles f{};
  for (int k = kProbitFractionTerms; k >= 1; --k)
    f = static_cast<double>(k) / (u + f);
  return u > kProbitFractionFrom ? f : c;
}

// exp(-x^2 / 2) / sqrt(2 pi).  x = xh + xl with xh the leading 26 bits, so
// that xh xh and xh xl are exact and lo = x^2 - hi exactly.  |lo| <= ulp(hi)
// / 2, so 1 - lo / 2 is exp(-lo / 2) to far below an ulp.
VELMORAN_LANE_INLINE Doubles normal_density(const Doubles &x) {
  const Doubles xh = (Doubles)((Bits)x & 0xfffffffff8000000ull);
  const Doubles xl = x - xh;
  const Doubles hi = x * x;
  const Doubles lo = (((xh * xh - hi) + xh * xl) + xl * xh) + xl * xl;
  // Beyond x^2 = 1500 the exponential is 0, and an infinite hi must not meet
  // the infinite lo it leaves.
  return hi > 1500.0 ? Doubles{} : (0x1.9884533d43651p-2 * lane_exp(-0.5 * hi)) * (1.0 - 0.5 * lo);
}

struct ProbitTail {
  Doubles log_cdf, ratio, curvature;
};

VELMORAN_LANE_INLINE ProbitTail probit_tail(const Doubles &x) {
  constexpr double kLogSqrt2Pi = 0.918938533204672741780329736406;
  const Mask lower = x <= 0.0;
  const Doubles u = lower ? -x : x;
  Doubles c = tail_polynomial(u);
  if (any(u > kProbitFractionFrom))
    c = tail_fraction(c, u);
  const Doubles lambda = u + c; // lambda(-u)
  // The upper tail Phi(-x) = phi(x) / lambda(-x) for x > 0 (on the other
  // lanes a value in (0, 0.4] that is not used).
  const Doubles phi = normal_density(u);
  const Doubles upper = phi / lambda;
  const Doubles cdf = 1.0 - upper; // Phi(x) for x > 0, in [1/2, 1]
  const Doubles inv_cdf = 1.0 / cdf;
  // One logarithm for either side: log lambda below, log1p(-upper) above as
  // log(cdf) plus the rounding of 1 - upper (cdf - 1 is exact).
  const Doubles log_arg = lower ? lambda : cdf;
  const Doubles log_v = lane_log(log_arg);
  const Doubles below = (-0.5 * (u * u) - kLogSqrt2Pi) - log_v;
  const Doubles above = log_v + ((-upper - (cdf - 1.0)) * inv_cdf);
  const Doubles ratio_above = phi * inv_cdf;
  ProbitTail tl;
  tl.log_cdf = lower ? below : above;
  tl.ratio = lower ? lambda : ratio_above;
  tl.curvature = lower ? lambda * c : ratio_above * (x + ratio_above);
  return tl;
}

// Binomial with probit link: y successes of n trials (the third input of
// the source, as a double).  A lane takes the successes' tail at eta, or
// where there are none the failures' at -eta, so binary responses pay one
// tail per term; lanes with both (trial counts) take the second tail too.
// Terms of no count add 0, never 0 times an infinite log Phi.
struct ProbitTerm {
  static constexpr bool kDeferred = false;
  VELMORAN_LANE_INLINE static LaneTerm at(const Doubles &y, const Doubles &eta, const Doubles &n) {
    const Mask successes = y != 0.0;
    const Doubles x = successes ? eta : -eta;
    const Doubles times = successes ? y : n - y;
    const Mask none = times == 0.0;
    const ProbitTail a = probit_tail(x);
    const Doubles r = times * a.ratio;
    LaneTerm tm{none ? Doubles{} : times * a.log_cdf, none ? Doubles{} : (successes ? r : -r),
                none ? Doubles{} : times * a.curvature, splat(1.0), Doubles{}};
    const Mask both = successes & (n != y);
    if (any(both)) {
      const ProbitTail b = probit_tail(-eta);
      const Doubles fails = n - y;
      tm.d = both ? tm.d + fails * b.log_cdf : tm.d;
      tm.r = both ? tm.r - fails * b.ratio : tm.r;
      tm.w = both ? tm.w + fails * b.curvature : tm.w;
    }
    return tm;
  }
};

// The probit source: eta_t + b and the trial counts; padded lanes have no
// trials (their terms are 0).
struct ProbitSource {
  static constexpr int Q = 1;
  struct Block {
    const int *y, *trials;
    const double *eta;
  };
  struct Padded {
    int y[L], trials[L];
    double eta[L];
    Padded(const ProbitSource &s, size_t t0, int m) {
      for (int l = 0; l < L; ++l) {
        y[l] = l < m ? s.run.y[t0 + l] : 0;
        trials[l] = l < m ? s.run.trials[t0 + l] : 0;
        eta[l] = l < m ? s.run.eta[t0 + l] : 0.0;
      }
    }
    Block block() const { return {y, trials, eta}; }
  };
  const RowRun &run;
  Block at(size_t t0) const { return {run.y + t0, run.trials + t0, run.eta + t0}; }
  VELMORAN_LANE_INLINE void in(const Block &k, int j, Doubles &y, Doubles &eta, Doubles &n,
                               Doubles *) const {
    y = responses(k.y + j * W);
    eta = load(k.eta + j * W) + run.b;
    n = responses(k.trials + j * W);
  }
};

void probit_shared(const RowRun &run, bool newton, LaneSums &out) {
  Sums<1, false> sums;
  const ProbitSource src{run};
  if (newton)
    pass<ProbitTerm, true>(src, run.n, run.rbuf, sums);
  else
    pass<ProbitTerm, false>(src, run.n, run.rbuf, sums);
  out.h = sums.log_density();
  out.S = lane_total(sums.S[0]);
  out.W = newton ? lane_total(sums.Wz[0]) : 0.0;
}
