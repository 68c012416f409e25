#ifndef VELMORAN_R_SIMD_H
#define VELMORAN_R_SIMD_H

#include <Rinternals.h>

namespace velmoran {
// .Call velmoran_simd: the lane kernels' active path, and a switch (r_simd.cpp).
SEXP simd_path(SEXP path);
} // namespace velmoran

#endif
