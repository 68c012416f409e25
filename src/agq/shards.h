// The adaptive core instantiated for every family of the registry and every
// effect layout is the largest compile of the library, so it is split into
// kEvalShards translation units (agq_eval_shard*.cpp, one line each) that
// the build compiles in parallel.  Family f of the registry lands in shard
// f % kEvalShards: a new family is its header and its registry line, and
// takes the next shard in turn.
#ifndef VELMORAN_AGQ_SHARDS_H
#define VELMORAN_AGQ_SHARDS_H

#include "entry.h"

namespace velmoran {
namespace agq {

constexpr int kEvalShards = 12;

// The integration of one call for its family (Call::family), checked.
using Evaluator = void (*)(const Call &c);

// The evaluator of registry family `family` where shard `Shard` compiles
// it, else null.  Declared only: each shard's file instantiates its own
// (eval_shard.h), and agq_eval.cpp asks the shard of the family.
template <int Shard> Evaluator shard_evaluator(int family);

} // namespace agq
} // namespace velmoran

#endif
