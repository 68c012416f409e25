// The probit family's terms in lanes, part of the body of lane_terms.h
// (included there inside the unit's namespace, after the logarithms).
//
// Each tail at x (eta for the successes, -eta for the failures) comes from
// c(u) = lambda(-u) - u, u = |x|, lambda = phi / Phi the inverse Mills ratio:
// c is smooth and bounded (0.798 at 0, 1/u far out), so a table of
// polynomials holds it to two units of 2^-53 and every quantity follows
// without cancellation:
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

// c on piece k of [k / 2, (k + 1) / 2], k < 20, is the polynomial in t = 4 u
// - (2 k + 1) whose coefficient j is kTailTable[j][k]: the Chebyshev
// interpolant of degree 11 (scripts/probit_tail_table.py, which also
// reports its worst error, 1.75e-16 (1.58 units of 2^-53)).
constexpr int kTailPieces = 20;
constexpr double kTailTable[12][kTailPieces] = {
    {0x1.6d56f27b0c586p-1, 0x1.285595e08a804p-1, 0x1.ea4ee7ecabed1p-2, 0x1.9d700c9e14cd7p-2,
     0x1.62b758dba5c32p-2, 0x1.35041d52e605fp-2, 0x1.10c9e38539d4dp-2, 0x1.e722b695c35f7p-3,
     0x1.b73db57ef1435p-3, 0x1.8f6bf62d4a9d1p-3, 0x1.6de2e052fad1cp-3, 0x1.5150a81c01a6dp-3,
     0x1.38b88434a0be1p-3, 0x1.235a6a8faa122p-3, 0x1.10a263e930f63p-3, 0x1.001cebe13e51ep-3,
     0x1.e2dd70054d3fcp-4, 0x1.c89da32c49440p-4, 0x1.b104969ed2da1p-4, 0x1.9bb230202c28bp-4},
    {-0x1.3ff379c7c8469p-4, -0x1.d8f32ff62237fp-5, -0x1.60b1a81c3df0bp-5, -0x1.0b1e76f62a28ep-5,
     -0x1.9c0e4b378cd56p-6, -0x1.43cfce9510815p-6, -0x1.0311cf89e3e2bp-6, -0x1.a57cc18825bd0p-7,
     -0x1.5c1498e54b37fp-7, -0x1.2363df2f03c0cp-7, -0x1.edd675a56348cp-8, -0x1.a70c56f477c8bp-8,
     -0x1.6df3e67a03234p-8, -0x1.3f56d7806a29ep-8, -0x1.18dbe1d8c60dep-8, -0x1.f18a08d7f1d73p-9,
     -0x1.bb85d1f2cd08bp-9, -0x1.8dac66b44ebb2p-9, -0x1.66743349e388bp-9, -0x1.44aa84eb69d2ap-9},
    {0x1.842c6e12e4c97p-8,  0x1.1b28a671ac7b9p-8,  0x1.93feb9fe6e5fbp-9,  0x1.1f7081b131db5p-9,
     0x1.9c87932229ff7p-10, 0x1.2c4af1b2c83c5p-10, 0x1.bc9836d6e463ep-11, 0x1.4ee94b848392ep-11,
     0x1.00a0fb6a244acp-11, 0x1.8fb246894d0fep-12, 0x1.3bf9fb00e89a8p-12, 0x1.fa8cab681298ep-13,
     0x1.9b35ff7a6fa1dp-13, 0x1.51b416fe29217p-13, 0x1.18481edf9368ap-13, 0x1.d5c1a7c8e864ep-14,
     0x1.8d25236aa9df2p-14, 0x1.527a5f4f88169p-14, 0x1.229eee70d87fep-14, 0x1.f677c951a7288p-15},
    {-0x1.31393954cba48p-12, -0x1.f384d10e4dc53p-13, -0x1.6fee35cadb6cbp-13,
     -0x1.02a760eb74098p-13, -0x1.65e4386a16826p-14, -0x1.ef7a9ab149c8fp-15,
     -0x1.5a36cab652f1bp-15, -0x1.ea9271b5e1612p-16, -0x1.61174ac850e39p-16,
     -0x1.0251add6fe71ep-16, -0x1.8016426abd9a0p-17, -0x1.21f7ef54a459cp-17,
     -0x1.bc37f94f15beep-18, -0x1.58e5d6a40f562p-18, -0x1.0f2ba1a90defcp-18,
     -0x1.af65d51d28cbbp-19, -0x1.5adc90cbd6e11p-19, -0x1.19adb5d064abap-19,
     -0x1.cdb78352762e5p-20, -0x1.7da654f1dea2ep-20},
    {0x1.1a1043a504ec0p-18, 0x1.0a292675719adp-17, 0x1.ee45b648cb543p-18, 0x1.78a7e4f10c13cp-18,
     0x1.08e93cb48e8c6p-18, 0x1.68e4989bb159ap-19, 0x1.e78562f6cf112p-20, 0x1.4a90fb1f84a92p-20,
     0x1.c4f0384ec70b9p-21, 0x1.3a8b574679473p-21, 0x1.bb7757f2626c4p-22, 0x1.3d730581613d8p-22,
     0x1.cd6836afbfc3bp-23, 0x1.543e18d763336p-23, 0x1.fcc88ddb5f9dfp-24, 0x1.81663c1458ccep-24,
     0x1.278755c0e84f3p-24, 0x1.ca70c31376d38p-25, 0x1.6764cfe4b2acap-25, 0x1.1c909deda480dp-25},
    {0x1.8e3d3be8ca378p-21,  0x1.78d57d59a185bp-24,  -0x1.41797b0dac647p-23,
     -0x1.857850cceab80p-23, -0x1.3c6b7851a7117p-23, -0x1.c3735c6932a64p-24,
     -0x1.31b34c51cc08ap-24, -0x1.9650e953f5893p-25, -0x1.0d6beccf50c2cp-25,
     -0x1.679b6e6fcbeafp-26, -0x1.e54c0eea26eaap-27, -0x1.4bd87f342e414p-27,
     -0x1.cc5ccd00ced8cp-28, -0x1.43fdb1c9f5b14p-28, -0x1.ce96f63ecbc05p-29,
     -0x1.4ed3a91704fcep-29, -0x1.eb21d1c07a554p-30, -0x1.6cbbc6e71c391p-30,
     -0x1.1214d254dac2dp-30, -0x1.a0864193866b5p-31},
    {-0x1.43eafe54f4d66p-24, -0x1.26d52e35d50b4p-25, -0x1.255208645a31dp-27, 0x1.72839ce247fb6p-30,
     0x1.ed594dee0f72fp-29,  0x1.bf50e4656debcp-29,  0x1.487ce033a4deap-29,  0x1.be0a7813be2c5p-30,
     0x1.259a0ab70c15cp-30,  0x1.7f0a11b02c94ep-31,  0x1.f4d1abd867ebap-32,  0x1.4a1afc73b17dcp-32,
     0x1.b8286262e518ap-33,  0x1.294a850a5449ep-33,  0x1.971dcdd26e24bp-34,  0x1.1a9e518137efep-34,
     0x1.8dba08fa7186bp-35,  0x1.1b8bf3b0ca844p-35,  0x1.9966224777dbbp-36,  0x1.2b1cefc49d75fp-36},
    {0x1.7ce0f9c594c0bp-29,  0x1.5f7f5c7931e1bp-29,  0x1.420635fd57562p-30,
     0x1.7f5f6c1258b5cp-32,  0x1.090c3b7fe64bdp-35,  -0x1.e9dd1f83e6206p-35,
     -0x1.0dee12d57dd76p-34, -0x1.9facdde096e90p-35, -0x1.1d5a871ecb56ep-35,
     -0x1.7640af52d5989p-36, -0x1.e2acf86a32334p-37, -0x1.367cfcc62f071p-37,
     -0x1.91851c9d9565bp-38, -0x1.060dbe9a3ee54p-38, -0x1.5a09b7e3d30ddp-39,
     -0x1.cec27de34cb44p-40, -0x1.398028d4db513p-40, -0x1.ae5d032f41a15p-41,
     -0x1.2b3676ee95872p-41, -0x1.a54585d04fe35p-42},
    {0x1.0d2325f928dfap-33,  -0x1.7b4bddebca2fep-34, -0x1.3edeff4d4df29p-34, -0x1.1da1c8a9f4e66p-35,
     -0x1.6ceac91d1d909p-37, -0x1.08c49c855f19ap-39, 0x1.50a5104ff86d6p-41,  0x1.17975c79d4071p-40,
     0x1.cf3a476988d19p-41,  0x1.4483cb8a8dc6fp-41,  0x1.aa576ac4107c9p-42,  0x1.10f0470a5ce9fp-42,
     0x1.5acf01f675066p-43,  0x1.b97e56e69fa91p-44,  0x1.1b03469f80258p-44,  0x1.6e7bb5677eff8p-45,
     0x1.e014913d43325p-46,  0x1.3e54f39f5aac8p-46,  0x1.ab7c47349f691p-47,  0x1.22a359a7373edp-47},
    {-0x1.9bbbffe8c7c0ap-36, -0x1.76fae76dafefdp-39, 0x1.509c8deba10ddp-39,
     0x1.f0c35691daeb5p-40,  0x1.ae5e920d3f5e7p-41,  0x1.1bc08a5e49f4dp-42,
     0x1.04fe17234a99cp-44,  -0x1.6ad9193f61bdfp-50, -0x1.edbc3eed44928p-47,
     -0x1.ca7482705ec2ep-47, -0x1.4b64cc3288f25p-47, -0x1.b68b3206dfc58p-48,
     -0x1.17ce3e7ba2c2fp-48, -0x1.604a51d39ff6cp-49, -0x1.bac8f9e5207b9p-50,
     -0x1.179112f2c652fp-50, -0x1.63f760f8a8819p-51, -0x1.c9f2609e9e8a9p-52,
     -0x1.29f334a77062cp-52, -0x1.8858acffc1d74p-53},
    {0x1.7ee2fae494d61p-40,  0x1.47cfe7c42c71ep-41,  0x1.5498776af5d11p-45,  -0x1.0387a5872ae48p-44,
     -0x1.529c960c2a67cp-45, -0x1.1c224304c3f0dp-46, -0x1.7d187ff78208ep-48, -0x1.8b7b15bc2756cp-50,
     -0x1.49aab1c0579f7p-53, 0x1.6558a622b7e16p-53,  0x1.941907a0d29b2p-53,  0x1.32498f4f0d4cdp-53,
     0x1.9b013197f5165p-54,  0x1.066b2c43b5d17p-54,  0x1.486599a0b46dcp-55,  0x1.9898fcca3d5c3p-56,
     0x1.fd6aa77903389p-57,  0x1.3f9cb09c8a29cp-57,  0x1.94ae2013fb0f0p-58,  0x1.02e1ec65dc1e7p-58},
    {-0x1.5b03ef9dc23f9p-50, -0x1.655f1beb22df7p-45, -0x1.9672f880662a4p-47,
     -0x1.01fd8634aecd9p-53, 0x1.627160e7276b5p-50,  0x1.996199794c340p-51,
     0x1.4bd88a476693ep-52,  0x1.bf9b9ad174939p-54,  0x1.f0d506046806ap-56,
     0x1.5156890302a0fp-58,  -0x1.8279b41657206p-60, -0x1.3e05ae3d43344p-59,
     -0x1.018b2944e4010p-59, -0x1.60a652bca2372p-60, -0x1.c43ad9eb18b55p-61,
     -0x1.19ff707714ac2p-61, -0x1.5c226b5070dd3p-62, -0x1.ad7185cdf02c1p-63,
     -0x1.0a1209719c2d0p-63, -0x1.4c376e75b8130p-64},
};
static_assert(kProbitFractionFrom == 0.5 * kTailPieces, "the table ends where the fraction starts");

VELMORAN_LANE_INLINE Doubles gather(const double *row, const Ints &k) {
  Doubles v;
  for (int l = 0; l < W; ++l)
    v[l] = row[k[l]];
  return v;
}

// c(u) for u in [0, 10] from the table; other lanes get a finite or NaN
// value that the caller replaces.
VELMORAN_LANE_INLINE Doubles tail_table(const Doubles &u) {
  const Doubles v = u + u;
  // Clamped before the conversion, NaN included (every comparison false).
  const Doubles piece = v < 19.5 ? (v > 0.0 ? v : Doubles{}) : splat(19.5);
  const Ints k = __builtin_convertvector(piece, Ints);
  const Doubles kd = __builtin_convertvector(k, Doubles);
  const Doubles t = 4.0 * u - (kd + kd + 1.0);
  Doubles a[12];
  for (int j = 0; j < 12; ++j)
    a[j] = gather(kTailTable[j], k);
  // Estrin's scheme, as in lane_exp.
  const Doubles t2 = t * t, t4 = t2 * t2, t8 = t4 * t4;
  const Doubles p01 = a[0] + a[1] * t, p23 = a[2] + a[3] * t, p45 = a[4] + a[5] * t,
                p67 = a[6] + a[7] * t, p89 = a[8] + a[9] * t, p1011 = a[10] + a[11] * t;
  const Doubles q03 = p01 + p23 * t2, q47 = p45 + p67 * t2, q811 = p89 + p1011 * t2;
  return (q03 + q47 * t4) + q811 * t8;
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
  Doubles c = tail_table(u);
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
                none ? Doubles{} : times * a.curvature, splat(1.0)};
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
