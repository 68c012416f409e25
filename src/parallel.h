// Deterministic multi-threading across clusters.
//
// Clusters are independent given the parameters, so workers evaluate them
// in any order while every cluster's result lands in its own slot; the
// results are then combined on the calling thread in cluster order, with the
// same additions as the sequential walk.  Outputs are therefore bit-identical
// whatever the thread count.  Workers allocate nothing and call no R API but
// the pure distribution functions; all R_alloc calls, checks and errors stay
// on the calling thread.
//
// The worker threads are started on first use and kept waiting between
// calls, so that a call pays a wake-up (microseconds) rather than a thread
// start per worker.
#ifndef VELMORAN_PARALLEL_H
#define VELMORAN_PARALLEL_H

#include "frame.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace velmoran {

// Every worker gets at least this many observation-point evaluations (about
// a millisecond and a half of work) in the fixed-rule routines, which keep
// the thread counts they have always used.  The fuzz build lowers it so that
// tiny inputs take the threaded path too.
#ifndef VELMORAN_PAIRS_PER_THREAD
#define VELMORAN_PAIRS_PER_THREAD 100000.0
#endif
constexpr double kPairsPerThread = VELMORAN_PAIRS_PER_THREAD;
// The adaptive routines hand out work to waiting threads only, whose wake-up
// costs a few microseconds: a fifth of the above (some 300 microseconds of
// work per worker) still pays for it.
constexpr double kPooledPairsPerThread = kPairsPerThread / 5.0;
constexpr unsigned kMaxThreads = 256;

// Threads allowed by VELMORAN_NUM_THREADS, at most the cores the process may
// use; every such core when the variable is unset or not a positive whole
// number.
unsigned configured_threads();

// The value of a thread-count setting such as VELMORAN_NUM_THREADS: a
// positive whole number, or 0 when the text is anything else.
unsigned thread_setting(const char *text);

// Threads for a call of `pairs` observation-point evaluations over K clusters.
inline unsigned threads_for(double pairs, int K, double per_thread = kPairsPerThread) {
  const double by_work = pairs / per_thread;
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

using WorkerJob = void (*)(void *context, unsigned worker);

// Runs job(context, w) for w = 0 .. n - 1, w = 0 on the calling thread and the
// others on the persistent pool, and returns when all have finished; n is at
// most `workers` and is returned.  It is smaller when the pool is busy with a
// call from another host thread or a thread cannot be started, so a job must
// not rely on how many workers run (run_clusters hands out work by a counter).
// The pool notices a fork (the child of a forked process has none of the
// parent's threads) and starts afresh in the child.
unsigned run_workers(unsigned workers, WorkerJob job, void *context);

// ---- Interrupts -------------------------------------------------------------
//
// A host that can interrupt a call (the R glue) arms polling on the thread
// that makes the call; run_clusters then asks `poll` on worker 0, which is
// that thread, between clusters and within the passes of a large one (see
// walk_stopped), about once per kPairsPerPoll observation-node pairs of
// work.  The cadence counts work rather than time: a clock read per cluster
// would cost more than a small cluster.  Once the poll reports an interrupt,
// no worker starts another cluster or pass, run_clusters
// returns false, and `fired` tells the host, which raises the interrupt from
// a frame with no C++ objects left to destroy.  Unarmed calls (the fixed
// rules, native tests, fuzzers) are never polled.

// About 4 ms of work at the cheapest family's 4 ns per pair and 50 ms at the
// dearest's 50.  R sees a time limit of setTimeLimit only at some of its
// interrupt checks (measured on R 4.2: up to about five polls late), so the
// polls are frequent; each costs microseconds, lost in the work between two.
constexpr double kPairsPerPoll = 1e6;

// poll() returns true when the host has an interrupt to deliver.
struct InterruptArm {
  bool (*poll)();
  double pairs_per_cluster; // the host's estimate, used when the call gives none
  bool fired;
};

// The armed record of this thread, or nullptr.  Set and cleared by the host
// around one call (see arm_interrupts).
inline thread_local InterruptArm *armed_interrupts = nullptr;

// Clusters between two polls: kPairsPerPoll of work, at least one.
inline std::int64_t clusters_per_poll(double pairs_per_cluster) {
  if (!(pairs_per_cluster > 0.0))
    return 1;
  const double n = kPairsPerPoll / pairs_per_cluster;
  return n >= 1.0 ? (n < 1e12 ? static_cast<std::int64_t>(n) : std::int64_t{1000000000000}) : 1;
}

// Polls inside a cluster.  One cluster can hold far more than a poll's work
// (a million rows, or a product rule of thousands of nodes), so the cluster
// step also asks walk_stopped() after each pass over its rows.  Each worker
// thread of an armed walk sees the walk's stop flag through `walk_control`;
// worker 0 (the calling thread) counts the pairs of its passes and polls
// every kPairsPerPoll of them, and once it has no cluster left it polls on a
// timer while the others finish theirs.  A stopped cluster step gives up its
// passes and returns values nobody reads.
struct WalkControl {
  std::atomic<bool> *stop;
  InterruptArm *arm; // non-null on the calling thread of an armed walk only
  double since;      // pairs since the last poll
};

inline thread_local WalkControl *walk_control = nullptr;

inline bool poll_now(WalkControl &c) {
  c.since = 0.0;
  if (c.arm->poll()) {
    c.arm->fired = true;
    c.stop->store(true, std::memory_order_relaxed);
  }
  return c.stop->load(std::memory_order_relaxed);
}

// True when the walk this thread works for is being stopped; `pairs` is the
// work of the pass just ahead (observations times nodes).
inline bool walk_stopped(double pairs) {
  WalkControl *c = walk_control;
  if (c == nullptr)
    return false;
  if (c->arm != nullptr) {
    c->since = c->since + pairs;
    if (c->since >= kPairsPerPoll)
      return poll_now(*c);
  }
  return c->stop->load(std::memory_order_relaxed);
}

// Sets the thread's WalkControl for the lifetime of one worker's share.
class WalkScope {
public:
  explicit WalkScope(WalkControl *c) : outer_(walk_control) { walk_control = c; }
  ~WalkScope() { walk_control = outer_; }
  WalkScope(const WalkScope &) = delete;
  WalkScope &operator=(const WalkScope &) = delete;

private:
  WalkControl *outer_;
};

// Runs body(worker, i) for i = 0 .. K-1 on up to `workers` threads (the
// calling thread is worker 0), handing out blocks of clusters by an atomic
// counter.  The blocks shrink as the work runs out (each takes 1 / (4
// workers) of what is left, at least one cluster): the first claims are
// large, so claiming costs nothing, and the last are single clusters, so
// no worker is left with a large block while the others wait.  Fixed
// blocks of K / (8 workers) had let the last claims leave a quarter of a
// worker's share to one thread.  `pairs`, the call's observation-node pairs, sets the interrupt
// cadence when polling is armed (0: the armed record's estimate).  Returns
// false when an interrupt stopped the walk: then some clusters were never
// visited (or were abandoned part-way) and the caller must not combine the
// per-cluster results.
template <class Body>
bool run_clusters(int K, unsigned workers, const Body &body, double pairs = 0.0) {
  struct Shared {
    // 64-bit counter: claiming past K never wraps, whatever K.
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> stop{false};
    // Helpers inside the walk.  A helper counts itself in before its first
    // claim, so once worker 0 finds every block claimed, the count includes
    // every helper still holding one (sequentially consistent order).
    std::atomic<int> active{0};
    std::int64_t n, block, every, since;
    std::int64_t divisor; // 4 workers: a claim takes this part of what is left
    const Body *body;
    InterruptArm *arm;
  } shared;
  shared.n = K;
  shared.divisor = 4 * static_cast<std::int64_t>(workers > 0 ? workers : 1);
  shared.block = shared.n;
  shared.body = &body;
  shared.arm = armed_interrupts;
  shared.since = 0;
  shared.every = 0;
  if (shared.arm != nullptr && K > 0) {
    const double per_cluster =
        pairs > 0.0 ? pairs / static_cast<double>(K) : shared.arm->pairs_per_cluster;
    shared.every = clusters_per_poll(per_cluster);
    // No block longer than the poll interval: when worker 0 has run out of
    // blocks and waits for the others, they finish theirs within about one
    // interval of an interrupt.
    if (shared.block > shared.every)
      shared.block = shared.every;
  }
  const WorkerJob job = [](void *context, unsigned w) {
    Shared &s = *static_cast<Shared *>(context);
    WalkControl control{&s.stop, w == 0 ? s.arm : nullptr, 0.0};
    const WalkScope scope(&control);
    if (w != 0)
      s.active.fetch_add(1);
    for (;;) {
      if (s.stop.load(std::memory_order_relaxed))
        break;
      std::int64_t first = s.next.load(), size = 0;
      do {
        if (first >= s.n)
          break;
        size = (s.n - first) / s.divisor;
        size = size < 1 ? 1 : (size > s.block ? s.block : size);
      } while (!s.next.compare_exchange_weak(first, first + size));
      if (first >= s.n)
        break;
      const std::int64_t last = first + size;
      std::int64_t i = first;
      for (; i < last; ++i) {
        if (w == 0 && s.arm != nullptr && ++s.since >= s.every) {
          s.since = 0;
          poll_now(control);
        }
        if (s.stop.load(std::memory_order_relaxed))
          break;
        (*s.body)(w, static_cast<int>(i));
      }
      if (i < last)
        break;
    }
    if (w != 0) {
      s.active.fetch_sub(1);
      return;
    }
    // The calling thread stays the one that can hear an interrupt while the
    // helpers finish their last clusters, however long those are.
    // It yields rather than sleeps, so that the call returns as soon as the
    // last helper is done, and polls once a millisecond.
    if (s.arm != nullptr) {
      auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      while (s.active.load() > 0 && !s.stop.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
        const auto now = std::chrono::steady_clock::now();
        if (now >= due) {
          poll_now(control);
          due = now + std::chrono::milliseconds(1);
        }
      }
    }
  };
  if (workers <= 1)
    job(&shared, 0);
  else
    run_workers(workers, job, &shared);
  return !shared.stop.load(std::memory_order_relaxed);
}

} // namespace velmoran

#endif
