// Each cluster's rung of a ladder of rules: the rung a cluster's own error
// estimate settles at (choose_levels), and the rungs that meet a target on
// the summed error bounds with the fewest node evaluations
// (allocate_levels).
#include "r_problem.h"

#include "agq/allocate.h"
#include "r_guard.h"
#include "r_problem_state.h"
#include "r_rule_args.h"

#include <cmath>
#include <cstring>
#include <new>

namespace velmoran {

// The ladder goes to the engine in one call_entry, which writes rungs, errors and values straight
// into the R vectors allocated here. What remains is to shift the rungs to R's counting from 1 and
// to add rows and points. The returned values, rows and points have the types and shapes that
// allocate_levels() requires.
SEXP problem_choose_levels(SEXP problem, SEXP par, SEXP rules, SEXP share, SEXP through,
                           SEXP control) {
  const PreparedProblem &pr = *problem_of(problem);
  require_par(pr, par);
  int top = 0;
  agq::LevelSet set = ladder_of(rules, pr.dims, &top);
  const int K = pr.K;
  require_type(share, REALSXP, "share");
  require_length(share, K, "share", "K");
  // The negated comparison also rejects NaN and NA, for which share <= 0 would be false.
  for (int i = 0; i < K; ++i)
    if (!(REAL(share)[i] > 0.0))
      Rf_error("velmoran: share[%d] is %g but must be positive", i + 1, REAL(share)[i]);
  set.share = REAL(share);
  // With NULL, through stays the null pointer left by ladder_of(); otherwise its rungs become
  // 0-based.
  if (through != R_NilValue)
    set.through = rungs_of(through, K, set.count);
  SEXP level = PROTECT(Rf_allocVector(INTSXP, K));
  SEXP error = PROTECT(Rf_allocVector(REALSXP, K));
  SEXP cl = PROTECT(Rf_allocVector(REALSXP, K));
  SEXP loglik = PROTECT(Rf_allocVector(REALSXP, 1));
  SEXP values = PROTECT(Rf_allocMatrix(REALSXP, K, set.count));
  SEXP rows = PROTECT(Rf_allocVector(REALSXP, K));
  SEXP points = PROTECT(Rf_allocVector(REALSXP, set.count));
  set.chosen = INTEGER(level);
  set.error = REAL(error);
  set.values = REAL(values);
  // Value-initialised, so the outputs not set below (gradient, scores, random effects, info) stay
  // null.
  Outputs o{};
  o.control = control_of(control);
  o.loglik = REAL(loglik);
  o.cluster_loglik = REAL(cl);
  // The climb's modes replace the kept ones once it completes (an
  // interrupted climb leaves them as they were, see r_guard.h): the
  // evaluations at the chosen rungs then start from the modes at par
  // instead of from 0.
  const std::size_t n_modes = static_cast<std::size_t>(K) * static_cast<std::size_t>(pr.dims);
  o.modes = scratch(static_cast<Index>(n_modes > 0 ? n_modes : 1));
  double climbed = 0.0;
  // The cost estimate takes every rung as visited. A grid's M already counts its points, while a
  // product rule has M^dims. Rules of 3, 5 and 7 nodes in 2 dimensions give 9 + 25 + 49 = 83, and
  // with 10 rows per cluster the estimate is 10 * (83 + 6) = 890.
  for (int r = 0; r < set.count; ++r)
    climbed = climbed + (set.grid[r] ? set.M[r] : std::pow(static_cast<double>(set.M[r]), pr.dims));
  const double per_cluster = K > 0 ? static_cast<double>(pr.N) / K * (climbed + 6.0) : 0.0;
  SEXP rule = VECTOR_ELT(rules, top);
  if (run_interruptible(per_cluster, [&] {
        call_entry(pr, REAL(par), REAL(VECTOR_ELT(rule, 0)), REAL(VECTOR_ELT(rule, 1)), set.M[top],
                   set.grid[top], o, &set);
      }))
    raise_interrupt();
  // Reached only after a completed climb. The const problem still allows this write, because const
  // covers the pointer and not the array behind it.
  if (n_modes > 0)
    std::memcpy(pr.modes, o.modes, n_modes * sizeof(double));
  // Rung 0 of the engine is rung 1 in R. Rows are stored as doubles because allocate_levels()
  // refuses an integer vector.
  for (int i = 0; i < K; ++i) {
    INTEGER(level)[i] += 1;
    REAL(rows)[i] = static_cast<double>(pr.csize[i]);
  }
  for (int r = 0; r < set.count; ++r)
    REAL(points)[r] = set.grid[r] ? set.M[r] : std::pow(static_cast<double>(set.M[r]), pr.dims);
  // The empty string ends the list for Rf_mkNamed, and the order must match the indices set below.
  const char *names[] = {"level",  "error", "cluster_loglik", "loglik",
                         "values", "rows",  "points",         ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(res, 0, level);
  SET_VECTOR_ELT(res, 1, error);
  SET_VECTOR_ELT(res, 2, cl);
  SET_VECTOR_ELT(res, 3, loglik);
  SET_VECTOR_ELT(res, 4, values);
  SET_VECTOR_ELT(res, 5, rows);
  SET_VECTOR_ELT(res, 6, points);
  UNPROTECT(8);
  return res;
}

namespace {
// The allocation's step list is a std::vector: its failure must not unwind
// through R's frames.
bool allocate_or_fail(const agq::RungTable &table, double target, int *level, double *error) {
  try {
    agq::allocate_levels(table, target, level, error);
  } catch (const std::bad_alloc &) {
    // Returning false lets the caller raise the R error after this frame and its C++ objects are
    // gone, since Rf_error jumps without running destructors.
    return false;
  }
  return true;
}
} // namespace

// Needs no prepared problem: K and the rung count come from the shape of values, and the other
// vectors are checked against them.
SEXP allocate_levels(SEXP values, SEXP top, SEXP top_error, SEXP rows, SEXP points, SEXP floor,
                     SEXP target) {
  require_type(values, REALSXP, "values");
  if (!Rf_isMatrix(values))
    Rf_error("velmoran: values must be a matrix, one row per cluster and one column per rung");
  const int K = Rf_nrows(values), count = Rf_ncols(values);
  require_type(top_error, REALSXP, "top_error");
  require_length(top_error, K, "top_error", "K");
  require_type(rows, REALSXP, "rows");
  require_length(rows, K, "rows", "K");
  require_type(points, REALSXP, "points");
  require_length(points, count, "points", "the number of rungs");
  // NA_INTEGER is the smallest int, so the test against 1 rejects it too.
  if (TYPEOF(floor) != INTSXP || XLENGTH(floor) != 1 || INTEGER(floor)[0] < 1)
    Rf_error("velmoran: floor must be one positive integer, a rung");
  if (TYPEOF(target) != REALSXP || XLENGTH(target) != 1 || !(REAL(target)[0] > 0.0))
    Rf_error("velmoran: target must be one positive number");
  // The 0-based copy is R_alloc memory, which R reclaims when the .Call returns.
  const int *t = rungs_of(top, K, count);
  SEXP level = PROTECT(Rf_allocVector(INTSXP, K));
  SEXP error = PROTECT(Rf_allocVector(REALSXP, K));
  // The table borrows the R vectors' memory without copying. Floor becomes 0-based like the rungs
  // in t: 2 from R is 1 here.
  const agq::RungTable table{K,          count,        REAL(values),         t, REAL(top_error),
                             REAL(rows), REAL(points), INTEGER(floor)[0] - 1};
  if (!allocate_or_fail(table, REAL(target)[0], INTEGER(level), REAL(error)))
    Rf_error("velmoran: out of memory allocating the tolerance over %d clusters", K);
  for (int i = 0; i < K; ++i)
    INTEGER(level)[i] += 1;
  const char *names[] = {"level", "error", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(res, 0, level);
  SET_VECTOR_ELT(res, 1, error);
  UNPROTECT(3);
  return res;
}

} // namespace velmoran
