// The lane kernels for AVX-512 (eight lanes).  The build compiles this file
// with -mavx512f -mavx512dq -mavx512vl -mavx512bw on x86-64; elsewhere it
// compiles at the baseline, says so, and the dispatcher never picks it.
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__) && defined(__AVX512BW__)
#define VELMORAN_LANE_BUILT 1
#else
#define VELMORAN_LANE_BUILT 0
#endif
#define VELMORAN_LANE_NAMESPACE avx512
#define VELMORAN_LANE_WIDTH 8
#include "simd/lane_terms.h"
