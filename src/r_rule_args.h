// The integration rules, the ladders of rules with each cluster's rung, and
// the mode search's controls, as the .Call entry points take them from R.
#ifndef VELMORAN_R_RULE_ARGS_H
#define VELMORAN_R_RULE_ARGS_H

#include "agq/entry.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace velmoran {

// Integration rule: a vector of M >= 1 1-D nodes (the product rule over the
// dims dimensions, at most 1e8 points) or an M x dims matrix of points, and
// M weights.  Sets *grid to whether the rule is an explicit grid.
int rule_size(SEXP nodes, SEXP weights, int dims, int *grid);

// Newton's tolerance and iteration cap, or NULL for the library's defaults.
const double *control_of(SEXP control);

// A ladder of rules from R: a non-empty list of list(nodes, weights), each
// a rule as evaluate() takes it.  Returns the set (arrays by R_alloc) with
// no levels; *top is the rung with the most points.
agq::LevelSet ladder_of(SEXP rules, int dims, int *top);

// Rungs from R: K integers in 1 .. count, returned 0-based.
const int *rungs_of(SEXP levels, int K, int count);

} // namespace velmoran

#endif
