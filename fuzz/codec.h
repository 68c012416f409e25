// The byte code of the fuzz inputs: Reader turns a fuzzer's bytes into sizes
// and values; Writer produces the bytes that decode to chosen ones (the seed
// corpora).  The two must stay mirror images.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace vfuzz {

// Bounds that keep one call cheap (a few thousand log-density terms) while
// still reaching every loop shape: several clusters, empty ones, p = 0.
constexpr int kMaxK = 8;
constexpr int kMaxCluster = 30;
constexpr int kMaxN = 200;
constexpr int kMaxP = 6;
constexpr int kMaxM = 16;
// Arrays of calls with inconsistent sizes are clamped to this length, above
// that of any consistent call (N p <= 1200): the entry point must refuse the
// call before it reads any of them.
constexpr size_t kMaxAlloc = 2048;

// Bit pattern written into `out` before a call: a signalling NaN whose
// payload arithmetic cannot produce (any operation quiets it), so an element
// that still holds it afterwards was never written.
constexpr uint64_t kUnwritten = 0x7ff0dead5eed0001ULL;
// Guard words on both sides of `out`.
constexpr uint64_t kGuard = 0x7ff0feedfacecafeULL;
constexpr size_t kGuardLen = 8;

inline double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}
inline uint64_t to_bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// ---- input decoding ---------------------------------------------------------

// Codes of a size: a byte below kSizeSpecial selects lo + byte % (hi - lo + 1);
// the bytes above select values that probe the argument checks and the int
// arithmetic on sizes.
constexpr uint8_t kSizeSpecial = 240;
// Codes of a value: a byte below kValueSpecial is an ordinary value of the
// array's kind; the bytes above select special doubles, the last ones a raw
// 8-byte bit pattern.
constexpr uint8_t kValueSpecial = 200;
constexpr uint8_t kValueRaw = 232;
// Codes of a count (y, trials, ybin): ordinary below kCountSpecial.
constexpr uint8_t kCountSpecial = 200;
constexpr uint8_t kCountRaw = 206;

enum class Kind {
  real,  // coefficients, designs, offsets, amounts: (byte - 100) / 16
  unit,  // QMC points: (byte + 0.5) / 200, inside (0, 1)
  node,  // GH nodes: (byte + 0.5) / 100 - 1, inside (-1, 1)
  weight // GH weights: (byte + 1) / 100, positive
};

inline double ordinary(uint8_t b, Kind k) {
  switch (k) {
  case Kind::real:
    return (b - 100) / 16.0;
  case Kind::unit:
    return (b + 0.5) / 200.0;
  case Kind::node:
    return (b + 0.5) / 100.0 - 1.0;
  case Kind::weight:
    return (b + 1) / 100.0;
  }
  return 0;
}

// Value codes kValueSpecial .. kValueRaw - 1.
inline double special(uint8_t b) {
  static const double table[kValueRaw - kValueSpecial] = {
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::denorm_min(),
      -0.0,
      0.0,
      1e300,
      -1e300,
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      1.0,
      -1.0,
      710.0,  // exp overflows
      -746.0, // exp underflows to 0
      40.0,   // a logistic probability rounds to 1
      -40.0,
      1e-310, // subnormal
      std::numeric_limits<double>::min(),
      1e-300,
      2.0,
      1.5, // a node or point outside its interval
      -1.5,
      0.5,
      1e15,
      -1e15,
      37.5,
      800.0,
      -800.0,
      1e-17,
      1.0 - 0x1p-53, // the largest double below 1
      -1.0 + 0x1p-53,
      std::numeric_limits<double>::epsilon(),
  };
  return table[b - kValueSpecial];
}

// Size codes kSizeSpecial .. 249; the codes above are a raw 4-byte int.
inline int special_size(uint8_t b, int hi) {
  switch (b) {
  case 240:
    return -1;
  case 241:
    return -2;
  case 242:
    return std::numeric_limits<int>::min();
  case 243:
    return std::numeric_limits<int>::max();
  case 244:
    return std::numeric_limits<int>::max() - 1;
  case 245:
    return 1 << 30;
  case 246:
    return 65536;
  case 247:
    return hi + 1;
  case 248:
    return 46341; // its square passes INT_MAX
  default:
    return 268435456; // 8 times it passes INT_MAX
  }
}
constexpr uint8_t kSizeRaw = 250;

class Reader {
public:
  Reader(const uint8_t *data, size_t size) : p_(data), n_(size) {}

  uint8_t byte() {
    if (n_ == 0)
      return 0;
    --n_;
    return *p_++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= uint32_t(byte()) << (8 * i);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v |= uint64_t(byte()) << (8 * i);
    return v;
  }

  int size(int lo, int hi) {
    const uint8_t b = byte();
    if (b < kSizeSpecial)
      return lo + b % (hi - lo + 1);
    return b < kSizeRaw ? special_size(b, hi) : int(u32());
  }

  double value(Kind k) {
    const uint8_t b = byte();
    if (b < kValueSpecial)
      return ordinary(b, k);
    if (b >= kValueRaw) {
      const uint64_t bits = u64();
      // Keep the "never written" marker out of the inputs so that it stays
      // unambiguous.
      return bits == kUnwritten ? std::numeric_limits<double>::quiet_NaN() : from_bits(bits);
    }
    return special(b);
  }

  int count(bool binary) {
    const uint8_t b = byte();
    if (b < kCountSpecial)
      return binary ? (b & 1) : b;
    switch (b) {
    case 200:
      return -1;
    case 201:
      return std::numeric_limits<int>::max();
    case 202:
      return std::numeric_limits<int>::min();
    case 203:
      return std::numeric_limits<int>::max() - 1;
    case 204:
      return 1000000;
    case 205:
      return 2;
    default:
      return int(u32());
    }
  }

private:
  const uint8_t *p_;
  size_t n_;
};

// Bytes that Reader decodes to the values written, in the same order.
class Writer {
public:
  std::vector<uint8_t> bytes;

  void byte(uint8_t b) { bytes.push_back(b); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
      byte(uint8_t(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i)
      byte(uint8_t(v >> (8 * i)));
  }
  void size(int v, int lo, int hi) {
    if (v >= lo && v <= hi && v - lo < kSizeSpecial) {
      byte(uint8_t(v - lo));
    } else {
      byte(kSizeRaw);
      u32(uint32_t(v));
    }
  }
  void value(double v, Kind k) {
    for (int b = 0; b < kValueSpecial; ++b)
      if (to_bits(ordinary(uint8_t(b), k)) == to_bits(v))
        return byte(uint8_t(b));
    for (int b = kValueSpecial; b < kValueRaw; ++b)
      if (to_bits(special(uint8_t(b))) == to_bits(v))
        return byte(uint8_t(b));
    byte(kValueRaw);
    u64(to_bits(v));
  }
  void values(const std::vector<double> &v, Kind k) {
    for (double x : v)
      value(x, k);
  }
  void count(int v, bool binary) {
    if (v >= 0 && v < kCountSpecial && (!binary || v <= 1)) {
      byte(uint8_t(v));
    } else {
      byte(kCountRaw);
      u32(uint32_t(v));
    }
  }
  void counts(const std::vector<int> &v, bool binary) {
    for (int x : v)
      count(x, binary);
  }
};

} // namespace vfuzz
