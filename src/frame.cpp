// The exported global, the matrix helpers and the argument checks.
#include "frame.h"
#include "matrix.h"

// Probit clip bound; the library reads it at every use and never writes it.
extern "C" {
__attribute__((visibility("default"))) double eps = 2.22e-15;
}

VELMORAN_EXPORT void iniz(double *x, int n) {
  for (int i = 0; i < n; ++i)
    x[i] = 0.0;
}

VELMORAN_EXPORT void matprod(const double *A, const double *B, int nrA, int ncA, int nrB, int ncB,
                             double *C) {
  if (nrB != ncA) {
    Rprintf("Error - Columns of matrix a do not match rows of B\n");
    return;
  }
  velmoran::matrix_product(A, B, nrA, ncA, ncB, C);
}

VELMORAN_EXPORT void trasp(const double *A, int nr, int nc, double *At) {
  using I = std::size_t;
  if (nr <= 0 || nc <= 0)
    return;
  for (I i = 0; i < static_cast<I>(nr); ++i)
    for (I j = 0; j < static_cast<I>(nc); ++j)
      At[j + static_cast<I>(nc) * i] = A[i + static_cast<I>(nr) * j];
}

VELMORAN_EXPORT void getRt(const double *v, int q, double *R) {
  const int d = velmoran::packed_order(q);
  if (d <= 0)
    return;
  velmoran::unpack_factor(v, d, R);
}

namespace velmoran {

void require_nonnegative(const char *name, int value) {
  if (value < 0)
    Rf_error("velmoran: %s is %d but must not be negative", name, value);
}

void require_clusters(const int *csize, int K, int N) {
  long long total = 0;
  for (int i = 0; i < K; ++i) {
    if (csize[i] < 0)
      Rf_error("velmoran: csize[%d] is %d but must not be negative", i, csize[i]);
    total += csize[i];
  }
  if (total != N)
    Rf_error("velmoran: cluster sizes add up to %lld but N is %d", total, N);
}

void require_packed_count(int q) {
  if (q != 3)
    Rf_error("velmoran: q is %d but must be 3 (the packed entries of a 2 x 2 factor)", q);
}

void require_plen(int plen, int p1, int p2) {
  const long long need = static_cast<long long>(p1) + p2 + 4;
  if (plen < need)
    Rf_error("velmoran: plen is %d but must be at least p1 + p2 + 4 = %lld", plen, need);
}

} // namespace velmoran

#include "parallel.h"

#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace velmoran {

namespace {

unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n >= 1)
      return n < static_cast<int>(kMaxThreads) ? static_cast<unsigned>(n) : kMaxThreads;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw >= 1 ? (hw < kMaxThreads ? hw : kMaxThreads) : 1;
}

} // namespace

// A whole positive number, digits only (surrounding blanks allowed), or 0.
// Anything else ("2x", "-1", "0", "abc") is refused as a whole rather than
// read up to its first stray character; the R side warns with the value.
unsigned thread_setting(const char *text) {
  if (text == nullptr)
    return 0;
  const char *c = text;
  while (*c == ' ' || *c == '\t')
    ++c;
  unsigned long n = 0;
  bool digits = false;
  for (; *c >= '0' && *c <= '9'; ++c) {
    digits = true;
    if (n < 1000000)
      n = n * 10 + static_cast<unsigned long>(*c - '0');
  }
  while (*c == ' ' || *c == '\t')
    ++c;
  if (!digits || *c != '\0' || n == 0)
    return 0;
  return n < 1000000 ? static_cast<unsigned>(n) : 1000000u;
}

unsigned configured_threads() {
  const unsigned cores = available_cores();
  const unsigned asked = thread_setting(std::getenv("VELMORAN_NUM_THREADS"));
  return asked >= 1 && asked < cores ? asked : cores;
}

// Worker threads kept waiting between calls.  A dispatch publishes the job
// under the lock and bumps the generation; worker k (k >= 1) runs it when k is
// below the dispatch's worker count, and the last one to finish wakes the
// caller.  The pool belongs to the process that started it: after a fork the
// child sees another pid, leaves the inherited object alone (its threads do
// not exist there) and starts a pool of its own.
class Pool {
public:
  Pool() : owner_(getpid()) {}

  pid_t owner() const { return owner_; }

  unsigned run(unsigned workers, WorkerJob job, void *context) {
    std::unique_lock<std::mutex> busy(dispatch_, std::try_to_lock);
    if (!busy.owns_lock()) {
      // Another host thread is using the pool: this call runs on its own.
      job(context, 0);
      return 1;
    }
    grow(workers - 1);
    const unsigned n = static_cast<unsigned>(threads_.size()) + 1 < workers
                           ? static_cast<unsigned>(threads_.size()) + 1
                           : workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = job;
      context_ = context;
      wanted_ = n;
      remaining_ = n - 1;
      ++generation_;
    }
    wake_.notify_all();
    job(context, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return remaining_ == 0; });
    return n;
  }

  // Stops and joins the threads (library unload or process exit).
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
      t.join();
    threads_.clear();
  }

private:
  void grow(unsigned helpers) {
    while (threads_.size() < helpers) {
      const unsigned k = static_cast<unsigned>(threads_.size()) + 1;
      std::uint64_t now;
      {
        // A new thread waits for the next job, not the one before it.
        std::lock_guard<std::mutex> lock(mutex_);
        now = generation_;
      }
      try {
        threads_.emplace_back([this, k, now] { serve(k, now); });
      } catch (...) {
        return; // no more threads to be had: the call runs on those there are
      }
    }
  }

  void serve(unsigned k, std::uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_)
        return;
      seen = generation_;
      if (k >= wanted_)
        continue;
      const WorkerJob job = job_;
      void *context = context_;
      lock.unlock();
      job(context, k);
      lock.lock();
      if (--remaining_ == 0)
        done_.notify_one();
    }
  }

  const pid_t owner_;
  std::mutex dispatch_, mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  std::uint64_t generation_ = 0;
  WorkerJob job_ = nullptr;
  void *context_ = nullptr;
  unsigned wanted_ = 0, remaining_ = 0;
  bool stopping_ = false;
};

namespace {

std::mutex pool_creation;
Pool *pool = nullptr;

Pool *current_pool() {
  const pid_t self = getpid();
  std::lock_guard<std::mutex> lock(pool_creation);
  if (pool == nullptr || pool->owner() != self) {
    // A pool inherited through fork is abandoned, never touched: its
    // threads and the state of its locks belong to the parent.
    try {
      pool = new Pool();
    } catch (...) {
      pool = nullptr;
    }
  }
  return pool;
}

// Runs when the library is unloaded (dyn.unload) or the process exits:
// waiting threads must not outlive the code they run.
__attribute__((destructor)) void stop_pool() {
  if (pool != nullptr && pool->owner() == getpid())
    pool->stop();
}

} // namespace

unsigned run_workers(unsigned workers, WorkerJob job, void *context) {
  Pool *p = workers > 1 ? current_pool() : nullptr;
  if (p == nullptr) {
    job(context, 0);
    return 1;
  }
  return p->run(workers, job, context);
}

} // namespace velmoran
