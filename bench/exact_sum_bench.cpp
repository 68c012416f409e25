// Cost of the exact sums: adding one value (per-cluster log-likelihoods of
// one sign and a few binades, and values over the whole exponent range),
// merging two partial sums, rounding one, and the plain double loop the
// library's totals used before, for scale.
#include "exact_sum.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<double> values(bool wide, std::size_t n) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.5, 1.0);
  std::uniform_int_distribution<int> e(wide ? -1000 : 3, wide ? 1000 : 8);
  std::vector<double> x(n);
  for (auto &v : x)
    v = std::ldexp(wide && (rng() & 1u) ? u(rng) : -u(rng), e(rng));
  return x;
}

void add_values(benchmark::State &state) {
  const auto x = values(state.range(0) != 0, 1 << 20);
  for (auto _ : state) {
    velmoran::ExactSum s;
    s.add(x.data(), x.size());
    benchmark::DoNotOptimize(s.round());
  }
  state.counters["ns_per_value"] =
      benchmark::Counter(static_cast<double>(x.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(add_values)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void plain_double_loop(benchmark::State &state) {
  const auto x = values(false, 1 << 20);
  for (auto _ : state) {
    double s = 0.0;
    for (double v : x)
      s = s + v;
    benchmark::DoNotOptimize(s);
  }
  state.counters["ns_per_value"] =
      benchmark::Counter(static_cast<double>(x.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(plain_double_loop)->Unit(benchmark::kMillisecond);

void merge_and_round(benchmark::State &state) {
  const auto x = values(true, 1000);
  velmoran::ExactSum a, b;
  a.add(x.data(), 500);
  b.add(x.data() + 500, 500);
  unsigned char bytes[velmoran::ExactSum::kBytes];
  for (auto _ : state) {
    b.serialise(bytes);
    velmoran::ExactSum c;
    benchmark::DoNotOptimize(c.deserialise(bytes));
    c.merge(a);
    benchmark::DoNotOptimize(c.round());
  }
}
BENCHMARK(merge_and_round);

} // namespace

BENCHMARK_MAIN();
