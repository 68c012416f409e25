// The family-generic adaptive Gauss-Hermite entry point: the family by name
// from the registry (families/registry.h), q = 1 .. its max_dims correlated
// effects, the product rule from 1-D nodes or an explicit grid.  Every
// argument check runs before anything is written.  The integration itself
// is compiled in shards (agq/shards.h).
#include "agq/entry.h"
#include "agq/shards.h"
#include "families/registry.h"

#include <utility>

namespace velmoran {
namespace agq {
namespace {

// The checks of the family's inputs the registry decides.
Call checked_call(int f, const int *dims, const double *par, const int *p, const double *X,
                  const double *Z, const int *y, const double *ydouble, const int *trials,
                  const double *offset, const double *X2, const int *p2, const int *N,
                  const int *csize, const int *K, const double *nodes, const double *weights,
                  const int *M, const int *grid, const double *control, const Outputs &out,
                  const LevelSet *set, RowBuffers *rows, const double *prior_weights,
                  const double *side_offset) {
  // Indexed before any check, so f must already be a valid family index; eval_with_levels rejects
  // a negative one first.
  const FamilyInfo &info = kFamilies[f];
  // The scalars arrive as pointers too, so each is tested for presence before the range checks
  // below dereference it.
  require_array("dims", dims);
  require_array("p", p);
  require_array("N", N);
  require_array("K", K);
  require_array("M", M);
  require_array("grid", grid);
  if (*dims < 1 || *dims > info.max_dims)
    Rf_error("velmoran: dims is %d but the %s family takes 1 to %d effects", *dims, info.name,
             info.max_dims);
  if (*grid != 0 && *grid != 1)
    Rf_error("velmoran: grid is %d but must be 0 (product of 1-D nodes) or 1 (explicit grid)",
             *grid);
  // A family with amounts has a second design counted by p2, so the message calls this count p1
  // there.
  require_nonnegative(info.amounts ? "p1" : "p", *p);
  require_nonnegative("N", *N);
  require_nonnegative("K", *K);
  if (*M < 1)
    Rf_error("velmoran: M is %d but the adaptive rule needs at least one node", *M);
  // csize may be null when there are no clusters, but the check against N on the next line still
  // runs.
  if (*K > 0)
    require_array("csize", csize);
  require_clusters(csize, *K, *N);
  require_array("par", par);
  require_array("nodes", nodes);
  require_array("weights", weights);
  // Stays 0 for a family with neither amounts nor sides, whose p2 is never read and may be null;
  // the effect parameters then start right after the first p entries.
  int np2 = 0;
  if (info.amounts || info.sides > 0) {
    require_array("p2", p2);
    require_nonnegative("p2", *p2);
    np2 = *p2;
  }
  // evaluate_weighted has an empty body for these families, so a weighted call reaching it would
  // return without writing a result. The error is raised even when N is 0.
  if (prior_weights != nullptr && (info.trials || info.amounts))
    Rf_error("velmoran: prior weights are given but the %s family takes none (its weights are "
             "numbers of trials or parts)",
             info.name);
  // Without observations the data arrays may all be null. A family with amounts whose response is
  // not double needs both ydouble and y.
  if (*N > 0) {
    if (info.double_response || info.amounts)
      require_array("ydouble", ydouble);
    if (!info.double_response)
      require_array("y", y);
    if (*p > 0)
      require_array("X", X);
    if (np2 > 0 && (info.amounts || info.side_design))
      require_array("X2", X2);
    if (info.trials)
      require_array("trials", trials);
    // With one effect a null Z is accepted; two or more effects need its columns.
    if (*dims >= 2)
      require_array("Z", Z);
  }
  // A family with amounts integrates a random intercept only.
  const double *effect_columns = info.amounts ? nullptr : Z;
  const Control ctl = checked_control(control);
  const Index q = static_cast<Index>(*dims);
  // par is laid out as p, then np2 coefficients, then the q (q + 1) / 2 entries of the triangular
  // factor, then the family's extras. With p = 3, np2 = 2, q = 2 and one extra, effect_at is 5,
  // extra_at is 8 and npar is 9.
  const Index effect_at = static_cast<Index>(*p) + static_cast<Index>(np2);
  const Index extra_at = effect_at + q * (q + 1) / 2;
  const Index npar = extra_at + static_cast<Index>(info.n_extras);
  // Relies on the earlier checks of M, dims and grid: any grid value other than 1 would be taken
  // here as a product rule.
  const Rule rule = rule_points(nodes, weights, *M, *dims, *grid == 1);
  // The values are positional, so their order must follow the members of Call. Scalars are copied
  // but arrays are kept as pointers, which must outlive the run. An offset given to a family that
  // takes none is dropped without an error, as are prior weights and a side offset when N is 0.
  return {f,
          *dims,
          par,
          *p,
          np2,
          X,
          effect_columns,
          info.offset ? offset : nullptr,
          X2,
          y,
          trials,
          ydouble,
          *N,
          csize,
          *K,
          rule,
          ctl,
          out,
          npar,
          effect_at,
          extra_at,
          set,
          rows,
          *N > 0 ? prior_weights : nullptr,
          *N > 0 && info.sides > 0 ? side_offset : nullptr};
}

// The fold visits every shard number, but only the one equal to family % kEvalShards replaces
// found; the others leave it as it is. If there were 12 shards, family 14 would come from shard 2.
// shard_evaluator is instantiated for every shard number, so each shard must be linked in.
template <int... Shard> Evaluator evaluator_of(int family, std::integer_sequence<int, Shard...>) {
  Evaluator found = nullptr;
  ((found = Shard == family % kEvalShards ? shard_evaluator<Shard>(family) : found), ...);
  return found;
}

// The registry's family of the call, from the shard that compiles it.
void evaluate(const Call &c) {
  const Evaluator run = evaluator_of(c.family, std::make_integer_sequence<int, kEvalShards>{});
  // A family can be listed in the registry and still have no evaluator in its shard; this stops
  // before a null function pointer is called.
  if (run == nullptr)
    Rf_error("velmoran: family %d has no compiled adaptive rule", c.family);
  run(c);
}

} // namespace
} // namespace agq
} // namespace velmoran

namespace velmoran {
namespace agq {

// Shared body behind agq_eval, which passes a null set and leaves the last three arguments at
// their defaults. It resolves the family name, checks everything into one Call and only then
// evaluates.
void eval_with_levels(const LevelSet *set, const char *const *family, const int *dims,
                      const double *par, const int *p, const double *X, const double *Z,
                      const int *y, const double *ydouble, const int *trials, const double *offset,
                      const double *X2, const int *p2, const int *N, const int *csize, const int *K,
                      const double *nodes, const double *weights, const int *M, const int *grid,
                      const double *control, double *modes, double *loglik, double *grad,
                      double *cluster_loglik, double *cluster_score, double *cluster_re,
                      double *info, RowBuffers *rows, const double *prior_weights,
                      const double *side_offset) {
  // The name comes as an array of strings, so both the array and its first element are tested
  // before family_index reads the text.
  require_array("family", family);
  require_array("family[0]", family[0]);
  const int f = family_index(family[0]);
  // Has to precede checked_call, which uses f as an index into kFamilies at once.
  if (f < 0)
    Rf_error("velmoran: family is \"%s\", which is not a family of the adaptive rule", family[0]);
  // Rf_error does not return, so evaluate is reached only when every check has passed.
  const Call c = checked_call(
      f, dims, par, p, X, Z, y, ydouble, trials, offset, X2, p2, N, csize, K, nodes, weights, M,
      grid, control, Outputs{modes, loglik, grad, cluster_loglik, cluster_score, cluster_re, info},
      set, rows, prior_weights, side_offset);
  evaluate(c);
}

} // namespace agq
} // namespace velmoran

VELMORAN_EXPORT void agq_eval(const char *const *family, const int *dims, const double *par,
                              const int *p, const double *X, const double *Z, const int *y,
                              const double *ydouble, const int *trials, const double *offset,
                              const double *X2, const int *p2, const int *N, const int *csize,
                              const int *K, const double *nodes, const double *weights,
                              const int *M, const int *grid, const double *control, double *modes,
                              double *loglik, double *grad, double *cluster_loglik,
                              double *cluster_score, double *cluster_re, double *info) {
  velmoran::agq::eval_with_levels(nullptr, family, dims, par, p, X, Z, y, ydouble, trials, offset,
                                  X2, p2, N, csize, K, nodes, weights, M, grid, control, modes,
                                  loglik, grad, cluster_loglik, cluster_score, cluster_re, info);
}
