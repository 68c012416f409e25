// The lane kernels alone: one pass over a cluster of n rows, repeated, on
// every path this processor runs, in ns per row.  The kernels are compiled
// into this binary from the library's sources (bench/CMakeLists.txt), with
// the library's flags per instruction set.
//
// Usage: velmoran_lanes_kernels   prints a CSV table (n = 50 and 2000).
#include "simd/lanes.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

int main() {
  using namespace velmoran::simd;
  std::printf("rows,path,poisson_point,poisson_newton,logit_point,logit_newton,probit_point,"
              "probit_newton,negbin_point,negbin_newton\n");
  for (size_t n : {size_t{50}, size_t{2000}}) {
    std::vector<double> eta(n), mean(n), rbuf(n);
    std::vector<int> y(n), trials(n, 1);
    // The negative binomial's per-row constants at theta = 2 (their values
    // do not change the work).
    std::vector<double> excess(n, 0.1), digamma(n, -0.1);
    std::mt19937 gen(1);
    std::normal_distribution<double> normal;
    for (size_t t = 0; t < n; ++t) {
      eta[t] = 0.5 * normal(gen);
      mean[t] = std::exp(eta[t]);
      y[t] = t % 3 == 0;
    }
    // The shifts of 20 nodes, their exponentials formed once, as the pass has them.
    double b[20], B[20];
    for (int k = 0; k < 20; ++k) {
      b[k] = -2.5 + 0.25 * k;
      B[k] = std::exp(b[k]);
    }
    for (const char *path : {"baseline", "avx2", "avx512"}) {
      if (use_path(path) != 0)
        continue;
      const LaneKernels &kernels = *active_kernels();
      double ns[8];
      double sink = 0.0;
      for (int c = 0; c < 8; ++c) {
        const bool newton = c % 2 == 1;
        const size_t repeats = 40000000 / n;
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t r = 0; r < repeats; ++r) {
          LaneSums s;
          if (c < 4) {
            const LaneKernel kernel = c < 2 ? kernels.poisson : kernels.logit_binary;
            const LaneRun run{y.data(),  eta.data(), mean.data(), b[r % 20],
                              B[r % 20], n,          rbuf.data()};
            kernel(run, newton, s);
          } else if (c < 6) {
            const RowRun run{y.data(),  trials.data(), eta.data(), nullptr,    nullptr,
                             b[r % 20], 0.0,           n,          rbuf.data()};
            kernels.probit(run, newton, s);
          } else {
            const CountRun run{y.data(), eta.data(),    mean.data(), excess.data(), digamma.data(),
                               2.0,      std::log(2.0), 0.5,         b[r % 20],     B[r % 20],
                               n,        rbuf.data()};
            CountSums cs;
            kernels.negbin(run, newton, cs);
            s.h = cs.h;
          }
          sink = sink + s.h;
        }
        const auto t1 = std::chrono::steady_clock::now();
        ns[c] = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                static_cast<double>(repeats * n);
      }
      std::printf("%zu,%s", n, path);
      for (double v : ns)
        std::printf(",%.3f", v);
      std::printf("\n");
      std::fprintf(stderr, "(checksum %g)\n", sink);
    }
  }
  return 0;
}
