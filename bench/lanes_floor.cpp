// The floor of the transcendental calls of one adaptive evaluation: exp (the
// Poisson mean), exp then log1p (the logistic log(1 + exp(eta)), and the
// negative binomial's log1p(mu / theta) beside its mean) and, for the probit,
// erfc then log (log Phi) beside exp (the density in the ratio phi / Phi) at
// every observation-node pair eta_t + b_k, scalar (glibc's libm) and through
// glibc's vector library libmvec at AVX2 (4 lanes) and AVX-512 (8 lanes),
// in nanoseconds per pair.  The pairs are those of the benchmark of
// bench/agq/lanes.R: K = 2000 clusters of 50 rows, 20 nodes.
//
// Usage: velmoran_lanes_floor [ROWS [NODES]]   prints a CSV table.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" {
__m256d _ZGVdN4v_exp(__m256d);
__m256d _ZGVdN4v_log1p(__m256d);
__m256d _ZGVdN4v_log(__m256d);
__m256d _ZGVdN4v_erfc(__m256d);
__m512d _ZGVeN8v_exp(__m512d);
__m512d _ZGVeN8v_log1p(__m512d);
__m512d _ZGVeN8v_log(__m512d);
__m512d _ZGVeN8v_erfc(__m512d);
}

namespace {

struct Pairs {
  std::vector<double> eta, b;
};

enum class Calls { exp, exp_log1p, probit };
const char *const kCallNames[] = {"exp", "exp+log1p", "erfc+log+exp"};

double scalar_pass(const Pairs &p, Calls calls) {
  double s = 0.0;
  for (double bk : p.b)
    for (double e : p.eta) {
      const double x = e + bk;
      if (calls == Calls::probit) {
        s = s + (std::log(0.5 * std::erfc(-0.7071067811865476 * x)) + std::exp(-0.5 * (x * x)));
      } else {
        const double mu = std::exp(x);
        s = s + (calls == Calls::exp_log1p ? std::log1p(mu) : mu);
      }
    }
  return s;
}

__attribute__((target("avx2"))) double avx2_pass(const Pairs &p, Calls calls) {
  __m256d s = _mm256_setzero_pd();
  const size_t n = p.eta.size() / 4 * 4;
  for (double bk : p.b) {
    const __m256d b = _mm256_set1_pd(bk);
    for (size_t t = 0; t < n; t += 4) {
      const __m256d x = _mm256_add_pd(_mm256_loadu_pd(&p.eta[t]), b);
      __m256d v;
      if (calls == Calls::probit) {
        const __m256d cdf =
            _mm256_mul_pd(_mm256_set1_pd(0.5),
                          _ZGVdN4v_erfc(_mm256_mul_pd(_mm256_set1_pd(-0.7071067811865476), x)));
        v = _mm256_add_pd(_ZGVdN4v_log(cdf),
                          _ZGVdN4v_exp(_mm256_mul_pd(_mm256_set1_pd(-0.5), _mm256_mul_pd(x, x))));
      } else {
        v = _ZGVdN4v_exp(x);
        if (calls == Calls::exp_log1p)
          v = _ZGVdN4v_log1p(v);
      }
      s = _mm256_add_pd(s, v);
    }
  }
  double out[4];
  _mm256_storeu_pd(out, s);
  return (out[0] + out[1]) + (out[2] + out[3]);
}

__attribute__((target("avx512f"))) double avx512_pass(const Pairs &p, Calls calls) {
  __m512d s = _mm512_setzero_pd();
  const size_t n = p.eta.size() / 8 * 8;
  for (double bk : p.b) {
    const __m512d b = _mm512_set1_pd(bk);
    for (size_t t = 0; t < n; t += 8) {
      const __m512d x = _mm512_add_pd(_mm512_loadu_pd(&p.eta[t]), b);
      __m512d v;
      if (calls == Calls::probit) {
        const __m512d cdf =
            _mm512_mul_pd(_mm512_set1_pd(0.5),
                          _ZGVeN8v_erfc(_mm512_mul_pd(_mm512_set1_pd(-0.7071067811865476), x)));
        v = _mm512_add_pd(_ZGVeN8v_log(cdf),
                          _ZGVeN8v_exp(_mm512_mul_pd(_mm512_set1_pd(-0.5), _mm512_mul_pd(x, x))));
      } else {
        v = _ZGVeN8v_exp(x);
        if (calls == Calls::exp_log1p)
          v = _ZGVeN8v_log1p(v);
      }
      s = _mm512_add_pd(s, v);
    }
  }
  double out[8];
  _mm512_storeu_pd(out, s);
  double total = 0.0;
  for (double v : out)
    total = total + v;
  return total;
}

// Median of 9 timed passes (after one warm-up), in ns per pair.
template <class Pass> double ns_per_pair(const Pairs &p, Pass pass, double *sink) {
  std::vector<double> times;
  *sink = *sink + pass();
  for (int r = 0; r < 9; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    *sink = *sink + pass();
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[4] / static_cast<double>(p.eta.size() * p.b.size());
}

// The largest difference between libmvec's AVX-512 exp and log1p and the
// scalar libm over the pairs, in units in the last place of the scalar value
// (glibc's scalar exp and log1p are within an ulp of the exact value).
__attribute__((target("avx512f"))) void ulp_gaps(const Pairs &p, double *exp_gap,
                                                 double *log1p_gap) {
  *exp_gap = 0.0;
  *log1p_gap = 0.0;
  const size_t n = p.eta.size() / 8 * 8;
  for (double bk : p.b)
    for (size_t t = 0; t < n; t += 8) {
      const __m512d x = _mm512_add_pd(_mm512_loadu_pd(&p.eta[t]), _mm512_set1_pd(bk));
      double xs[8], e[8], l[8];
      _mm512_storeu_pd(xs, x);
      const __m512d ev = _ZGVeN8v_exp(x);
      _mm512_storeu_pd(e, ev);
      _mm512_storeu_pd(l, _ZGVeN8v_log1p(ev));
      for (int k = 0; k < 8; ++k) {
        const double es = std::exp(xs[k]), ls = std::log1p(es);
        *exp_gap = std::max(*exp_gap, std::fabs(e[k] - es) / (std::nextafter(es, INFINITY) - es));
        *log1p_gap = std::max(*log1p_gap, std::fabs(l[k] - std::log1p(e[k])) /
                                              (std::nextafter(ls, INFINITY) - ls));
      }
    }
}

} // namespace

int main(int argc, char **argv) {
  const size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t nodes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  Pairs p;
  std::mt19937 gen(1);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (size_t t = 0; t < rows; ++t)
    p.eta.push_back(0.5 * normal(gen));
  for (size_t k = 0; k < nodes; ++k)
    p.b.push_back(-2.5 + 5.0 * static_cast<double>(k) / static_cast<double>(nodes - 1));
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2"), avx512 = __builtin_cpu_supports("avx512f");
  double sink = 0.0;
  std::printf("calls,scalar,avx2,avx512\n");
  for (Calls calls : {Calls::exp, Calls::exp_log1p, Calls::probit}) {
    const double s = ns_per_pair(
        p, [&] { return scalar_pass(p, calls); }, &sink);
    const double v2 = avx2 ? ns_per_pair(
                                 p, [&] { return avx2_pass(p, calls); }, &sink)
                           : NAN;
    const double v5 = avx512 ? ns_per_pair(
                                   p, [&] { return avx512_pass(p, calls); }, &sink)
                             : NAN;
    std::printf("%s,%.3f,%.3f,%.3f\n", kCallNames[static_cast<int>(calls)], s, v2, v5);
  }
  if (avx512) {
    double eg, lg;
    ulp_gaps(p, &eg, &lg);
    std::printf("ulp of libmvec (AVX-512) against libm,exp %.2f,log1p %.2f\n", eg, lg);
  }
  std::fprintf(stderr, "(checksum %g)\n", sink);
  return 0;
}
