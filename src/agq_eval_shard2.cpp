// One shard of the adaptive core (agq/shards.h).
#define VELMORAN_EVAL_SHARD 2
#include "agq/eval_shard.h"
