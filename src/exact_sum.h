// Exact sums of doubles, rounded once.
//
// A double is m 2^(e - 1074) with an integer m < 2^53 and 0 <= e <= 2045
// (subnormals at e = 0), so every finite double, and every sum of them, is
// an integer multiple of 2^-1074 below 2^2098 in magnitude times the count.
// ExactSum holds that integer in 67 signed 64-bit limbs of 32-bit digits
// (limb k weighs 2^(32 k - 1074)).  Adding a double adds its mantissa, cut
// into three 32-bit pieces, to three limbs; the carries are left in the
// limbs' upper halves and propagated only every 2^30 additions, before any
// limb could leave the int64 range.  The integer is exact, so the total
// does not depend on the order of the additions, on how the values were
// split into partial sums, or on the order in which these were merged; it
// is rounded to the nearest double, ties to even, once, when read.
//
// Infinities and NaNs are counted apart, so that the result is the one IEEE
// summation gives in any order: +Inf plus -Inf is NaN, a NaN propagates.
// Of several NaNs the one with the largest payload is returned (R's NA,
// payload 1954, over the default NaN, payload 0), a choice that again does
// not depend on the order.  A sum whose terms are all -0 is -0; an exact
// zero from anything else is +0, as x + (-x) is under round-to-nearest.
// The empty sum is +0, the 0.0 the library's sums start from.
//
// The serialised form has a fixed size (kBytes) whatever the number of
// values, little-endian on every host, so partial sums can be sent between
// processes and merged there.
#ifndef VELMORAN_EXACT_SUM_H
#define VELMORAN_EXACT_SUM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmoran {

class ExactSum {
public:
  static constexpr int kLimbs = 67;
  static constexpr std::size_t kBytes = 16 + 4 * (kLimbs - 1) + 8;

  void add(double x) noexcept {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    const bool negative = (u >> 63) != 0;
    const unsigned field = static_cast<unsigned>((u >> 52) & 0x7ffu);
    std::uint64_t m = u & kFraction;
    if (field == 0x7ffu) {
      special(negative, m);
      return;
    }
    if (field == 0 && m == 0) {
      if (!negative)
        flags_ |= kNotMinusZero;
      flags_ |= kSeen;
      return;
    }
    flags_ |= kSeen | kNotMinusZero;
    if (field != 0)
      m |= kHidden;
    // Position of the mantissa's lowest bit above 2^-1074.
    const unsigned at = field == 0 ? 0u : field - 1u;
    const unsigned limb = at >> 5, shift = at & 31u;
    const std::uint64_t rest = m >> (32u - shift);
    // Negated without a branch (signs of per-cluster values are mixed):
    // (p ^ -1) + 1 = -p.
    const std::int64_t flip = negative ? -1 : 0;
    limbs_[limb] += (static_cast<std::int64_t>((m << shift) & kDigit) ^ flip) - flip;
    limbs_[limb + 1] += (static_cast<std::int64_t>(rest & kDigit) ^ flip) - flip;
    limbs_[limb + 2] += (static_cast<std::int64_t>(rest >> 32) ^ flip) - flip;
    if (++pending_ == kCarryEvery)
      normalise();
  }

  void add(const double *x, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
      add(x[i]);
  }

  // Adds another sum to this one: the result is the sum of all the values
  // added to either.
  void merge(const ExactSum &other) noexcept {
    ExactSum b = other;
    b.normalise();
    normalise();
    for (int k = 0; k < kLimbs; ++k)
      limbs_[k] += b.limbs_[k];
    flags_ |= b.flags_;
    if (b.nan_payload_ > nan_payload_)
      nan_payload_ = b.nan_payload_;
    normalise();
  }

  // The exact sum rounded to the nearest double, ties to even.
  double round() const noexcept {
    if ((flags_ & kNaN) != 0 || (flags_ & (kPlusInf | kMinusInf)) == (kPlusInf | kMinusInf))
      return from_bits(kExponent | kQuiet | ((flags_ & kNaN) != 0 ? nan_payload_ : 0));
    if ((flags_ & kPlusInf) != 0)
      return from_bits(kExponent);
    if ((flags_ & kMinusInf) != 0)
      return from_bits(kSign | kExponent);
    ExactSum a = *this;
    a.normalise();
    const bool negative = a.limbs_[kLimbs - 1] < 0;
    if (negative) {
      for (int k = 0; k < kLimbs; ++k)
        a.limbs_[k] = -a.limbs_[k];
      a.normalise();
    }
    // Magnitude as 32-bit digits, two zero digits above for the window.
    std::uint32_t d[kLimbs + 2] = {};
    int top = -1;
    for (int k = 0; k < kLimbs; ++k) {
      const auto v = static_cast<std::uint64_t>(a.limbs_[k]);
      d[k] = static_cast<std::uint32_t>(v & kDigit);
      if (d[k] != 0)
        top = k;
    }
    // The top limb is the only one that may exceed 32 bits; beyond them
    // the magnitude is far past the double range.
    if (static_cast<std::uint64_t>(a.limbs_[kLimbs - 1]) > kDigit)
      return from_bits((negative ? kSign : 0) | kExponent);
    if (top < 0)
      return from_bits((flags_ & kSeen) != 0 && (flags_ & kNotMinusZero) == 0 ? kSign : 0);
    const int high = 32 * top + 31 - leading_zeros(d[top]); // highest set bit
    std::uint64_t bits;
    if (high <= 52) {
      // Below 2^53 units of 2^-1074 the value is a double as it stands,
      // and its bit pattern is the integer itself (subnormal or not).
      bits = window(d, 0);
    } else {
      const int low = high - 52; // weight of the mantissa's last bit
      const std::uint64_t w = window(d, low - 1);
      std::uint64_t mant = (w >> 1) & ((kHidden << 1) - 1);
      const bool half = (w & 1u) != 0;
      if (half && ((mant & 1u) != 0 || below(d, low - 1)))
        ++mant;
      // (low << 52) + mant carries a mantissa rounded up to 2^53 into the
      // exponent, as it must.
      bits = (static_cast<std::uint64_t>(low) << 52) + mant;
      if (bits >= kExponent)
        bits = kExponent;
    }
    return from_bits((negative ? kSign : 0) | bits);
  }

  // Layout: magic (4 bytes), flags (4), NaN payload (8), the 66 lower
  // digits (4 each), the signed top limb (8).
  void serialise(unsigned char *out) const noexcept {
    ExactSum a = *this;
    a.normalise();
    put(out, kMagic, 4);
    put(out + 4, a.flags_, 4);
    put(out + 8, a.nan_payload_, 8);
    for (int k = 0; k < kLimbs - 1; ++k)
      put(out + 16 + 4 * k, static_cast<std::uint64_t>(a.limbs_[k]), 4);
    put(out + 16 + 4 * (kLimbs - 1), static_cast<std::uint64_t>(a.limbs_[kLimbs - 1]), 8);
  }

  // Reads a serialised sum; false (and *this unchanged) when the bytes are
  // not one.
  bool deserialise(const unsigned char *in) noexcept {
    if (get(in, 4) != kMagic)
      return false;
    ExactSum a;
    const std::uint64_t flags = get(in + 4, 4);
    a.nan_payload_ = get(in + 8, 8);
    if ((flags & ~std::uint64_t{kAllFlags}) != 0 || a.nan_payload_ >= kQuiet ||
        ((flags & kNaN) == 0 && a.nan_payload_ != 0))
      return false;
    a.flags_ = static_cast<unsigned>(flags);
    for (int k = 0; k < kLimbs - 1; ++k)
      a.limbs_[k] = static_cast<std::int64_t>(get(in + 16 + 4 * k, 4));
    const std::uint64_t t = get(in + 16 + 4 * (kLimbs - 1), 8);
    std::int64_t top;
    std::memcpy(&top, &t, sizeof top);
    if (top > kTopBound || top < -kTopBound)
      return false;
    a.limbs_[kLimbs - 1] = top;
    *this = a;
    return true;
  }

private:
  static constexpr std::uint64_t kSign = 0x8000000000000000u;
  static constexpr std::uint64_t kExponent = 0x7ff0000000000000u;
  static constexpr std::uint64_t kQuiet = 0x0008000000000000u;
  static constexpr std::uint64_t kFraction = 0x000fffffffffffffu;
  static constexpr std::uint64_t kHidden = 0x0010000000000000u;
  static constexpr std::uint64_t kDigit = 0xffffffffu;
  static constexpr std::uint32_t kMagic = 0x53584d56u; // "VMXS"
  // Each addition moves a limb by less than 2^32, so 2^30 of them on top
  // of normalised limbs (below 2^32 + the top) stay far inside int64.
  static constexpr std::int32_t kCarryEvery = 1 << 30;
  static_assert((double{kCarryEvery} + 2.0) * 4294967296.0 < 9.2e18, "limbs must stay in int64");
  // The top limb of a sum of fewer than 2^62 doubles stays below 2^48;
  // larger values are not sums and are refused when read.
  static constexpr std::int64_t kTopBound = std::int64_t{1} << 56;
  enum : unsigned {
    kSeen = 1,
    kNotMinusZero = 2,
    kPlusInf = 4,
    kMinusInf = 8,
    kNaN = 16,
    kAllFlags = 31
  };

  void special(bool negative, std::uint64_t fraction) noexcept {
    flags_ |= kSeen | kNotMinusZero;
    if (fraction == 0) {
      flags_ |= negative ? kMinusInf : kPlusInf;
      return;
    }
    flags_ |= kNaN;
    const std::uint64_t payload = fraction & (kQuiet - 1);
    if (payload > nan_payload_)
      nan_payload_ = payload;
  }

  // Carries propagated upwards: every limb but the top in [0, 2^32), the
  // value unchanged.  The top limb saturates, which only a sum of more
  // than 2^62 doubles could reach, keeping its sign (and so its rounding
  // to an infinity).
  void normalise() noexcept {
    for (int k = 0; k < kLimbs - 1; ++k) {
      const std::int64_t low =
          static_cast<std::int64_t>(static_cast<std::uint64_t>(limbs_[k]) & kDigit);
      limbs_[k + 1] += (limbs_[k] - low) / (std::int64_t{1} << 32);
      limbs_[k] = low;
    }
    std::int64_t &top = limbs_[kLimbs - 1];
    if (top > kTopBound)
      top = kTopBound;
    else if (top < -kTopBound)
      top = -kTopBound;
    pending_ = 0;
  }

  static int leading_zeros(std::uint32_t v) noexcept {
    int n = 0;
    for (std::uint32_t bit = 0x80000000u; (v & bit) == 0; bit >>= 1)
      ++n;
    return n;
  }

  // 64 bits of d from bit `from` up (from >= 0; d has two spare digits).
  static std::uint64_t window(const std::uint32_t *d, int from) noexcept {
    const int k = from >> 5, off = from & 31;
    const std::uint64_t a = d[k] | (static_cast<std::uint64_t>(d[k + 1]) << 32);
    const std::uint64_t b = d[k + 2];
    return off == 0 ? a : (a >> off) | (b << (64 - off));
  }

  // Whether any bit of d below bit `to` is set.
  static bool below(const std::uint32_t *d, int to) noexcept {
    const int k = to >> 5, off = to & 31;
    for (int j = 0; j < k; ++j)
      if (d[j] != 0)
        return true;
    return off != 0 && (d[k] & ((std::uint32_t{1} << off) - 1)) != 0;
  }

  static double from_bits(std::uint64_t u) noexcept {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
  }

  static void put(unsigned char *p, std::uint64_t v, int n) noexcept {
    for (int i = 0; i < n; ++i)
      p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xffu);
  }

  static std::uint64_t get(const unsigned char *p, int n) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
      v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  }

  std::int64_t limbs_[kLimbs] = {};
  std::int32_t pending_ = 0;
  unsigned flags_ = 0;
  std::uint64_t nan_payload_ = 0;
};

// The correctly rounded sum of x[0..n).
inline double exact_sum(const double *x, std::size_t n) noexcept {
  ExactSum s;
  s.add(x, n);
  return s.round();
}

} // namespace velmoran

#endif
