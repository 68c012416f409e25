// Deterministic multi-threading across clusters.
//
// Clusters are independent given the parameters, so workers evaluate them
// in any order while every cluster's result lands in its own slot; the
// results are then combined on the calling thread in cluster order, with the
// same additions as the sequential walk.  Outputs are therefore bit-identical
// whatever the thread count.  Workers allocate nothing and call no R API but
// the pure distribution functions; all R_alloc calls, checks and errors stay
// on the calling thread.
#ifndef VELMORAN_PARALLEL_H
#define VELMORAN_PARALLEL_H

#include "frame.h"

#include <atomic>
#include <thread>

namespace velmoran {

// Every worker gets at least this many observation-point evaluations (about
// a millisecond and a half of work): starting a thread costs tens of
// microseconds on an idle machine and far more on a loaded one, so smaller
// calls stay on fewer threads, and small calls on the calling thread alone.
// The fuzz build lowers it so that tiny inputs take the threaded path too.
#ifndef VELMORAN_PAIRS_PER_THREAD
#define VELMORAN_PAIRS_PER_THREAD 100000.0
#endif
constexpr double kPairsPerThread = VELMORAN_PAIRS_PER_THREAD;
constexpr unsigned kMaxThreads = 256;

// Threads allowed by VELMORAN_NUM_THREADS, else every core the process may use.
unsigned configured_threads();

// Threads for a call of `pairs` observation-point evaluations over K clusters.
inline unsigned threads_for(double pairs, int K) {
  const double by_work = pairs / kPairsPerThread;
  if (by_work < 2.0 || K < 2)
    return 1;
  unsigned n = configured_threads();
  if (static_cast<double>(n) > by_work)
    n = static_cast<unsigned>(by_work);
  return n < static_cast<unsigned>(K) ? n : static_cast<unsigned>(K);
}

// Length of one worker's block of accumulators, rounded up to whole pairs of
// cache lines: the point sums are written once per observation, and two
// workers whose blocks shared a line would take turns owning it.
inline Index worker_stride(Index doubles) {
  constexpr Index line = 16; // 128 bytes: a cache line and its prefetched neighbour
  return (doubles + line - 1) / line * line;
}

// Start index of every cluster, so that workers can take clusters out of order.
inline Index *cluster_starts(const int *csize, int K) {
  Index *starts = reinterpret_cast<Index *>(R_alloc(static_cast<Index>(K) + 1, sizeof(Index)));
  starts[0] = 0;
  for (int i = 0; i < K; ++i)
    starts[i + 1] = starts[i] + static_cast<Index>(csize[i]);
  return starts;
}

// Runs body(worker, i) for i = 0 .. K-1 on `workers` threads (the calling
// thread is worker 0), handing out blocks of clusters by an atomic counter.
// If a thread cannot be started its share runs on the threads that did.
template <class Body> void run_clusters(int K, unsigned workers, const Body &body) {
  // 64-bit counter: claiming past K never wraps, whatever K.
  std::atomic<std::int64_t> next{0};
  const std::int64_t n = K, block = n / (8 * static_cast<std::int64_t>(workers)) + 1;
  auto work = [&](unsigned w) {
    for (;;) {
      const std::int64_t first = next.fetch_add(block);
      if (first >= n)
        return;
      const std::int64_t last = first + block < n ? first + block : n;
      for (std::int64_t i = first; i < last; ++i)
        body(w, static_cast<int>(i));
    }
  };
  std::thread pool[kMaxThreads];
  unsigned started = 0;
  for (unsigned w = 1; w < workers; ++w) {
    try {
      pool[started] = std::thread(work, w);
      ++started;
    } catch (...) {
      break;
    }
  }
  work(0);
  for (unsigned t = 0; t < started; ++t)
    pool[t].join();
}

} // namespace velmoran

#endif
