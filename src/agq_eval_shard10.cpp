// One shard of the adaptive core (agq/shards.h).
#define VELMORAN_EVAL_SHARD 10
#include "agq/eval_shard.h"
