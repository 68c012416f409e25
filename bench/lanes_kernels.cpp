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
  std::printf("rows,path,poisson_point,poisson_newton,logit_point,logit_newton\n");
  for (size_t n : {size_t{50}, size_t{2000}}) {
    std::vector<double> eta(n), mean(n), rbuf(n);
    std::vector<int> y(n);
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
      double ns[4];
      double sink = 0.0;
      for (int c = 0; c < 4; ++c) {
        const LaneKernel kernel = c < 2 ? kernels.poisson : kernels.logit_binary;
        const bool newton = c % 2 == 1;
        const size_t repeats = 40000000 / n;
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t r = 0; r < repeats; ++r) {
          const LaneRun run{y.data(),  eta.data(), mean.data(), b[r % 20],
                            B[r % 20], n,          rbuf.data()};
          LaneSums s;
          kernel(run, newton, s);
          sink = sink + s.h;
        }
        const auto t1 = std::chrono::steady_clock::now();
        ns[c] = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                static_cast<double>(repeats * n);
      }
      std::printf("%zu,%s,%.3f,%.3f,%.3f,%.3f\n", n, path, ns[0], ns[1], ns[2], ns[3]);
      std::fprintf(stderr, "(checksum %g)\n", sink);
    }
  }
  return 0;
}
