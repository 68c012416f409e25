// The lane kernels' path as seen from C and from R: which one runs, and a
// switch for tests that run every path in one process.
#include "r_simd.h"

#include "frame.h"
#include "simd/lanes.h"

#include <Rinternals.h>

namespace velmoran {

// .Call velmoran_simd(path): path NULL keeps the active path, a string
// switches to it (an error names a value that is no path or that this
// processor lacks).  Returns the active path's name with the attribute
// "rejected": the value of VELMORAN_SIMD at load where it named no usable
// path, else "".
SEXP simd_path(SEXP path) {
  if (path != R_NilValue) {
    if (!Rf_isString(path) || Rf_length(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
      Rf_error("path must be one string, not a %s of length %d", Rf_type2char(TYPEOF(path)),
               Rf_length(path));
    const char *name = CHAR(STRING_ELT(path, 0));
    const int status = simd::use_path(name);
    if (status == 1)
      Rf_error("path must be \"scalar\", \"baseline\", \"avx2\" or \"avx512\", not \"%s\"", name);
    if (status == 2)
      Rf_error("path \"%s\" needs instructions this processor or build lacks", name);
  }
  SEXP out = PROTECT(Rf_mkString(simd::path_name(simd::active_path())));
  Rf_setAttrib(out, Rf_install("rejected"), Rf_mkString(simd::rejected_request()));
  UNPROTECT(1);
  return out;
}

} // namespace velmoran

VELMORAN_EXPORT const char *agq_simd(const char *path, int *status) {
  *status = path != nullptr ? velmoran::simd::use_path(path) : 0;
  return velmoran::simd::path_name(velmoran::simd::active_path());
}
