// The lanes' logarithms, part of the body of lane_terms.h (included there
// inside the unit's namespace, after the exponential): every step one IEEE
// operation per lane, so every instruction set gives the same bits.

// Arguments that are not positive normal doubles take the library's log.
__attribute__((noinline, cold)) Doubles log_outside(Doubles v, const Doubles &x) {
  double out[W], a[W];
  __builtin_memcpy(out, &v, sizeof out);
  __builtin_memcpy(a, &x, sizeof a);
  for (int l = 0; l < W; ++l)
    if (!(a[l] >= DBL_MIN && a[l] <= DBL_MAX))
      out[l] = __builtin_log(a[l]);
  __builtin_memcpy(&v, out, sizeof v);
  return v;
}

// log(x) = k ln 2 + log(1 + f), x = 2^k (1 + f) with 1 + f in [sqrt(1/2),
// sqrt 2) (f = m - 1 is exact there, Sterbenz).  With s = f / (2 + f),
// |s| <= 0.1716, log(1 + f) = 2 atanh(s) = 2 s + s R, R = sum_(n >= 1) 2
// s^2n / (2n + 1), and 2 s = f - s f, so log(1 + f) = f - s (f - R): the
// correction s (f - R) is at most a fifth of f, so the rounding of s costs a
// fifth of an ulp.  R to s^20 leaves 6e-19 relative.  k ln 2 in the two
// parts of the exponential's reduction (k ln2_hi exact for |k| < 2^21).
// Within 1 ulp over the positive normal doubles (tests/native/test_lane_exp.cpp).
VELMORAN_LANE_INLINE Doubles lane_log(const Doubles &x) {
  typedef long long Longs __attribute__((vector_size(8 * W)));
  const Bits bits = (Bits)x;
  // m in [1, 2), then halved above sqrt 2.
  const Doubles m1 = (Doubles)((bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
  const Longs e1 = (Longs)((bits >> 52) & 0x7ffull) - 1023;
  const Mask high = m1 > 0x1.6a09e667f3bcdp0;
  const Doubles m = high ? 0.5 * m1 : m1;
  // k as a double by the 1.5 * 2^52 shifter (no 64-bit conversion below AVX-512).
  const Doubles k = (Doubles)((e1 - (Longs)high) + 0x4338000000000000ll) - 0x1.8p52;
  const Doubles f = m - 1.0;
  const Doubles s = f / (2.0 + f);
  const Doubles z = s * s, z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
  // c_n = 2 / (2n + 3), the coefficient of z^(n + 1) in R.
  constexpr double c0 = 2.0 / 3, c1 = 2.0 / 5, c2 = 2.0 / 7, c3 = 2.0 / 9, c4 = 2.0 / 11,
                   c5 = 2.0 / 13, c6 = 2.0 / 15, c7 = 2.0 / 17, c8 = 2.0 / 19, c9 = 2.0 / 21;
  const Doubles p01 = c0 + c1 * z, p23 = c2 + c3 * z, p45 = c4 + c5 * z, p67 = c6 + c7 * z,
                p89 = c8 + c9 * z;
  const Doubles p = ((p01 + p23 * z2) + (p45 + p67 * z2) * z4) + p89 * z8;
  const Doubles R = z * p;
  const Doubles log_m = f - s * (f - R);
  Doubles out = k * 0x1.62e42feep-1 + (log_m + k * 0x1.a39ef35793c76p-33);
  if (any(~((x >= DBL_MIN) & (x <= DBL_MAX))))
    out = log_outside(out, x);
  return out;
}

// log(v) + (a - (v - 1)) / v for v = 1 + a rounded: log1p(a), the rounding
// of 1 + a restored to first order (v - 1 is exact for v >= 1/2, and a - (v
// - 1) is then the rounding error itself).  Within 1 ulp and a bit for a >
// -1/2; from -1/2 down to -1, 1 + a is exact and so is the result's input.
VELMORAN_LANE_INLINE Doubles lane_log1p(const Doubles &a) {
  const Doubles v = 1.0 + a;
  return lane_log(v) + (a - (v - 1.0)) / v;
}
