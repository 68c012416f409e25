// The contract of a family of the adaptive rule (one header per family in
// this folder, one line per family in registry.h).
//
// A family is a small struct, built on the calling thread and then read by
// the worker threads (no R API, no allocation in its member functions):
//   using Response = int or double;     // the type of its response vector
//   static constexpr bool kUsesMean;    // term() reads mu = exp(eta), which
//                                       // the core forms (with one exp per
//                                       // point where the shift is shared)
//   static constexpr int kExtraScores;  // 0, or 1: one extra parameter (on
//                                       // the library's scale) with a score
//   static constexpr bool kDeferredLog; // optional, false where absent (Term)
//   template <bool Curvature> Term term(Index t, double eta, double mu) const;
//   Slopes slopes(Index t, double eta, double mu) const;
//   template <class Run> static void with(const FamilyData &data, const Run &run);
// term() gives the log-density term of observation t at linear predictor
// eta on the log scale (constants free of the parameters left out, finite
// for every finite eta), r = dd/deta, w = -d2d/deta2 (when Curvature is
// set), x = dd/d(extra) and the deferred factor g (1 where unused).
// slopes() gives, for the exact gradient of the rule, w, w3 = dw/deta and
// rx = dr/d(extra), wx = dw/d(extra).  with() builds the family from the
// checked data (its own response pointer and per-observation constants,
// taken from R_alloc) and calls run(family, prior): prior is the
// per-cluster part of the random effects' log density beyond the standard
// normal (agq/prior.h; StandardNormal for every family but the two-part
// model).  A family may choose its type at run time there (the logistic
// family takes a compile-time single trial when every count is 1).
//
// Side values.  A family whose term depends, besides eta, on values s_tm
// per observation that are linear forms in parameters of their own (the
// zero-inflation predictor Z2_t gamma; an ordered category's two
// thresholds) declares kSides (1 or 2), takes a ds argument in term() for
// dd/ds_tm, a SideSlopes in slopes() for dr/ds_tm and dw/ds_tm, and lists
// each form's coefficients by side_row(t, m, add).  Its parameters sit in
// par after the fixed effects and its design comes as X2 (p2 columns);
// the core scores them and moves the mode and the curvature with them as
// it does with fixed effects, so the exact gradient covers them
// (agq/side.h).
#ifndef VELMORAN_FAMILIES_CONTRACT_H
#define VELMORAN_FAMILIES_CONTRACT_H

#include "../frame.h"

#include <cstdint>
#include <cstring>

namespace velmoran {
namespace agq {

// One observation's contribution at one value of the effects.  Families
// with kDeferredLog hand over a factor g in [1, kMaxDeferred] whose
// logarithm the pass takes once per product of many: logarithms are the
// bulk of the work, and a product of k factors rounds by at most k ulp (the
// log-likelihood by k ulp of 1, absolutely).  Other families leave g unread.
struct Term {
  double d, r, w, x, g;
};
constexpr double kMaxDeferred = 1e100;
// The running product is logged and restarted above this, so it never
// exceeds kFlushAbove * kMaxDeferred = 1e300.
constexpr double kFlushAbove = 1e200;

struct Slopes {
  double w, w3, rx, wx;
};

// What with() receives: the checked data of the call.  par holds every
// parameter; the family's extras start at par[extra_at].  The two-part
// model's amounts come with their own design X2 (p2 columns) and the double
// responses ydouble; a family with side values reads X2 as their design and
// side_offset (N values, or null) as the offset of its linear form.
struct FamilyData {
  Index N;
  int p;
  const int *y;
  const double *ydouble;
  const int *trials;
  const double *par;
  Index extra_at;
  Design X2;
  const double *side_offset = nullptr;
  // Where the caller keeps the answer of single_trials() between
  // evaluations of the same data (-1 until known), or null.
  signed char *kept_single = nullptr;
};

// Whether every trial count is 1 (binary responses).  The families decide it
// at every evaluation, before the workers start, so the scan is one OR of
// differences that the compiler runs in vector registers (a short-circuit
// test per count ran at a byte a cycle and was a visible serial part of a
// threaded evaluation of a million rows).
inline bool single_trials(const int *trials, Index N) {
  unsigned other = 0;
  for (Index t = 0; t < N; ++t)
    other = other | static_cast<unsigned>(trials[t] ^ 1);
  return other == 0;
}

// single_trials() of the data's trial counts, scanned once per prepared
// problem where the caller keeps the answer: the scan reads every row and
// runs on the calling thread before the workers start.
inline bool single_trials(const FamilyData &d) {
  if (d.kept_single != nullptr && *d.kept_single >= 0)
    return *d.kept_single == 1;
  const bool single = single_trials(d.trials, d.N);
  if (d.kept_single != nullptr)
    *d.kept_single = single ? 1 : 0;
  return single;
}

// a if c, else b, by masks rather than a branch.
inline double select(bool c, double a, double b) {
  std::uint64_t ua, ub;
  std::memcpy(&ua, &a, sizeof ua);
  std::memcpy(&ub, &b, sizeof ub);
  const std::uint64_t mask = ~(static_cast<std::uint64_t>(c) - 1u);
  const std::uint64_t u = (ua & mask) | (ub & ~mask);
  double out;
  std::memcpy(&out, &u, sizeof out);
  return out;
}

} // namespace agq
} // namespace velmoran

#endif
