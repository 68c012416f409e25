// The body of one shard of the adaptive core (shards.h): included once by
// each agq_eval_shard<S>.cpp with VELMORAN_EVAL_SHARD defined as S, it
// instantiates the core for the registry's families f with
// f % kEvalShards == S and for no other.
#ifndef VELMORAN_EVAL_SHARD
#error "define VELMORAN_EVAL_SHARD (the shard's number) before including agq/eval_shard.h"
#endif

#include "../families/registry.h"
#include "../families/weighted.h"
#include "shards.h"

#include <type_traits>

namespace velmoran {
namespace agq {
// A template of the named namespace, not of an unnamed one: the definition
// of shard_evaluator, the same in every shard, then names the same entity.
// A family that reads no trial counts and no amounts also runs with prior
// weights, its terms wrapped in Weighted (families/weighted.h); an
// unweighted call runs the plain terms, with no per-term test of the
// weights.
template <class Type, int MaxDims, bool Weighable> void evaluate_family(const Call &c) {
  const FamilyData data{static_cast<Index>(c.N),
                        c.p,
                        c.y,
                        c.ydouble,
                        c.trials,
                        c.par,
                        c.extra_at,
                        Design{c.X2, c.p2, static_cast<Index>(c.N)},
                        c.side_offset,
                        c.rows != nullptr && c.rows->rows == static_cast<Index>(c.N)
                            ? &c.rows->single_trials
                            : nullptr};
  Type::with(data, [&](const auto &family, const auto &prior) {
    using Family = std::decay_t<decltype(family)>;
    if (c.prior_weights != nullptr) {
      if constexpr (Weighable) {
        run_layout<MaxDims>(Weighted<Family>(family, c.prior_weights), prior, c);
        return;
      } else {
        Rf_error("velmoran: the %s family takes no prior weights", kFamilies[c.family].name);
      }
    }
    run_layout<MaxDims>(family, prior, c);
  });
}

static_assert(0 <= VELMORAN_EVAL_SHARD && VELMORAN_EVAL_SHARD < kEvalShards,
              "VELMORAN_EVAL_SHARD is not a shard number");

// Binomial weights are numbers of trials, and the two-part model's amounts
// carry their own; every other family scales its terms by prior weights.
constexpr bool takes_prior_weights(bool trials, bool amounts) {
  return !trials && !amounts;
}

template <int Shard> Evaluator shard_evaluator(int family) {
  // if constexpr keeps the other shards' families from being instantiated.
#define VELMORAN_SHARD_CASE(name, Type, response, trials, offset, amounts, extras, max_dims)       \
  if constexpr (family_index(#name) % kEvalShards == Shard)                                        \
    if (family == family_index(#name))                                                             \
      return &evaluate_family<Type, max_dims, takes_prior_weights(trials, amounts)>;
  VELMORAN_FAMILIES(VELMORAN_SHARD_CASE)
#undef VELMORAN_SHARD_CASE
  return nullptr;
}

template Evaluator shard_evaluator<VELMORAN_EVAL_SHARD>(int family);

} // namespace agq
} // namespace velmoran
