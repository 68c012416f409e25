// A prepared problem for R: the model's data checked once, held by an
// external pointer, and evaluated by the adaptive entry points at every
// parameter vector the optimiser asks for.
//
// The data stay in the R vectors the caller passed.  The external pointer's
// protected slot keeps them alive, and they are marked not mutable, so that
// R duplicates any of them before a later assignment instead of changing the
// copy the problem reads.  An evaluation therefore copies no data: it checks
// the parameter vector and the rule, allocates its results and calls the
// entry point.  The only mutable state is the array of standardized modes of
// the previous warm-started evaluation, K x d, NaN meaning "start from 0".
//
// Every check raises its R error before any C++ object with a destructor
// exists on the stack (Rf_error unwinds with longjmp); the problem itself
// lives on the heap and is freed by the pointer's finalizer.
#include "r_problem.h"

#include "agq/allocate.h"
#include "agq/entry.h"
#include "families/registry.h"
#include "frame.h"
#include "r_exact_sum.h"
#include "r_guard.h"
#include "r_result.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace velmoran {
namespace {

using agq::FamilyInfo;
using agq::kFamilies;

struct Problem {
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

// Slots of the protected list: the vectors the problem points into.
enum Slot { kCsize, kX, kZ, kY, kTrials, kOffset, kX2, kYcont, kWeights, kOffset2, kSlots };

const char *const kTag = "velmoran_problem";

const char *type_name(SEXP x) {
  return Rf_type2char(TYPEOF(x));
}

long long as_ll(R_xlen_t n) {
  return static_cast<long long>(n);
}

void require_type(SEXP x, SEXPTYPE type, const char *name) {
  if (TYPEOF(x) != static_cast<int>(type))
    Rf_error("velmoran: %s is of type %s but must be of type %s", name, type_name(x),
             Rf_type2char(type));
}

void require_length(SEXP x, R_xlen_t n, const char *name, const char *what) {
  if (XLENGTH(x) != n)
    Rf_error("velmoran: %s has length %lld but must have length %s = %lld", name, as_ll(XLENGTH(x)),
             what, as_ll(n));
}

int scalar_int(SEXP x, const char *name, int min) {
  require_type(x, INTSXP, name);
  if (XLENGTH(x) != 1)
    Rf_error("velmoran: %s has length %lld but must be a single integer", name, as_ll(XLENGTH(x)));
  const int v = INTEGER(x)[0];
  if (v == NA_INTEGER)
    Rf_error("velmoran: %s is NA but must be a whole number", name);
  if (v < min)
    Rf_error("velmoran: %s is %d but must be at least %d", name, v, min);
  return v;
}

bool scalar_flag(SEXP x, const char *name) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    Rf_error("velmoran: %s must be TRUE or FALSE", name);
  return LOGICAL(x)[0] != 0;
}

// An argument the model does not take must not be given: it would be ignored.
void require_absent(SEXP x, const char *name, const char *model) {
  if (x != R_NilValue)
    Rf_error("velmoran: %s is given but the %s model does not use it", name, model);
}

// Integer data: no NA, no negative values, and at most `cap[t]` when a cap
// is given (successes out of trials).  Reports 1-based element numbers.
void require_counts(SEXP x, const char *name, const int *cap, const char *cap_name) {
  const int *v = INTEGER(x);
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t t = 0; t < n; ++t) {
    if (v[t] == NA_INTEGER)
      Rf_error("velmoran: %s[%lld] is NA", name, as_ll(t + 1));
    if (v[t] < 0)
      Rf_error("velmoran: %s[%lld] is %d but must not be negative", name, as_ll(t + 1), v[t]);
    if (cap && v[t] > cap[t])
      Rf_error("velmoran: %s[%lld] is %d but %s[%lld] is %d", name, as_ll(t + 1), v[t], cap_name,
               as_ll(t + 1), cap[t]);
  }
}

void require_indicator(SEXP x, const char *name) {
  const int *v = INTEGER(x);
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t t = 0; t < n; ++t)
    if (v[t] != 0 && v[t] != 1) {
      if (v[t] == NA_INTEGER)
        Rf_error("velmoran: %s[%lld] is NA but must be 0 or 1", name, as_ll(t + 1));
      Rf_error("velmoran: %s[%lld] is %d but must be 0 or 1", name, as_ll(t + 1), v[t]);
    }
}

// Cluster sizes: an int vector of K >= 0 entries, none negative or NA, whose
// sum (the number of observations) fits in an int.
int cluster_total(SEXP csize) {
  require_type(csize, INTSXP, "csize");
  if (XLENGTH(csize) > INT_MAX)
    Rf_error("velmoran: csize has %lld entries, more clusters than an int counts",
             as_ll(XLENGTH(csize)));
  require_counts(csize, "csize", nullptr, nullptr);
  long long total = 0;
  const int *c = INTEGER(csize);
  for (R_xlen_t i = 0; i < XLENGTH(csize); ++i) {
    total += c[i];
    if (total > INT_MAX)
      Rf_error("velmoran: the cluster sizes add up to more than %d observations", INT_MAX);
  }
  return static_cast<int>(total);
}

void require_design(SEXP X, const char *name, int N, int p, const char *what) {
  require_type(X, REALSXP, name);
  require_length(X, static_cast<R_xlen_t>(N) * p, name, what);
}

// Optional double vector of length n (NULL allowed).
const double *optional_doubles(SEXP x, const char *name, R_xlen_t n, const char *what) {
  if (x == R_NilValue)
    return nullptr;
  require_type(x, REALSXP, name);
  require_length(x, n, name, what);
  return REAL(x);
}

// Prior weights: NULL, or N finite doubles none below 0.
const double *prior_weights_of(SEXP weights, R_xlen_t n) {
  const double *w = optional_doubles(weights, "weights", n, "N");
  if (w != nullptr)
    for (R_xlen_t t = 0; t < n; ++t)
      if (!(w[t] >= 0.0) || !std::isfinite(w[t]))
        Rf_error("velmoran: weights[%lld] is %g but must be finite and not negative", as_ll(t + 1),
                 w[t]);
  return w;
}

// The registry's index of the family named by `model`.
int family_of(SEXP model) {
  if (TYPEOF(model) != STRSXP || XLENGTH(model) != 1 || STRING_ELT(model, 0) == NA_STRING)
    Rf_error("velmoran: model must be a single string");
  const char *m = CHAR(STRING_ELT(model, 0));
  const int f = agq::family_index(m);
  if (f < 0) {
    char names[256] = "";
    for (int k = 0; k < agq::kFamilyCount; ++k) {
      if (k > 0)
        std::strncat(names, ", ", sizeof names - std::strlen(names) - 1);
      std::strncat(names, "\"", sizeof names - std::strlen(names) - 1);
      std::strncat(names, kFamilies[k].name, sizeof names - std::strlen(names) - 1);
      std::strncat(names, "\"", sizeof names - std::strlen(names) - 1);
    }
    Rf_error("velmoran: model is \"%s\" but must be one of %s", m, names);
  }
  return f;
}

void release_problem(void *address) {
  auto *pr = static_cast<Problem *>(address);
  std::free(pr->rows.eta);
  std::free(pr->rows.mean);
  delete[] pr->modes;
  delete pr;
}

// The heap copy of a checked problem, with its modes set to "start from 0";
// nullptr when memory runs out (reported by the caller, outside C++ scope).
Problem *new_problem(const Problem &checked) noexcept {
  auto *pr = new (std::nothrow) Problem(checked);
  if (!pr)
    return nullptr;
  const std::size_t n =
      static_cast<std::size_t>(checked.K) * static_cast<std::size_t>(checked.dims);
  pr->modes = new (std::nothrow) double[n > 0 ? n : 1];
  if (!pr->modes) {
    delete pr;
    return nullptr;
  }
  for (std::size_t i = 0; i < n; ++i)
    pr->modes[i] = std::numeric_limits<double>::quiet_NaN();
  pr->rows = {static_cast<Index>(checked.N), nullptr, nullptr, -1};
  return pr;
}

} // namespace

void problem_of_type(SEXP problem) {
  if (TYPEOF(problem) != EXTPTRSXP || TYPEOF(R_ExternalPtrTag(problem)) != SYMSXP ||
      std::strcmp(CHAR(PRINTNAME(R_ExternalPtrTag(problem))), kTag) != 0)
    Rf_error("velmoran: prob is not a problem prepared by vm_problem()");
}

namespace {

Problem *problem_of(SEXP problem) {
  problem_of_type(problem);
  auto *pr = static_cast<Problem *>(R_ExternalPtrAddr(problem));
  if (!pr)
    Rf_error("velmoran: this problem was prepared in another R session; prepare it again with "
             "vm_problem()");
  return pr;
}

// Integration rule: a vector of M >= 1 1-D nodes (the product rule over the
// dims dimensions, at most 1e8 points) or an M x dims matrix of points, and
// M weights.  Sets *grid to whether the rule is an explicit grid.
int rule_size(SEXP nodes, SEXP weights, int dims, int *grid) {
  require_type(nodes, REALSXP, "nodes");
  require_type(weights, REALSXP, "weights");
  *grid = Rf_isMatrix(nodes) ? 1 : 0;
  R_xlen_t M = XLENGTH(nodes);
  if (*grid) {
    if (Rf_ncols(nodes) != dims)
      Rf_error("velmoran: nodes is a matrix with %d columns but the problem has dims = %d",
               Rf_ncols(nodes), dims);
    M = Rf_nrows(nodes);
  }
  if (M < 1)
    Rf_error("velmoran: nodes is empty but the rule needs at least one node");
  if (XLENGTH(weights) != M)
    Rf_error("velmoran: weights has length %lld but must have the length of %s = %lld",
             as_ll(XLENGTH(weights)), *grid ? "the rows of nodes" : "nodes", as_ll(M));
  double points = static_cast<double>(M);
  if (!*grid)
    for (int a = 1; a < dims; ++a)
      points = points * static_cast<double>(M);
  if (points > agq::kMaxPoints || M > INT_MAX)
    Rf_error("velmoran: nodes has %lld entries, too many for a product rule in %d dimensions",
             as_ll(M), dims);
  return static_cast<int>(M);
}

// The library's bound on the iteration cap of the mode search.
constexpr double kMaxIterationCap = 1e6;

// Newton's tolerance and iteration cap, or NULL for the library's defaults.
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
  if (!(tol > 0.0) || !std::isfinite(tol))
    Rf_error("velmoran: control[1] (the Newton tolerance) is %g but must be positive", tol);
  if (!(cap >= 1.0) || cap != std::floor(cap) || cap > kMaxIterationCap)
    Rf_error("velmoran: control[2] (the iteration cap) is %g but must be a whole number from 1 "
             "to %g",
             cap, kMaxIterationCap);
  return REAL(control);
}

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

void call_entry(const Problem &pr, const double *par, const double *nodes, const double *weights,
                int M, int grid, const Outputs &o, const agq::LevelSet *set = nullptr) {
  const agq::FamilyInfo &info = kFamilies[pr.family];
  const int *p2 = info.amounts || info.sides > 0 ? &pr.p2 : nullptr;
  agq::eval_with_levels(set, &pr.name, &pr.dims, par, &pr.p, pr.X, pr.Z, pr.y, pr.ydouble,
                        pr.trials, pr.offset, pr.X2, p2, &pr.N, pr.csize, &pr.K, nodes, weights, &M,
                        &grid, o.control, o.modes, o.loglik, o.grad, o.cluster_loglik,
                        o.cluster_score, o.cluster_re, o.info, &pr.rows, pr.prior_weights,
                        pr.side_offset);
}

// A ladder of rules from R: a non-empty list of list(nodes, weights), each
// a rule as evaluate() takes it.  Returns the set (arrays by R_alloc) with
// no levels; *top is the rung with the most points.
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

// Columns [from, from + ncol) of the K x total matrix `src` as a K x ncol matrix.
SEXP columns(const double *src, int K, int from, int ncol) {
  SEXP out = Rf_allocMatrix(REALSXP, K, ncol);
  const std::size_t n = static_cast<std::size_t>(K) * static_cast<std::size_t>(ncol);
  if (n > 0)
    std::memcpy(REAL(out), src + static_cast<std::size_t>(K) * static_cast<std::size_t>(from),
                n * sizeof(double));
  return out;
}

} // namespace

SEXP problem_prepare(SEXP model, SEXP dims, SEXP csize, SEXP X, SEXP p, SEXP Z, SEXP y, SEXP trials,
                     SEXP offset, SEXP X2, SEXP p2, SEXP ycont, SEXP weights, SEXP offset2) {
  Problem pr{};
  pr.family = family_of(model);
  const FamilyInfo &info = kFamilies[pr.family];
  const char *name = info.name;
  pr.name = name;
  pr.dims = scalar_int(dims, "dims", 1);
  if (pr.dims > info.max_dims)
    Rf_error("velmoran: dims is %d but the %s model integrates at most %d effect%s", pr.dims, name,
             info.max_dims, info.max_dims == 1 ? "" : "s");
  pr.N = cluster_total(csize);
  pr.K = static_cast<int>(XLENGTH(csize));
  const R_xlen_t N = pr.N;
  const bool amounts = info.amounts;

  pr.p = scalar_int(p, amounts ? "p1" : "p", 0);
  require_design(X, amounts ? "X1" : "X", pr.N, pr.p, amounts ? "N * p1" : "N * p");
  const char *yname = amounts ? "ybin" : "y";
  if (info.double_response) {
    if (TYPEOF(y) != REALSXP)
      Rf_error("velmoran: y is of type %s but the %s model takes double responses", type_name(y),
               name);
  } else if (TYPEOF(y) != INTSXP) {
    Rf_error("velmoran: %s is of type %s but the %s model takes integer responses", yname,
             type_name(y), name);
  }
  require_length(y, N, yname, "N");

  if (amounts) {
    require_absent(Z, "Z", name);
    require_absent(offset2, "offset2", name);
    if (p2 == R_NilValue || X2 == R_NilValue || ycont == R_NilValue)
      Rf_error("velmoran: the %s model needs X2, p2 and ycont", name);
    pr.p2 = scalar_int(p2, "p2", 0);
    require_design(X2, "X2", pr.N, pr.p2, "N * p2");
    require_type(ycont, REALSXP, "ycont");
    require_length(ycont, N, "ycont", "N");
    require_indicator(y, "ybin");
    pr.X2 = REAL(X2);
    pr.ydouble = REAL(ycont);
  } else {
    // A family with side values reads X2 as their design.
    if (info.sides > 0) {
      if (p2 == R_NilValue || X2 == R_NilValue)
        Rf_error("velmoran: the %s model needs X2 and p2", name);
      pr.p2 = scalar_int(p2, "p2", 0);
      require_design(X2, "X2", pr.N, pr.p2, "N * p2");
      pr.X2 = REAL(X2);
      pr.side_offset = optional_doubles(offset2, "offset2", N, "N");
    } else {
      require_absent(X2, "X2", name);
      require_absent(p2, "p2", name);
      require_absent(offset2, "offset2", name);
    }
    require_absent(ycont, "ycont", name);
    if (pr.dims == 1) {
      pr.Z = optional_doubles(Z, "Z", N, "N");
    } else {
      if (Z == R_NilValue)
        Rf_error("velmoran: Z is NULL but %d effects need its N x %d matrix", pr.dims, pr.dims);
      pr.Z = optional_doubles(Z, "Z", static_cast<R_xlen_t>(pr.dims) * N, "dims * N");
    }
  }
  if (info.trials) {
    if (trials == R_NilValue)
      Rf_error("velmoran: trials is NULL but the %s model needs the trial counts", name);
    require_type(trials, INTSXP, "trials");
    require_length(trials, N, "trials", "N");
    require_counts(trials, "trials", nullptr, nullptr);
    pr.trials = INTEGER(trials);
  } else {
    require_absent(trials, "trials", name);
  }
  if (info.offset)
    pr.offset = optional_doubles(offset, "offset", N, "N");
  else
    require_absent(offset, "offset", name);
  // Prior weights scale each row's term; binomial weights are the trials.
  if (info.trials || amounts)
    require_absent(weights, "weights", name);
  else
    pr.prior_weights = prior_weights_of(weights, N);
  if (info.double_response)
    pr.ydouble = REAL(y);
  else if (!amounts)
    require_counts(y, "y", pr.trials, "trials");
  const long long npar =
      static_cast<long long>(pr.p) + pr.p2 + pr.dims * (pr.dims + 1) / 2 + info.n_extras;
  if (npar > INT_MAX)
    Rf_error("velmoran: %lld parameters are more than an int counts", npar);
  pr.npar = static_cast<int>(npar);
  // The two-part model's effects are the occurrence and the amount effect.
  pr.re_dims = amounts ? 2 : pr.dims;
  pr.csize = INTEGER(csize);
  pr.X = REAL(X);
  pr.y = info.double_response ? nullptr : INTEGER(y);

  SEXP keep = PROTECT(Rf_allocVector(VECSXP, kSlots));
  const SEXP kept[kSlots] = {csize, X, Z, y, trials, offset, X2, ycont, weights, offset2};
  for (int s = 0; s < kSlots; ++s) {
    if (kept[s] != R_NilValue)
      MARK_NOT_MUTABLE(kept[s]);
    SET_VECTOR_ELT(keep, s, kept[s]);
  }
  SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, Rf_install(kTag), keep));
  // Unload guard (r_guard.h): the problem is freed by an R finalizer or at
  // dyn.unload(), never by a C finalizer that could outlive the library.
  release_with(ptr, release_problem);
  Problem *heap = new_problem(pr);
  if (!heap)
    Rf_error("velmoran: out of memory for the modes of %d clusters", pr.K);
  R_SetExternalPtrAddr(ptr, heap);
  UNPROTECT(2);
  return ptr;
}

namespace {

void require_par(const Problem &pr, SEXP par) {
  require_type(par, REALSXP, "par");
  if (XLENGTH(par) != pr.npar)
    Rf_error("velmoran: par has length %lld but the %s model with %d effect%s takes %d "
             "parameters",
             as_ll(XLENGTH(par)), pr.name, pr.dims, pr.dims == 1 ? "" : "s", pr.npar);
}

// evaluate() at one rule (set null) or at each cluster's rung of a ladder.
// With `partial` the totals are also returned as their exact sums, the
// bytes a worker process sends for its clusters (a fixed size whatever K):
// the entry point then writes only the per-cluster values, and the totals
// are summed here once, to the same bits.
SEXP evaluate_with(const Problem &pr, SEXP par, SEXP nodes, SEXP weights, int M, int grid,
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

// Rungs from R: K integers in 1 .. count, returned 0-based.
const int *rungs_of(SEXP levels, int K, int count) {
  require_type(levels, INTSXP, "levels");
  require_length(levels, K, "levels", "K");
  const int *v = INTEGER(levels);
  int *out = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(K > 0 ? K : 1), sizeof(int)));
  for (int i = 0; i < K; ++i) {
    if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > count)
      Rf_error("velmoran: levels[%d] is %d but must be a rung of the %d rules", i + 1, v[i], count);
    out[i] = v[i] - 1;
  }
  return out;
}

} // namespace

SEXP problem_evaluate(SEXP problem, SEXP par, SEXP nodes, SEXP weights, SEXP cluster, SEXP re,
                      SEXP warm, SEXP control) {
  const Problem &pr = *problem_of(problem);
  require_par(pr, par);
  int grid = 0;
  const int M = rule_size(nodes, weights, pr.dims, &grid);
  return evaluate_with(pr, par, nodes, weights, M, grid, cluster, re, warm, control, nullptr);
}

SEXP problem_evaluate_levels(SEXP problem, SEXP par, SEXP rules, SEXP levels, SEXP cluster, SEXP re,
                             SEXP warm, SEXP control) {
  const Problem &pr = *problem_of(problem);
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
  const Problem &pr = *problem_of(problem);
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

SEXP problem_choose_levels(SEXP problem, SEXP par, SEXP rules, SEXP share, SEXP through,
                           SEXP control) {
  const Problem &pr = *problem_of(problem);
  require_par(pr, par);
  int top = 0;
  agq::LevelSet set = ladder_of(rules, pr.dims, &top);
  const int K = pr.K;
  require_type(share, REALSXP, "share");
  require_length(share, K, "share", "K");
  for (int i = 0; i < K; ++i)
    if (!(REAL(share)[i] > 0.0))
      Rf_error("velmoran: share[%d] is %g but must be positive", i + 1, REAL(share)[i]);
  set.share = REAL(share);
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
  Outputs o{};
  o.control = control_of(control);
  o.loglik = REAL(loglik);
  o.cluster_loglik = REAL(cl);
  SEXP rule = VECTOR_ELT(rules, top);
  call_entry(pr, REAL(par), REAL(VECTOR_ELT(rule, 0)), REAL(VECTOR_ELT(rule, 1)), set.M[top],
             set.grid[top], o, &set);
  for (int i = 0; i < K; ++i) {
    INTEGER(level)[i] += 1;
    REAL(rows)[i] = static_cast<double>(pr.csize[i]);
  }
  for (int r = 0; r < set.count; ++r)
    REAL(points)[r] = set.grid[r] ? set.M[r] : std::pow(static_cast<double>(set.M[r]), pr.dims);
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
    return false;
  }
  return true;
}
} // namespace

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
  if (TYPEOF(floor) != INTSXP || XLENGTH(floor) != 1 || INTEGER(floor)[0] < 1)
    Rf_error("velmoran: floor must be one positive integer, a rung");
  if (TYPEOF(target) != REALSXP || XLENGTH(target) != 1 || !(REAL(target)[0] > 0.0))
    Rf_error("velmoran: target must be one positive number");
  const int *t = rungs_of(top, K, count);
  SEXP level = PROTECT(Rf_allocVector(INTSXP, K));
  SEXP error = PROTECT(Rf_allocVector(REALSXP, K));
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

SEXP problem_reset(SEXP problem) {
  Problem &pr = *problem_of(problem);
  const std::size_t n = static_cast<std::size_t>(pr.K) * static_cast<std::size_t>(pr.dims);
  for (std::size_t i = 0; i < n; ++i)
    pr.modes[i] = std::numeric_limits<double>::quiet_NaN();
  return R_NilValue;
}

SEXP problem_modes(SEXP problem) {
  const Problem &pr = *problem_of(problem);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, pr.K, pr.dims));
  const std::size_t n = static_cast<std::size_t>(pr.K) * static_cast<std::size_t>(pr.dims);
  if (n > 0)
    std::memcpy(REAL(out), pr.modes, n * sizeof(double));
  UNPROTECT(1);
  return out;
}

} // namespace velmoran

namespace velmoran {

SEXP problem_live(SEXP problem) {
  problem_of_type(problem);
  return Rf_ScalarLogical(R_ExternalPtrAddr(problem) != nullptr);
}

} // namespace velmoran

namespace velmoran {

// Sums in the library's order: each from 0.0 (or from init, a running total
// of the clusters before these), element by element, in index order.
// Per-cluster results gathered from several processes then add up to the
// bits of the library's own totals (R's sum() and colSums() accumulate in
// long double and round differently); a total passed from process to
// process continues exactly where the previous one stopped.
SEXP ordered_sum(SEXP x, SEXP init) {
  if (TYPEOF(x) != REALSXP)
    Rf_error("velmoran: x is of type %s but must be of type double", type_name(x));
  const double *v = REAL(x);
  const R_xlen_t nsums = Rf_isMatrix(x) ? Rf_ncols(x) : 1;
  if (init != R_NilValue && (TYPEOF(init) != REALSXP || XLENGTH(init) != nsums))
    Rf_error("velmoran: init must be NULL or %lld doubles, one per sum",
             static_cast<long long>(nsums));
  const double *start = init == R_NilValue ? nullptr : REAL(init);
  if (!Rf_isMatrix(x)) {
    double s = start ? start[0] : 0.0;
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i)
      s += v[i];
    return Rf_ScalarReal(s);
  }
  const R_xlen_t nr = Rf_nrows(x);
  const int nc = Rf_ncols(x);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, nc));
  for (int j = 0; j < nc; ++j) {
    const double *col = v + nr * j;
    double s = start ? start[j] : 0.0;
    for (R_xlen_t i = 0; i < nr; ++i)
      s += col[i];
    REAL(out)[j] = s;
  }
  UNPROTECT(1);
  return out;
}

} // namespace velmoran
