// A prepared problem as the .Call functions hold it: the model's data
// checked once, kept by an external pointer, and evaluated by the adaptive
// entry points at every parameter vector the optimiser asks for.
//
// The data stay in the R vectors the caller passed (r_problem_prepare.cpp
// keeps them alive and not mutable), so an evaluation copies no data.  The
// only mutable state is the array of standardized modes of the previous
// warm-started evaluation, K x d, NaN meaning "start from 0".
#ifndef VELMORAN_R_PROBLEM_STATE_H
#define VELMORAN_R_PROBLEM_STATE_H

#include "agq/entry.h"
#include "families/registry.h"
#include "frame.h"
#include "r_checks.h"

namespace velmoran {

struct PreparedProblem {
  int family; // index in the registry
  const char *name;
  int dims;    // effects the adaptive rule integrates: the width of `modes`
  int re_dims; // effects in the random-effect output (the amount effect too)
  int N;
  int K;
  int p; // p1 in the two-part model
  int p2;
  int npar;
  const int *csize;
  const double *X; // X1 in the two-part model
  const double *Z;
  const int *y;          // integer responses; ybin in the two-part model
  const double *ydouble; // double responses; ycont in the two-part model
  const int *trials;
  const double *offset;
  const double *X2;
  const double *prior_weights;  // N values, or null
  const double *side_offset;    // N values, or null: the side values' offset
  double *modes;                // K * dims, column-major
  mutable agq::RowBuffers rows; // per-row arrays kept between evaluations
};

// The external pointer's tag: what tells a prepared problem from any other
// pointer R hands back.
inline constexpr const char *kProblemTag = "velmoran_problem";

// The problem behind an external pointer made by problem_prepare; raises an
// R error for any other object, or for a problem from another session.
PreparedProblem *problem_of(SEXP problem);

inline void require_par(const PreparedProblem &pr, SEXP par) {
  require_type(par, REALSXP, "par");
  if (XLENGTH(par) != pr.npar)
    Rf_error("velmoran: par has length %lld but the %s model with %d effect%s takes %d "
             "parameters",
             as_ll(XLENGTH(par)), pr.name, pr.dims, pr.dims == 1 ? "" : "s", pr.npar);
}

// Where the entry point writes; a null pointer is an output not asked for.
struct Outputs {
  const double *control;
  double *modes;
  double *loglik;
  double *grad;
  double *cluster_loglik;
  double *cluster_score;
  double *cluster_re;
  double *info;
};

inline void call_entry(const PreparedProblem &pr, const double *par, const double *nodes,
                       const double *weights, int M, int grid, const Outputs &o,
                       const agq::LevelSet *set = nullptr) {
  const agq::FamilyInfo &info = agq::kFamilies[pr.family];
  const int *p2 = info.amounts || info.sides > 0 ? &pr.p2 : nullptr;
  agq::eval_with_levels(set, &pr.name, &pr.dims, par, &pr.p, pr.X, pr.Z, pr.y, pr.ydouble,
                        pr.trials, pr.offset, pr.X2, p2, &pr.N, pr.csize, &pr.K, nodes, weights, &M,
                        &grid, o.control, o.modes, o.loglik, o.grad, o.cluster_loglik,
                        o.cluster_score, o.cluster_re, o.info, &pr.rows, pr.prior_weights,
                        pr.side_offset);
}

} // namespace velmoran

#endif
