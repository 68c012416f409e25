// One shard of the adaptive core (agq/shards.h).
#define VELMORAN_EVAL_SHARD 11
#include "agq/eval_shard.h"
