#include "harness.h"

#include <map>
#include <utility>

namespace vfuzz {

namespace {

std::string console;

void capture(const char *buf, int len, int otype) {
  // Only standard output is kept; R's own error messages (otype 1) are
  // already in R_curErrorBuf.
  if (otype == 0)
    console.append(buf, size_t(len));
}

// Never destroyed: the exit handler that prints it runs after static
// destructors of objects created later than its registration.
std::map<std::string, std::pair<long, long>> &counts() {
  static auto *c = new std::map<std::string, std::pair<long, long>>;
  return *c;
}

void print_counts() {
  for (const auto &kv : counts())
    std::fprintf(stderr, "velmoran-fuzz: %-20s completed %ld, refused with an R error %ld\n",
                 kv.first.c_str(), kv.second.first, kv.second.second);
}

void print_double(FILE *f, double d) {
  if (std::isnan(d))
    std::fputs("NaN", f);
  else if (std::isinf(d))
    std::fputs(d > 0 ? "Inf" : "-Inf", f);
  else if (d == 0 && std::signbit(d))
    std::fputs("-0", f);
  else
    std::fprintf(f, "%.17g", d);
}

} // namespace

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "==velmoran-fuzz== aborting: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

std::string take_console() {
  std::string s;
  s.swap(console);
  return s;
}

void count_outcome(const std::string &routine, bool completed) {
  auto &c = counts()[routine];
  (completed ? c.first : c.second) += 1;
}

void Call::print(FILE *f) const {
  // Written so that it can be pasted into R (NaN payloads and the sign of a
  // NaN are not kept by R's parser; the bits are given in a comment).
  if (!note_.empty())
    std::fprintf(f, "%s\n", note_.c_str());
  std::fprintf(f, ".C(\"%s\"", routine_.c_str());
  for (const Arg &a : args_) {
    std::fprintf(f, ",\n   %s = ", a.name.c_str());
    switch (a.kind) {
    case ArgKind::reserved:
      std::fputs("raw(0)", f);
      break;
    case ArgKind::out:
      std::fprintf(f, "double(%zu)", a.n);
      break;
    case ArgKind::ints: {
      const int *x = static_cast<const int *>(a.data);
      if (a.n == 0) {
        std::fputs("integer(0)", f);
        break;
      }
      std::fputs(a.n == 1 ? "" : "c(", f);
      for (size_t i = 0; i < a.n; ++i) {
        if (i)
          std::fputs(", ", f);
        if (x[i] == std::numeric_limits<int>::min())
          std::fputs("NA_integer_", f);
        else
          std::fprintf(f, "%dL", x[i]);
      }
      std::fputs(a.n == 1 ? "" : ")", f);
      break;
    }
    case ArgKind::doubles: {
      const double *x = static_cast<const double *>(a.data);
      if (a.n == 0) {
        std::fputs("double(0)", f);
        break;
      }
      std::fputs("c(", f);
      bool odd_nan = false;
      for (size_t i = 0; i < a.n; ++i) {
        if (i)
          std::fputs(", ", f);
        print_double(f, x[i]);
        odd_nan |= std::isnan(x[i]) && to_bits(x[i]) != to_bits(std::nan(""));
      }
      std::fputs(")", f);
      if (odd_nan) {
        std::fputs("  # bits:", f);
        for (size_t i = 0; i < a.n; ++i)
          std::fprintf(f, " %016" PRIx64, to_bits(x[i]));
      }
      break;
    }
    }
  }
  std::fputs(",\n   PACKAGE = \"velmoran\")\n", f);
}

Clusters read_clusters(Reader &r) {
  Clusters c;
  c.K = r.size(0, kMaxK);
  if (c.K > kMaxK)
    return c; // csize would have to be that long: nothing to allocate
  for (int i = 0; i < c.K; ++i) {
    c.csize.push_back(r.size(0, kMaxCluster));
    c.sum += c.csize.back();
  }
  // Usually N is the sum, wrapped to 32 bits as a careless caller would
  // compute it, so that sizes whose true sum exceeds the int range probe a
  // 32-bit accumulation of the check; sometimes an independent value.
  const uint8_t mode = r.byte();
  c.N = mode < 224 ? int(uint32_t(uint64_t(c.sum))) : r.size(0, 60);
  bool nonneg = c.K >= 0 && c.N >= 0;
  for (int s : c.csize)
    nonneg = nonneg && s >= 0;
  c.consistent = nonneg && c.sum == c.N;
  c.fits = !c.consistent || c.N <= kMaxN;
  return c;
}

void init_r() {
  static bool done = false;
  if (done)
    return;
  done = true;
  setenv("R_HOME", VFUZZ_R_HOME, 0);
  // R's handlers for SIGSEGV and friends would hide the sanitizers' reports.
  R_SignalHandlers = 0;
  char a0[] = "R", a1[] = "--vanilla", a2[] = "--silent", a3[] = "--no-save";
  char *argv[] = {a0, a1, a2, a3};
  Rf_initEmbeddedR(4, argv);
  // The sanitizers move frames off the C stack; R's stack check would
  // misread that as an overflow.
  R_CStackLimit = uintptr_t(-1);
  R_Outputfile = nullptr;
  R_Consolefile = nullptr;
  ptr_R_WriteConsole = nullptr;
  ptr_R_WriteConsoleEx = capture;
  std::atexit(print_counts);
}

} // namespace vfuzz
