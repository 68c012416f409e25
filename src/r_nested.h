// The .Call interface of the nested engine (r_nested.cpp).
#ifndef VELMORAN_R_NESTED_H
#define VELMORAN_R_NESTED_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace velmoran {

// (family, par, X, y, trials, offset, Z, counts, bottom_size, rules, anchor,
// adapt, re, control) -> list(loglik, gradient, top_loglik, top_score,
// anchor, re, newton, fallback), for 2 to 4 levels of nested groups (level
// 1 the top).  Z: per level NULL (an intercept) or the N x q matrix of its
// effect columns; counts: per level above the bottom, the number of groups
// of the next level in each of its groups; bottom_size: the rows of every
// bottom cluster; rules: per level list(nodes, weights) of the 1-D rule
// (the product over the level's effects).  Rows are ordered by bottom
// cluster and the groups of every level by the groups above.  par = (beta,
// the packed factor of the bottom level, those of the levels above from the
// bottom up, extras).  anchor: NULL or per level above the bottom a K x
// width matrix (agq/nested_tree.h), chosen afresh (the centres a start)
// when adapt, held otherwise; re: per level K x (q + q (q + 1) / 2), the
// effects' means and packed covariances.
SEXP nested_eval(SEXP family, SEXP par, SEXP X, SEXP y, SEXP trials, SEXP offset, SEXP Z,
                 SEXP counts, SEXP bottom_size, SEXP rules, SEXP anchor, SEXP adapt, SEXP re,
                 SEXP control);

} // namespace velmoran

#endif
