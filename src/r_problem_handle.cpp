// The prepared problem's handle: the type check of the external pointer,
// and the kept modes of warm-started evaluations, read and forgotten.
#include "r_problem.h"

#include "r_problem_state.h"

#include <cstring>
#include <limits>

namespace velmoran {

// Tells a prepared problem from other R objects by its external pointer's tag, then copies out or
// resets the K x dims modes behind it. The type is tested before the tag is read, since only an
// external pointer has one. problem_of() adds the address check, while problem_live() stops at the
// tag and reports the address.
void problem_of_type(SEXP problem) {
  if (TYPEOF(problem) != EXTPTRSXP || TYPEOF(R_ExternalPtrTag(problem)) != SYMSXP ||
      std::strcmp(CHAR(PRINTNAME(R_ExternalPtrTag(problem))), kProblemTag) != 0)
    Rf_error("velmoran: prob is not a problem prepared by vm_problem()");
}

PreparedProblem *problem_of(SEXP problem) {
  problem_of_type(problem);
  auto *pr = static_cast<PreparedProblem *>(R_ExternalPtrAddr(problem));
  // A pointer restored from a saved session keeps its tag but has a null address.
  if (!pr)
    Rf_error("velmoran: this problem was prepared in another R session; prepare it again with "
             "vm_problem()");
  return pr;
}

SEXP problem_reset(SEXP problem) {
  PreparedProblem &pr = *problem_of(problem);
  const std::size_t n = static_cast<std::size_t>(pr.K) * static_cast<std::size_t>(pr.dims);
  for (std::size_t i = 0; i < n; ++i)
    pr.modes[i] = std::numeric_limits<double>::quiet_NaN();
  return R_NilValue;
}

SEXP problem_modes(SEXP problem) {
  const PreparedProblem &pr = *problem_of(problem);
  // A fresh matrix, so later changes to the modes leave it alone.
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, pr.K, pr.dims));
  const std::size_t n = static_cast<std::size_t>(pr.K) * static_cast<std::size_t>(pr.dims);
  if (n > 0)
    std::memcpy(REAL(out), pr.modes, n * sizeof(double));
  UNPROTECT(1);
  return out;
}

SEXP problem_live(SEXP problem) {
  problem_of_type(problem);
  return Rf_ScalarLogical(R_ExternalPtrAddr(problem) != nullptr);
}

} // namespace velmoran
