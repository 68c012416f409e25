// The .Call interface to a prepared problem: the data of one model, checked
// and kept once, evaluated many times by the adaptive entry points.
#ifndef VELMORAN_R_PROBLEM_H
#define VELMORAN_R_PROBLEM_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace velmoran {

// (model, dims, csize, X, p, Z, y, trials, offset, X2, p2, ycont) -> external
// pointer to the prepared problem.
SEXP problem_prepare(SEXP model, SEXP dims, SEXP csize, SEXP X, SEXP p, SEXP Z, SEXP y, SEXP trials,
                     SEXP offset, SEXP X2, SEXP p2, SEXP ycont, SEXP weights, SEXP offset2);
// (problem, par, nodes, weights, cluster, re, warm, control) -> named list.
SEXP problem_evaluate(SEXP problem, SEXP par, SEXP nodes, SEXP weights, SEXP cluster, SEXP re,
                      SEXP warm, SEXP control);
// evaluate() with each cluster integrated by its own rung of a ladder of
// rules: (problem, par, rules = list of list(nodes, weights), levels = K
// integers in 1 .. length(rules), cluster, re, warm, control).
SEXP problem_evaluate_levels(SEXP problem, SEXP par, SEXP rules, SEXP levels, SEXP cluster, SEXP re,
                             SEXP warm, SEXP control);
// evaluate() at the rule (nodes, weights) when rules is NULL, otherwise at
// the rungs `levels` of the ladder `rules`, with the totals also as their
// exact sums (the raw vector `partial`, 288 bytes for the log-likelihood
// and each gradient component), what a worker sends for its clusters:
// (problem, par, nodes, weights, rules, levels, cluster, re, warm).
SEXP problem_evaluate_partial(SEXP problem, SEXP par, SEXP nodes, SEXP weights, SEXP rules,
                              SEXP levels, SEXP cluster, SEXP re, SEXP warm);
// (problem, par, rules, share, through, control) -> list(level, error,
// cluster_loglik, loglik, values, rows, points): for every cluster the
// first rung (at or above through[i] where through is not NULL) whose value
// is within share[i] of the rung below and settled a rung before, its
// error estimate, its value, the K x rungs values of every rung climbed (NA
// above), the cluster's observations and the rungs' points; the mode search
// starts from 0 and the kept modes are left alone.
SEXP problem_choose_levels(SEXP problem, SEXP par, SEXP rules, SEXP share, SEXP through,
                           SEXP control);
// (values, top, top_error, rows, points, floor, target) -> list(level,
// error): the rungs, none below floor, that meet the target on the sum of
// the error bounds with the fewest node evaluations (agq/allocate.h), from
// choose_levels' tables.
SEXP allocate_levels(SEXP values, SEXP top, SEXP top_error, SEXP rows, SEXP points, SEXP floor,
                     SEXP target);
// Forgets the kept modes: the next warm evaluation starts from 0.
SEXP problem_reset(SEXP problem);
// A copy of the kept standardized modes, K x d.
SEXP problem_modes(SEXP problem);
// TRUE unless the problem comes from another session (its pointer is NULL).
SEXP problem_live(SEXP problem);
// Sum of a double vector, or the column sums of a double matrix, each from
// 0.0 in index order.
SEXP ordered_sum(SEXP x, SEXP init);
// The adaptive families' registry: a named list, one entry per family.
SEXP family_table();
// (q, level, kind) -> list(nodes = M x q, weights = M, pruned_weight) of the
// "product", "pruned" or "sparse" grid.
SEXP node_grid(SEXP q, SEXP level, SEXP kind);
// (model, eta, y, trials, extras) -> list(d, r, w, w3, x) of the family's
// log-density terms at each linear predictor (r_family_terms.cpp).
SEXP family_terms(SEXP model, SEXP eta, SEXP y, SEXP trials, SEXP extras);
// Raises an R error unless `problem` is an external pointer made by
// problem_prepare (live or not).
void problem_of_type(SEXP problem);

} // namespace velmoran

#endif
