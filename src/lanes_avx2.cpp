// The lane kernels for AVX2 (four lanes).  The build compiles this file with
// -mavx2 on x86-64 (configure, CMakeLists.txt); elsewhere it compiles at the
// baseline, says so, and the dispatcher never picks it.
#if defined(__AVX2__)
#define VELMORAN_LANE_BUILT 1
#else
#define VELMORAN_LANE_BUILT 0
#endif
#define VELMORAN_LANE_NAMESPACE avx2
#define VELMORAN_LANE_WIDTH 4
#include "simd/lane_terms.h"
