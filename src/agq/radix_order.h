// The order of a list of positive doubles from the largest down, ties in
// the list's own order, by a least-significant-digit radix sort of their
// bits.
//
// A positive finite double's bit pattern, read as an unsigned integer,
// rises with its value, so the complement of the bits sorts the values
// from the largest down; every pass of the radix sort is stable, so equal
// values keep their positions' order.  The allocation's hull steps
// (allocate.h) number a few per cluster, 10^5 and more on large data, and a
// comparison sort of them cost more than building them.
#ifndef VELMORAN_AGQ_RADIX_ORDER_H
#define VELMORAN_AGQ_RADIX_ORDER_H

#include <cstdint>
#include <cstring>
#include <vector>

namespace velmoran {
namespace agq {

// Writes into `order` the positions 0..n-1 of `values` (each positive and
// finite) from the largest value down, equal values by position.
inline void descending_order(const std::vector<double> &values, std::vector<std::size_t> &order) {
  constexpr int kBits = 11;
  constexpr std::uint32_t kBuckets = 1u << kBits;
  const std::size_t n = values.size();
  std::vector<std::uint64_t> key(n), key_next(n);
  std::vector<std::size_t> next(n);
  order.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &values[k], sizeof bits);
    key[k] = ~bits;
    order[k] = k;
  }
  std::vector<std::size_t> start(kBuckets);
  for (int shift = 0; shift < 64; shift += kBits) {
    for (std::uint32_t b = 0; b < kBuckets; ++b)
      start[b] = 0;
    for (std::size_t k = 0; k < n; ++k)
      ++start[(key[k] >> shift) & (kBuckets - 1)];
    // A digit every key shares (the high bits of values of one binade)
    // leaves the order as it is.
    bool one_bucket = false;
    for (std::uint32_t b = 0; b < kBuckets; ++b)
      one_bucket = one_bucket || start[b] == n;
    if (one_bucket)
      continue;
    std::size_t sum = 0;
    for (std::uint32_t b = 0; b < kBuckets; ++b) {
      const std::size_t c = start[b];
      start[b] = sum;
      sum += c;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t to = start[(key[k] >> shift) & (kBuckets - 1)]++;
      key_next[to] = key[k];
      next[to] = order[k];
    }
    key.swap(key_next);
    order.swap(next);
  }
}

} // namespace agq
} // namespace velmoran

#endif
