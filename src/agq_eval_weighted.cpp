// The adaptive rule with prior weights: each registry family that takes
// them (not the binomial families, whose weights are trials, nor the
// two-part model) wrapped in Weighted (families/weighted.h).
#include "agq/dispatch.h"
#include "families/weighted.h"

#include <type_traits>

namespace velmoran {
namespace agq {
namespace {

template <class Type, int MaxDims, bool Weighable> void dispatch_weighted(const Call &c) {
  if constexpr (Weighable) {
    with_family<Type>(c, [&](const auto &family, const auto &prior) {
      using Family = std::decay_t<decltype(family)>;
      run_layout<MaxDims>(Weighted<Family>(family, c.prior_weights), prior, c);
    });
  }
}

} // namespace

void evaluate_weighted(const Call &c) {
  int index = 0;
#define VELMORAN_FAMILY_CASE(name, Type, response, trials, offset, amounts, extras, max_dims)      \
  if (c.family == index++) {                                                                       \
    dispatch_weighted<Type, max_dims, !(trials) && !(amounts)>(c);                                 \
    return;                                                                                        \
  }
  VELMORAN_FAMILIES(VELMORAN_FAMILY_CASE)
#undef VELMORAN_FAMILY_CASE
}

} // namespace agq
} // namespace velmoran
