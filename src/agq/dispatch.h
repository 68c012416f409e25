// The registry's family of a checked call, built from the call's data and
// handed to a runner, once per family type (agq_eval.cpp for the plain
// terms, agq_eval_weighted.cpp for the terms scaled by prior weights: two
// translation units, so that the two sets of instantiations compile side by
// side).
#ifndef VELMORAN_AGQ_DISPATCH_H
#define VELMORAN_AGQ_DISPATCH_H

#include "../families/registry.h"
#include "entry.h"

namespace velmoran {
namespace agq {

template <class Type, class Run> void with_family(const Call &c, const Run &run) {
  const FamilyData data{static_cast<Index>(c.N),
                        c.p,
                        c.y,
                        c.ydouble,
                        c.trials,
                        c.par,
                        c.extra_at,
                        Design{c.X2, c.p2, static_cast<Index>(c.N)},
                        c.side_offset};
  Type::with(data, run);
}

// The call with prior weights (c.prior_weights not null), for a family that
// takes them (agq_eval_weighted.cpp).
void evaluate_weighted(const Call &c);

} // namespace agq
} // namespace velmoran

#endif
