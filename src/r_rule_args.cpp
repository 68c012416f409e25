/*
 * Turns the rules, controls and rungs given from R into plain pointers and ints, raising an R
 * error at the first bad value. ladder_of() passes each of its rules through rule_size(), so a
 * single rule and a rung meet the same checks. Nodes, weights and controls are not copied: the
 * results point into the R vectors, which must stay reachable while in use. The arrays built here
 * come from R_alloc, so R reclaims them when the .Call ends, even by an error.
 */
#include "r_rule_args.h"

#include "r_checks.h"

#include <climits>
#include <cmath>

namespace velmoran {

int rule_size(SEXP nodes, SEXP weights, int dims, int *grid) {
  require_type(nodes, REALSXP, "nodes");
  require_type(weights, REALSXP, "weights");
  *grid = Rf_isMatrix(nodes) ? 1 : 0;
  R_xlen_t M = XLENGTH(nodes);
  if (*grid) {
    if (Rf_ncols(nodes) != dims)
      Rf_error("velmoran: nodes is a matrix with %d columns but the problem has dims = %d",
               Rf_ncols(nodes), dims);
    // A 10 x 2 matrix has length 20 but holds 10 points, so M becomes the row count.
    M = Rf_nrows(nodes);
  }
  if (M < 1)
    Rf_error("velmoran: nodes is empty but the rule needs at least one node");
  if (XLENGTH(weights) != M)
    Rf_error("velmoran: weights has length %lld but must have the length of %s = %lld",
             as_ll(XLENGTH(weights)), *grid ? "the rows of nodes" : "nodes", as_ll(M));
  // Counted in double, where the product cannot wrap as an int would: 100 nodes in 3 dimensions
  // make 1e6 points. A matrix already lists its points, so M stands.
  double points = static_cast<double>(M);
  if (!*grid)
    for (int a = 1; a < dims; ++a)
      points = points * static_cast<double>(M);
  if (points > agq::kMaxPoints || M > INT_MAX)
    Rf_error("velmoran: nodes has %lld entries, too many for a product rule in %d dimensions",
             as_ll(M), dims);
  return static_cast<int>(M);
}

namespace {
// The library's bound on the iteration cap of the mode search.
constexpr double kMaxIterationCap = 1e6;
} // namespace

const double *control_of(SEXP control) {
  if (control == R_NilValue)
    return nullptr;
  require_type(control, REALSXP, "control");
  if (XLENGTH(control) != 2)
    Rf_error("velmoran: control has length %lld but must have length 2 (tolerance, iteration "
             "cap)",
             as_ll(XLENGTH(control)));
  const double tol = REAL(control)[0];
  const double cap = REAL(control)[1];
  // The negated comparison also refuses NaN, for which tol > 0.0 is false.
  if (!(tol > 0.0) || !std::isfinite(tol))
    Rf_error("velmoran: control[1] (the Newton tolerance) is %g but must be positive", tol);
  if (!(cap >= 1.0) || cap != std::floor(cap) || cap > kMaxIterationCap)
    Rf_error("velmoran: control[2] (the iteration cap) is %g but must be a whole number from 1 "
             "to %g",
             cap, kMaxIterationCap);
  return REAL(control);
}

agq::LevelSet ladder_of(SEXP rules, int dims, int *top) {
  if (TYPEOF(rules) != VECSXP || XLENGTH(rules) < 1 || XLENGTH(rules) > 1000)
    Rf_error("velmoran: rules must be a list of 1 to 1000 rules, each list(nodes, weights)");
  const int count = static_cast<int>(XLENGTH(rules));
  agq::LevelSet set{};
  set.count = count;
  auto **nodes = reinterpret_cast<const double **>(
      R_alloc(static_cast<std::size_t>(count), sizeof(const double *)));
  auto **weights = reinterpret_cast<const double **>(
      R_alloc(static_cast<std::size_t>(count), sizeof(const double *)));
  int *M = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(count), sizeof(int)));
  int *grid = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(count), sizeof(int)));
  double most = 0.0;
  *top = 0;
  for (int r = 0; r < count; ++r) {
    SEXP rule = VECTOR_ELT(rules, r);
    if (TYPEOF(rule) != VECSXP || XLENGTH(rule) != 2)
      Rf_error("velmoran: rules[[%d]] must be list(nodes, weights)", r + 1);
    M[r] = rule_size(VECTOR_ELT(rule, 0), VECTOR_ELT(rule, 1), dims, &grid[r]);
    nodes[r] = REAL(VECTOR_ELT(rule, 0));
    weights[r] = REAL(VECTOR_ELT(rule, 1));
    const double points = grid[r] ? M[r] : std::pow(static_cast<double>(M[r]), dims);
    // Sizes are compared in points, not nodes: in 2 dimensions a vector of 5 nodes counts 25 and
    // beats a matrix of 20 rows. On a tie the earlier rung stays.
    if (points > most) {
      most = points;
      *top = r;
    }
  }
  set.nodes = nodes;
  set.weights = weights;
  set.M = M;
  set.grid = grid;
  return set;
}

const int *rungs_of(SEXP levels, int K, int count) {
  require_type(levels, INTSXP, "levels");
  require_length(levels, K, "levels", "K");
  const int *v = INTEGER(levels);
  // One int is allocated even when K is 0.
  int *out = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(K > 0 ? K : 1), sizeof(int)));
  for (int i = 0; i < K; ++i) {
    if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > count)
      Rf_error("velmoran: levels[%d] is %d but must be a rung of the %d rules", i + 1, v[i], count);
    out[i] = v[i] - 1;
  }
  return out;
}

} // namespace velmoran
