// The lane kernels at the baseline instruction set of the target (two lanes
// of SSE2 on x86-64): the fallback wherever cpuid reports neither AVX2 nor
// AVX-512.
#define VELMORAN_LANE_NAMESPACE baseline
#define VELMORAN_LANE_BUILT 1
#define VELMORAN_LANE_WIDTH 2
#include "simd/lane_terms.h"
