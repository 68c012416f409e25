// Shared machinery of the fuzz targets.
//
// The entry points take their scratch from R_alloc and refuse bad sizes with
// Rf_error, so every target runs inside one embedded R session and makes each
// call inside R_ToplevelExec: an R error unwinds to us, is counted and
// checked, and the R_alloc memory of the call is released with vmaxset.
//
// A fuzzer input is read front to back as a sequence of small codes (see
// Reader): sizes that mostly land in a small valid range but can be any int,
// and values that are mostly ordinary but include NaN, infinities,
// subnormals, huge magnitudes and raw bit patterns.  Arrays are allocated
// exactly as long as the sizes imply, so that AddressSanitizer sees any read
// past them; `out` sits between guard words; inputs are compared with copies
// taken before the call.
//
// The oracle, beyond the sanitizers:
//   * a call whose sizes are consistent completes; one whose sizes are not
//     raises an R error starting with "velmoran: " and writes nothing;
//   * no call writes outside `out`, and no input changes;
//   * a repeated call gives bit-identical results, on one thread and on
//     three.
// Any violation prints the call as an R expression and aborts, so that
// libFuzzer keeps the input.
#pragma once

#define R_NO_REMAP
#define R_INTERFACE_PTRS
#define CSTACK_DEFNS
#include <R_ext/Memory.h>
#include <Rembedded.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include "codec.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vfuzz {

[[noreturn]] void fail(const char *what);

// ---- the call under test ------------------------------------------------------

// Length of an array whose size expression is `n`: exact when the sizes are
// consistent (the caller has checked they fit), clamped otherwise.
inline size_t alloc_len(int64_t n) {
  if (n <= 0)
    return 0;
  return size_t(n) < kMaxAlloc ? size_t(n) : kMaxAlloc;
}

enum class ArgKind { ints, doubles, reserved, out };

// Element count a*b of an array whose dimensions are a and b; a negative
// dimension is an empty one.
inline int64_t prod(int64_t a, int64_t b) {
  return a < 0 || b < 0 ? 0 : a * b;
}

struct Arg {
  std::string name;
  ArgKind kind;
  void *data;
  size_t n;
  std::vector<unsigned char> copy;
};

// Owns the argument arrays of one call, each a separate heap block of exactly
// its length, and the guarded `out`.
class Call {
public:
  explicit Call(std::string routine) : routine_(std::move(routine)) {}
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;
  ~Call() {
    for (Arg &a : args_)
      if (a.kind != ArgKind::out)
        std::free(a.data);
    std::free(outbuf_);
  }

  int *ints(const char *name, size_t n) {
    return static_cast<int *>(add(name, ArgKind::ints, n * sizeof(int), n));
  }
  double *doubles(const char *name, size_t n) {
    return static_cast<double *>(add(name, ArgKind::doubles, n * sizeof(double), n));
  }
  int *scalar(const char *name, int v) {
    int *p = ints(name, 1);
    *p = v;
    return p;
  }
  void fill(Reader &r, double *x, size_t n, Kind k) {
    for (size_t i = 0; i < n; ++i)
      x[i] = r.value(k);
  }
  void fill(Reader &r, int *x, size_t n, bool binary) {
    for (size_t i = 0; i < n; ++i)
      x[i] = r.count(binary);
  }
  // The reserved slot: a zero-length heap block, so that any read through it
  // is reported.
  const void *reserved() { return add("reserved", ArgKind::reserved, 0, 0); }

  // `out` of n elements between guard words, every element marked unwritten.
  double *out(size_t n) {
    out_n_ = n;
    outbuf_ = static_cast<double *>(std::malloc((n + 2 * kGuardLen) * sizeof(double)));
    for (size_t i = 0; i < n + 2 * kGuardLen; ++i)
      outbuf_[i] = from_bits(i < kGuardLen || i >= kGuardLen + n ? kGuard : kUnwritten);
    args_.push_back(Arg{"out", ArgKind::out, outbuf_ + kGuardLen, n, {}});
    return outbuf_ + kGuardLen;
  }
  double *out_data() const { return outbuf_ + kGuardLen; }
  size_t out_len() const { return out_n_; }

  void snapshot() {
    for (Arg &a : args_) {
      if (a.kind == ArgKind::out || a.kind == ArgKind::reserved)
        continue;
      const size_t bytes = a.n * (a.kind == ArgKind::ints ? sizeof(int) : sizeof(double));
      a.copy.assign(static_cast<unsigned char *>(a.data),
                    static_cast<unsigned char *>(a.data) + bytes);
    }
    out_copy_.assign(outbuf_, outbuf_ + out_n_ + 2 * kGuardLen);
  }

  // Checks every call must pass, whatever its outcome.
  void check_untouched_inputs() const {
    for (const Arg &a : args_)
      if (!a.copy.empty() && std::memcmp(a.copy.data(), a.data, a.copy.size()) != 0)
        report(("input " + a.name + " changed by the call").c_str());
    for (size_t i = 0; i < kGuardLen; ++i)
      if (to_bits(outbuf_[i]) != kGuard || to_bits(outbuf_[kGuardLen + out_n_ + i]) != kGuard)
        report("write outside out (guard word changed)");
  }
  void check_out_unchanged() const {
    if (std::memcmp(out_copy_.data(), outbuf_, out_copy_.size() * sizeof(double)) != 0)
      report("out written by a call that raised an error");
  }
  void check_all_written() const {
    for (size_t i = 0; i < out_n_; ++i)
      if (to_bits(out_data()[i]) == kUnwritten)
        report(("out[" + std::to_string(i) + "] left unwritten").c_str());
  }

  // Prints the call as R code that repeats it through .C, then aborts.
  [[noreturn]] void report(const char *what) const {
    std::fprintf(stderr, "\n==velmoran-fuzz== %s in %s\n", what, routine_.c_str());
    print(stderr);
    fail(what);
  }
  void print(FILE *f) const;
  // A line printed before the call, e.g. the state of a global it reads.
  void note(std::string line) { note_ = std::move(line); }
  const std::string &routine() const { return routine_; }

private:
  void *add(const char *name, ArgKind kind, size_t bytes, size_t n) {
    void *p = std::malloc(bytes);
    args_.push_back(Arg{name, kind, p, n, {}});
    return p;
  }
  std::string routine_;
  std::string note_;
  std::vector<Arg> args_;
  double *outbuf_ = nullptr;
  size_t out_n_ = 0;
  std::vector<double> out_copy_;
};

// ---- running inside R ---------------------------------------------------------

struct Outcome {
  bool completed;
  std::string message;
};

// Runs f() as an R top-level computation; R_alloc memory taken inside is
// released afterwards, whatever the outcome.
template <class F> Outcome run_in_r(F &&f) {
  void *vmax = vmaxget();
  Rboolean ok = R_ToplevelExec([](void *d) { (*static_cast<F *>(d))(); }, &f);
  Outcome o{ok == TRUE, ok ? std::string() : std::string(R_curErrorBuf())};
  vmaxset(vmax);
  return o;
}

// Console output captured since the last call (Rprintf lands here).
std::string take_console();

// Counters printed when the process exits.
void count_outcome(const std::string &routine, bool completed);

// What a consistent call must deliver when every input lies inside the
// model (finite moderate values, points inside their interval, positive
// weights, counts that fit the family) and M >= 1: the direct arithmetic may
// break down, but the log-scale re-evaluation then gives the true values.
enum class Expect {
  anything, // some input outside the model: sanitizers and layout checks only
  finite,   // log-likelihood, total score, two-part scores: every element finite
  no_nan    // per-cluster integrals and derivatives: 0 or +-Inf where the true
            // value is beyond the double range, never NaN
};

// Accumulates whether the inputs of a call lie inside the model.
struct Tame {
  bool ok = true;
  // Moderate magnitudes keep every linear predictor, node value and score sum
  // far inside the double range, while still reaching the values at which the
  // direct evaluation breaks down (|eta| of 40, 710, 800).
  static constexpr double kBound = 1e6;
  void reals(const double *x, size_t n, double bound = kBound) {
    for (size_t i = 0; i < n; ++i)
      ok = ok && std::isfinite(x[i]) && std::fabs(x[i]) <= bound;
  }
  void units(const double *u, size_t n) {
    for (size_t i = 0; i < n; ++i)
      ok = ok && u[i] > 0 && u[i] < 1;
  }
  // The GH map (x + 1) / 2 must land strictly inside (0, 1): nodes within an
  // ulp of 1 round onto 1 and give an infinite normal score.
  void nodes(const double *x, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const double u = (x[i] + 1) * 0.5;
      ok = ok && u > 0 && u < 1;
    }
  }
  // Weights of a rule on (-1, 1) sum to 2, and no rule has one anywhere near
  // the bottom of the double range; between 1e-100 and 4 the weight factors,
  // products of two of them in the two-effect rule included, stay normal.
  void weights(const double *w, size_t n) {
    for (size_t i = 0; i < n; ++i)
      ok = ok && w[i] >= 1e-100 && w[i] <= 4;
  }
  void binomial(const int *y, const int *trials, size_t n) {
    for (size_t i = 0; i < n; ++i)
      ok = ok && y[i] >= 0 && y[i] <= trials[i];
  }
  void counts(const int *y, size_t n) {
    for (size_t i = 0; i < n; ++i)
      ok = ok && y[i] >= 0;
  }
  void indicators(const int *y, size_t n) {
    for (size_t i = 0; i < n; ++i)
      ok = ok && (y[i] == 0 || y[i] == 1);
  }
  Expect expect(bool valid, int M, Expect form) const {
    return valid && ok && M >= 1 ? form : Expect::anything;
  }
};

// The whole protocol for one entry point call: snapshot, call, checks.
// `call_fn` makes the call with the arrays of `c`; `valid` says whether the
// sizes are consistent.  On a completed valid call it repeats the call into a
// fresh `out` (with the same prefill) and compares the bits.
template <class F>
void exercise(Call &c, bool valid, bool all_written, const std::vector<double> &prefill,
              Expect expect, F call_fn) {
  double *out = c.out_data();
  for (size_t i = 0; i < prefill.size() && i < c.out_len(); ++i)
    out[i] = prefill[i];
  c.snapshot();
  // VFUZZ_PRINT=1 shows each decoded call before it is made (for replaying
  // one input, e.g. a crash file).
  static const bool show = std::getenv("VFUZZ_PRINT") != nullptr;
  if (show) {
    std::fprintf(stderr, "valid sizes: %s\n", valid ? "yes" : "no");
    c.print(stderr);
  }
  // The first call runs on one thread, the repeat on three: clusters spread
  // over threads must give the bits of the sequential walk.  (The library
  // goes parallel only above an amount of work per thread; the fuzz build
  // sets VELMORAN_PAIRS_PER_THREAD low for a library that reads it.)
  setenv("VELMORAN_NUM_THREADS", "1", 1);
  Outcome o = run_in_r([&] { call_fn(out); });
  count_outcome(c.routine(), o.completed);
  c.check_untouched_inputs();
  if (!valid) {
    if (o.completed)
      c.report("inconsistent sizes accepted");
    if (o.message.find("velmoran: ") == std::string::npos)
      c.report(("error message lacks the velmoran prefix: " + o.message).c_str());
    c.check_out_unchanged();
    return;
  }
  if (!o.completed)
    c.report(("consistent call raised an R error: " + o.message).c_str());
  if (all_written)
    c.check_all_written();
  for (size_t i = 0; i < c.out_len(); ++i) {
    const double v = out[i];
    if (expect == Expect::finite && !std::isfinite(v))
      c.report(
          ("out[" + std::to_string(i) + "] is not finite for inputs inside the model").c_str());
    if (expect == Expect::no_nan && std::isnan(v))
      c.report(("out[" + std::to_string(i) + "] is NaN for inputs inside the model").c_str());
  }
  std::vector<double> first(out, out + c.out_len());
  for (size_t i = 0; i < c.out_len(); ++i)
    out[i] = i < prefill.size() ? prefill[i] : from_bits(kUnwritten);
  setenv("VELMORAN_NUM_THREADS", "3", 1);
  Outcome again = run_in_r([&] { call_fn(out); });
  if (!again.completed)
    c.report("repeated call raised an R error");
  c.check_untouched_inputs();
  if (!first.empty() && std::memcmp(first.data(), out, first.size() * sizeof(double)) != 0)
    c.report("repeated call gave different bits");
}

// Cluster sizes of one decoded call.
struct Clusters {
  int K = 0;
  int N = 0;
  std::vector<int> csize;
  int64_t sum = 0;
  bool consistent = false; // K, N, every csize non-negative, sum == N
  bool fits = false;       // small enough to allocate every array exactly
};

Clusters read_clusters(Reader &r);

// Initialises the embedded R session once per process.
void init_r();

} // namespace vfuzz
