// The evaluations of a prepared problem: its log-likelihood and gradient at
// one rule or at each cluster's rung of a ladder, with the per-cluster
// values, scores, modes and conditional covariances when asked for, and the
// totals as exact sums for a worker process.
#include "r_problem.h"

#include "r_exact_sum.h"
#include "r_guard.h"
#include "r_problem_state.h"
#include "r_result.h"
#include "r_rule_args.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace velmoran {
namespace {

// Columns [from, from + ncol) of the K x total matrix `src` as a K x ncol matrix.
SEXP columns(const double *src, int K, int from, int ncol) {
  SEXP out = Rf_allocMatrix(REALSXP, K, ncol);
  const std::size_t n = static_cast<std::size_t>(K) * static_cast<std::size_t>(ncol);
  if (n > 0)
    std::memcpy(REAL(out), src + static_cast<std::size_t>(K) * static_cast<std::size_t>(from),
                n * sizeof(double));
  return out;
}

// evaluate() at one rule (set null) or at each cluster's rung of a ladder.
// With `partial` the totals are also returned as their exact sums, the
// bytes a worker process sends for its clusters (a fixed size whatever K):
// the entry point then writes only the per-cluster values, and the totals
// are summed here once, to the same bits.
SEXP evaluate_with(const PreparedProblem &pr, SEXP par, SEXP nodes, SEXP weights, int M, int grid,
                   SEXP cluster, SEXP re, SEXP warm, SEXP control, const agq::LevelSet *set,
                   bool partial = false) {
  const bool want_cluster = scalar_flag(cluster, "cluster");
  const bool want_re = scalar_flag(re, "re");
  const bool warm_start = scalar_flag(warm, "warm");

  Outputs o{};
  o.control = control_of(control);
  const int K = pr.K;
  const int re_cols = pr.re_dims + pr.re_dims * (pr.re_dims + 1) / 2;

  SEXP loglik = PROTECT(Rf_allocVector(REALSXP, 1));
  SEXP grad = PROTECT(Rf_allocVector(REALSXP, pr.npar));
  SEXP cl = PROTECT(want_cluster ? Rf_allocVector(REALSXP, K) : R_NilValue);
  SEXP cs = PROTECT(want_cluster ? Rf_allocMatrix(REALSXP, K, pr.npar) : R_NilValue);
  SEXP cre = PROTECT(want_re ? Rf_allocMatrix(REALSXP, K, re_cols) : R_NilValue);
  SEXP sums = PROTECT(partial ? Rf_allocVector(RAWSXP, (pr.npar + 1) * exact_bytes()) : R_NilValue);
  const Index Kx = static_cast<Index>(K > 0 ? K : 1);
  o.loglik = partial ? nullptr : REAL(loglik);
  o.grad = partial ? nullptr : REAL(grad);
  o.cluster_loglik = want_cluster ? REAL(cl) : partial ? scratch(Kx) : nullptr;
  o.cluster_score = want_cluster ? REAL(cs)
                    : partial    ? scratch(Kx * static_cast<Index>(pr.npar))
                                 : nullptr;
  o.cluster_re = want_re ? REAL(cre) : nullptr;
  double info[2] = {0.0, 0.0};
  o.info = info;
  // Interrupt guard (r_guard.h), first half: a warm start works on a copy of
  // the kept modes, written back only when the evaluation completes, so
  // that an interrupted one leaves them as they were.
  const std::size_t n_modes = static_cast<std::size_t>(K) * static_cast<std::size_t>(pr.dims);
  if (warm_start) {
    o.modes = scratch(n_modes > 0 ? n_modes : 1);
    if (n_modes > 0)
      std::memcpy(o.modes, pr.modes, n_modes * sizeof(double));
  } else {
    // A cold start leaves the kept modes as they are.
    const std::size_t n = static_cast<std::size_t>(K) * static_cast<std::size_t>(pr.dims);
    o.modes = scratch(n > 0 ? n : 1);
    for (std::size_t i = 0; i < n; ++i)
      o.modes[i] = std::numeric_limits<double>::quiet_NaN();
  }

  // Interrupt guard, second half: an interrupt stops the walk over the
  // clusters; it is raised here, where no C++ object is alive.
  const double tuples = grid ? static_cast<double>(M) : std::pow(static_cast<double>(M), pr.dims);
  const double per_cluster = K > 0 ? static_cast<double>(pr.N) / K * (tuples + 6.0) : 0.0;
  if (run_interruptible(per_cluster, [&] {
        call_entry(pr, REAL(par), REAL(nodes), REAL(weights), M, grid, o, set);
      }))
    raise_interrupt();
  if (warm_start && n_modes > 0)
    std::memcpy(pr.modes, o.modes, n_modes * sizeof(double));
  if (partial) {
    double *totals = scratch(static_cast<Index>(pr.npar) + 1);
    exact_columns(o.cluster_loglik, o.cluster_score, K, pr.npar, totals, RAW(sums));
    REAL(loglik)[0] = totals[0];
    for (int j = 0; j < pr.npar; ++j)
      REAL(grad)[j] = totals[j + 1];
  }

  const char *names[] = {"loglik",  "gradient", "cluster_loglik", "cluster_score", "modes",
                         "condvar", "newton",   "fallback",       "partial"};
  SEXP newton = PROTECT(Rf_ScalarReal(K > 0 ? info[0] / K : 0.0));
  SEXP fallback = PROTECT(Rf_ScalarReal(info[1]));
  SEXP modes = PROTECT(want_re ? columns(REAL(cre), K, 0, pr.re_dims) : R_NilValue);
  SEXP condvar =
      PROTECT(want_re ? columns(REAL(cre), K, pr.re_dims, re_cols - pr.re_dims) : R_NilValue);
  const SEXP values[] = {loglik, grad, cl, cs, modes, condvar, newton, fallback, sums};
  SEXP res = named_list(names, values, 9);
  UNPROTECT(10);
  return res;
}

} // namespace

SEXP problem_evaluate(SEXP problem, SEXP par, SEXP nodes, SEXP weights, SEXP cluster, SEXP re,
                      SEXP warm, SEXP control) {
  const PreparedProblem &pr = *problem_of(problem);
  require_par(pr, par);
  int grid = 0;
  const int M = rule_size(nodes, weights, pr.dims, &grid);
  return evaluate_with(pr, par, nodes, weights, M, grid, cluster, re, warm, control, nullptr);
}

SEXP problem_evaluate_levels(SEXP problem, SEXP par, SEXP rules, SEXP levels, SEXP cluster, SEXP re,
                             SEXP warm, SEXP control) {
  const PreparedProblem &pr = *problem_of(problem);
  require_par(pr, par);
  int top = 0;
  agq::LevelSet set = ladder_of(rules, pr.dims, &top);
  set.level = rungs_of(levels, pr.K, set.count);
  SEXP rule = VECTOR_ELT(rules, top);
  return evaluate_with(pr, par, VECTOR_ELT(rule, 0), VECTOR_ELT(rule, 1), set.M[top], set.grid[top],
                       cluster, re, warm, control, &set);
}

SEXP problem_evaluate_partial(SEXP problem, SEXP par, SEXP nodes, SEXP weights, SEXP rules,
                              SEXP levels, SEXP cluster, SEXP re, SEXP warm) {
  const PreparedProblem &pr = *problem_of(problem);
  require_par(pr, par);
  if (rules == R_NilValue) {
    int grid = 0;
    const int M = rule_size(nodes, weights, pr.dims, &grid);
    return evaluate_with(pr, par, nodes, weights, M, grid, cluster, re, warm, R_NilValue, nullptr,
                         true);
  }
  int top = 0;
  agq::LevelSet set = ladder_of(rules, pr.dims, &top);
  set.level = rungs_of(levels, pr.K, set.count);
  SEXP rule = VECTOR_ELT(rules, top);
  return evaluate_with(pr, par, VECTOR_ELT(rule, 0), VECTOR_ELT(rule, 1), set.M[top], set.grid[top],
                       cluster, re, warm, R_NilValue, &set, true);
}

} // namespace velmoran
