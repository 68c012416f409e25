// The families of the adaptive rule: the one list every other table derives
// from (the dispatch of agq_eval, the prepared problem's checks, the .Call
// families() list that R's list of models reads).
//
//   X(name, Type, response, trials, offset, amounts, extras, max_dims)
// name      the family's name in R and in agq_eval
// Type      its struct (contract.h); Type::with() builds it from the data
// response  int or double: the type of y
// trials    whether it reads trial counts
// offset    whether its linear predictor takes an offset
// amounts   whether it reads the two-part model's amounts (X2, p2, ydouble)
//           as a second, closed-form part; such a family integrates a
//           random intercept only
// extras    names of its extra parameters, comma-separated, on the library's
//           scale, after the factor in par
// max_dims  the most correlated effects it integrates
// A family with side values (agq/side.h) reads X2 and p2 as their design.
//
// A new family is one header in this folder and one line here.
#ifndef VELMORAN_FAMILIES_REGISTRY_H
#define VELMORAN_FAMILIES_REGISTRY_H

#include "beta.h"
#include "cloglog.h"
#include "gamma.h"
#include "gaussian.h"
#include "hurdle.h"
#include "logit.h"
#include "nbinom1.h"
#include "negbin.h"
#include "ordinal.h"
#include "poisson.h"
#include "probit.h"
#include "two_part.h"
#include "zero_inflated.h"
#include "zero_truncated.h"

#include "../agq/linalg.h"

#include <type_traits>

#define VELMORAN_FAMILIES(X)                                                                       \
  X(logit, LogitTerms<TrialCounts>, int, true, false, false, "", 6)                                \
  X(probit, ProbitTerms, int, true, false, false, "", 6)                                           \
  X(poisson, PoissonTerms, int, false, true, false, "", 6)                                         \
  X(negbin, NegBinTerms, int, false, true, false, "log_theta", 6)                                  \
  X(twopart, TwoPartFamily, int, false, false, true, "R21,R22,sigma_e", 1)                         \
  X(cloglog, CloglogTerms<TrialCounts>, int, true, false, false, "", 6)                            \
  X(nbinom1, NBinom1Terms, int, false, true, false, "log_alpha", 6)                                \
  X(gaussian, GaussianTerms, double, false, true, false, "log_sigma", 6)                           \
  X(gaussian_log, GaussianLogTerms, double, false, true, false, "log_sigma", 6)                    \
  X(gamma, GammaTerms, double, false, true, false, "log_shape", 6)                                 \
  X(beta, BetaTerms, double, false, true, false, "log_precision", 6)                               \
  X(zipoisson, ZeroInflated<PoissonTerms>, int, false, true, false, "", 6)                         \
  X(zinegbin, ZeroInflated<NegBinTerms>, int, false, true, false, "log_theta", 6)                  \
  X(truncpoisson, ZeroTruncated<PoissonTerms>, int, false, true, false, "", 6)                     \
  X(truncnegbin, ZeroTruncated<NegBinTerms>, int, false, true, false, "log_theta", 6)              \
  X(hurdle_poisson, Hurdle<PoissonTerms>, int, false, true, false, "", 6)                          \
  X(hurdle_negbin, Hurdle<NegBinTerms>, int, false, true, false, "log_theta", 6)                   \
  X(ordinal_logit, OrdinalTerms<LogisticLink>, int, false, true, false, "", 6)                     \
  X(ordinal_probit, OrdinalTerms<NormalLink>, int, false, true, false, "", 6)

namespace velmoran {
namespace agq {

// What the registry says of one family, for the checks.
struct FamilyInfo {
  const char *name;
  bool double_response;
  bool trials, offset, amounts;
  const char *extras;
  int n_extras;
  int max_dims;
  int sides; // side values per observation (agq/side.h)
};

constexpr int count_names(const char *list) {
  if (list[0] == '\0')
    return 0;
  int n = 1;
  for (const char *c = list; *c != '\0'; ++c)
    n += *c == ',' ? 1 : 0;
  return n;
}

#define VELMORAN_FAMILY_INFO(name, Type, response, trials, offset, amounts, extras, max_dims)      \
  FamilyInfo{#name,                                                                                \
             std::is_same_v<response, double>,                                                     \
             trials,                                                                               \
             offset,                                                                               \
             amounts,                                                                              \
             extras,                                                                               \
             count_names(extras),                                                                  \
             max_dims,                                                                             \
             side_count<Type>},
inline constexpr FamilyInfo kFamilies[] = {VELMORAN_FAMILIES(VELMORAN_FAMILY_INFO)};
#undef VELMORAN_FAMILY_INFO
constexpr int kFamilyCount = static_cast<int>(sizeof kFamilies / sizeof kFamilies[0]);

// The registry's response type is the family's own.
#define VELMORAN_FAMILY_CHECK(name, Type, response, trials, offset, amounts, extras, max_dims)     \
  static_assert(std::is_same_v<Type::Response, response>, #name ": response type");                \
  static_assert(max_dims >= 1 && max_dims <= kMaxDims, #name ": max_dims");
VELMORAN_FAMILIES(VELMORAN_FAMILY_CHECK)
#undef VELMORAN_FAMILY_CHECK

// The index of a family by name, or -1 (a constant expression for a
// literal name: the core's shards select their families by it).
constexpr int family_index(const char *name) {
  for (int f = 0; f < kFamilyCount; ++f) {
    const char *a = kFamilies[f].name, *b = name;
    while (*a != '\0' && *a == *b) {
      ++a;
      ++b;
    }
    if (*a == '\0' && *b == '\0')
      return f;
  }
  return -1;
}

} // namespace agq
} // namespace velmoran

#endif
