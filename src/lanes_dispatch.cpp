// The choice of the lane kernels: once at load, the widest instruction set
// that both this build and the processor (cpuid, with the operating
// system's support for the wider registers) provide, unless VELMORAN_SIMD
// names another path.
#include "simd/lanes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmoran {
namespace simd {

namespace baseline {
extern const LaneKernels kernels;
extern const bool built;
} // namespace baseline
namespace avx2 {
extern const LaneKernels kernels;
extern const bool built;
} // namespace avx2
namespace avx512 {
extern const LaneKernels kernels;
extern const bool built;
} // namespace avx512

namespace {

constexpr const char *kNames[] = {"scalar", "baseline", "avx2", "avx512"};

bool supported(Path path) {
  switch (path) {
  case Path::scalar:
    return true;
  case Path::baseline:
    return baseline::built;
  case Path::avx2:
#if defined(__x86_64__) || defined(__i386__)
    return avx2::built && __builtin_cpu_supports("avx2");
#else
    return false;
#endif
  case Path::avx512:
#if defined(__x86_64__) || defined(__i386__)
    return avx512::built && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw");
#else
    return false;
#endif
  }
  return false;
}

const LaneKernels *table(Path path) {
  switch (path) {
  case Path::scalar:
    return nullptr;
  case Path::baseline:
    return &baseline::kernels;
  case Path::avx2:
    return &avx2::kernels;
  case Path::avx512:
    return &avx512::kernels;
  }
  return nullptr;
}

Path widest() {
  for (Path path : {Path::avx512, Path::avx2, Path::baseline})
    if (supported(path))
      return path;
  return Path::scalar;
}

// -1 for a name that is no path.
int parse(const char *name) {
  for (int k = 0; k < 4; ++k)
    if (std::strcmp(name, kNames[k]) == 0)
      return k;
  return -1;
}

struct Choice {
  std::atomic<int> path;
  std::string rejected;
  Choice() : path(static_cast<int>(widest())) {
    const char *request = std::getenv("VELMORAN_SIMD");
    if (request == nullptr || request[0] == '\0')
      return;
    const int k = parse(request);
    if (k >= 0 && supported(static_cast<Path>(k)))
      path.store(k);
    else
      rejected = request;
  }
};

Choice &choice() {
  static Choice c;
  return c;
}

// Made at load, not at the first evaluation inside a worker thread.
const bool chosen_at_load = (choice(), true);

} // namespace

Path active_path() {
  return static_cast<Path>(choice().path.load(std::memory_order_relaxed));
}

const LaneKernels *active_kernels() {
  return table(active_path());
}

const char *path_name(Path path) {
  return kNames[static_cast<int>(path)];
}

int use_path(const char *name) {
  const int k = parse(name);
  if (k < 0)
    return 1;
  if (!supported(static_cast<Path>(k)))
    return 2;
  choice().path.store(k, std::memory_order_relaxed);
  return 0;
}

const char *rejected_request() {
  (void)chosen_at_load;
  return choice().rejected.c_str();
}

} // namespace simd
} // namespace velmoran
