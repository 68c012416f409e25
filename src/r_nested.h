// The .Call interface of the two-level nested engine (r_nested.cpp).
#ifndef VELMORAN_R_NESTED_H
#define VELMORAN_R_NESTED_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace velmoran {

// (family, par, X, y, trials, offset, inner_size, inner_count, outer, inner,
// anchor, adapt, re, control) -> list(loglik, gradient, top_loglik,
// top_score, anchor, top_re, inner_re, newton, fallback).  Rows are ordered
// by inner group and the inner groups by top group: inner group j owns
// inner_size[j] consecutive rows, top group a the inner_count[a]
// consecutive inner groups.  par = (beta, inner factor, outer factor,
// extra); outer and inner are list(nodes, weights) of the 1-D rules; anchor
// is K1 x 2 (outer mode in standard units and scale), chosen afresh (from
// the given modes where not NULL) when adapt, held otherwise.
SEXP nested_eval(SEXP family, SEXP par, SEXP X, SEXP y, SEXP trials, SEXP offset, SEXP inner_size,
                 SEXP inner_count, SEXP outer_rule, SEXP inner_rule, SEXP anchor, SEXP adapt,
                 SEXP re, SEXP control);

} // namespace velmoran

#endif
