// .Call entry of the nested engine (agq/nested.h): the R vectors' types and
// lengths checked here, the rest by the entry's own checks, the integration
// under the interrupt guard.
#include "r_nested.h"
#include "agq/nested_entry.h"
#include "r_guard.h"
#include "r_result.h"

#include <climits>

namespace velmoran {
namespace {

// Rf_error does not return, so callers may read the vector as this type right after the call.
void need_type(SEXP x, SEXPTYPE type, const char *name) {
  if (TYPEOF(x) != static_cast<int>(type))
    Rf_error("velmoran: %s is of type %s but must be of type %s", name, Rf_type2char(TYPEOF(x)),
             Rf_type2char(type));
}

void need_length(SEXP x, R_xlen_t n, const char *name) {
  if (XLENGTH(x) != n)
    Rf_error("velmoran: %s has length %lld but must have length %lld", name,
             static_cast<long long>(XLENGTH(x)), static_cast<long long>(n));
}

// The limit is one below INT_MAX, so an accepted length plus one still fits in an int.
int as_int_length(R_xlen_t n, const char *name) {
  if (n > INT_MAX - 1)
    Rf_error("velmoran: %s has %lld entries, more than %d", name, static_cast<long long>(n),
             INT_MAX - 1);
  return static_cast<int>(n);
}

bool flag(SEXP x, const char *name) {
  need_type(x, LGLSXP, name);
  need_length(x, 1, name);
  // R stores NA in a logical as a nonzero int, which would read as TRUE without this test.
  if (LOGICAL(x)[0] == NA_LOGICAL)
    Rf_error("velmoran: %s is NA but must be TRUE or FALSE", name);
  return LOGICAL(x)[0] != 0;
}

// A list(nodes, weights) of equal lengths; its pointers and length.
int rule_of(SEXP rule, const char *name, const double **nodes, const double **weights) {
  if (TYPEOF(rule) != VECSXP || XLENGTH(rule) != 2)
    Rf_error("velmoran: %s must be a list of nodes and weights", name);
  SEXP x = VECTOR_ELT(rule, 0), w = VECTOR_ELT(rule, 1);
  need_type(x, REALSXP, name);
  need_type(w, REALSXP, name);
  need_length(w, XLENGTH(x), name);
  *nodes = REAL(x);
  *weights = REAL(w);
  return as_int_length(XLENGTH(x), name);
}

// NULL becomes a null pointer; callers that cannot accept that must test the result themselves, as
// the anchor loop does.
const double *optional_doubles(SEXP x, R_xlen_t n, const char *name) {
  if (x == R_NilValue)
    return nullptr;
  need_type(x, REALSXP, name);
  need_length(x, n, name);
  return REAL(x);
}

void need_list(SEXP x, R_xlen_t n, const char *name) {
  if (TYPEOF(x) != VECSXP)
    Rf_error("velmoran: %s must be a list", name);
  need_length(x, n, name);
}

} // namespace

// Collects borrowed pointers and sizes in fixed arrays, allocates the results, then has
// checked_nested_call() turn both into the call that run_nested_call() integrates. Plain arrays
// matter here: an Rf_error in the checks jumps out of this frame, and they have no destructors to
// skip.
SEXP nested_eval(SEXP family, SEXP par, SEXP X, SEXP y, SEXP trials, SEXP offset, SEXP Z,
                 SEXP counts, SEXP bottom_size, SEXP rules, SEXP anchor, SEXP adapt, SEXP re,
                 SEXP control) {
  using agq::kMaxLevels;
  need_type(family, STRSXP, "family");
  need_length(family, 1, "family");
  need_type(X, REALSXP, "X");
  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("velmoran: X must be a matrix");
  const int N = INTEGER(dim)[0], p = INTEGER(dim)[1];
  // The upper bound also keeps every level index inside the kMaxLevels arrays below.
  if (TYPEOF(Z) != VECSXP || XLENGTH(Z) < 2 || XLENGTH(Z) > kMaxLevels)
    Rf_error("velmoran: Z must be a list of 2 to %d levels' columns (NULL for an intercept)",
             kMaxLevels);
  const int levels = static_cast<int>(XLENGTH(Z)), last = levels - 1;
  int q[kMaxLevels] = {}, K[kMaxLevels] = {}, M[kMaxLevels] = {};
  const double *Zp[kMaxLevels] = {};
  const int *cp[kMaxLevels] = {};
  const double *nodes[kMaxLevels] = {}, *weights[kMaxLevels] = {};
  const double *held[kMaxLevels] = {};
  for (int l = 0; l < levels; ++l) {
    SEXP z = VECTOR_ELT(Z, l);
    // An intercept level has one effect and keeps its null Zp, so the matrix checks are skipped.
    if (z == R_NilValue) {
      q[l] = 1;
      continue;
    }
    need_type(z, REALSXP, "Z");
    SEXP zd = Rf_getAttrib(z, R_DimSymbol);
    if (TYPEOF(zd) != INTSXP || XLENGTH(zd) != 2 || INTEGER(zd)[0] != N)
      Rf_error("velmoran: Z[[%d]] must be a matrix of %d rows", l + 1, N);
    q[l] = INTEGER(zd)[1];
    Zp[l] = REAL(z);
  }
  need_list(counts, last, "counts");
  // The number of groups at a level is the length of its counts vector. With counts of c(2, 3) and
  // then five entries, and 20 bottom sizes, K is 2, 5, 20.
  for (int l = 0; l < last; ++l) {
    SEXP c = VECTOR_ELT(counts, l);
    need_type(c, INTSXP, "counts");
    K[l] = as_int_length(XLENGTH(c), "counts");
    cp[l] = INTEGER(c);
  }
  need_type(bottom_size, INTSXP, "bottom_size");
  K[last] = as_int_length(XLENGTH(bottom_size), "bottom_size");
  need_list(rules, levels, "rules");
  for (int l = 0; l < levels; ++l)
    M[l] = rule_of(VECTOR_ELT(rules, l), "rules", &nodes[l], &weights[l]);
  need_type(par, REALSXP, "par");
  // Comes before nested_parameters() and anchor_width(), which both compute from q.
  for (int l = 0; l < levels; ++l)
    if (q[l] < 1 || q[l] > agq::kMaxLevelDims)
      Rf_error("velmoran: level %d has %d effects but takes 1 to %d", l + 1, q[l],
               agq::kMaxLevelDims);
  // A negative result skips the length check on par and gives the gradient and top_score zero
  // columns below.
  const int npar = agq::nested_parameters(CHAR(STRING_ELT(family, 0)), p, levels, q);
  if (npar >= 0)
    need_length(par, npar, "par");
  const int *yi = nullptr, *ti = nullptr;
  const double *yd = nullptr;
  // Exactly one of yd and yi is set, according to the type of y.
  if (TYPEOF(y) == REALSXP) {
    yd = REAL(y);
  } else {
    need_type(y, INTSXP, "y");
    yi = INTEGER(y);
  }
  need_length(y, N, "y");
  if (trials != R_NilValue) {
    need_type(trials, INTSXP, "trials");
    need_length(trials, N, "trials");
    ti = INTEGER(trials);
  }
  const bool adapting = flag(adapt, "adapt"), want_re = flag(re, "re");
  // Each anchor matrix must hold K times its level's width. The cast makes that product an
  // R_xlen_t, so it cannot overflow an int.
  if (anchor != R_NilValue) {
    need_list(anchor, last, "anchor");
    for (int l = 0; l < last; ++l)
      held[l] =
          optional_doubles(VECTOR_ELT(anchor, l),
                           static_cast<R_xlen_t>(K[l]) * agq::anchor_width(levels, q, l), "anchor");
    // optional_doubles() lets NULL through, so a list with a missing level is caught here.
    for (int l = 0; l < last; ++l)
      if (held[l] == nullptr)
        Rf_error("velmoran: anchor[[%d]] is NULL but every level above the bottom needs one",
                 l + 1);
  }
  const double *ctl = optional_doubles(control, 2, "control");

  SEXP loglik = PROTECT(Rf_allocVector(REALSXP, 1));
  SEXP grad = PROTECT(Rf_allocVector(REALSXP, npar > 0 ? npar : 0));
  SEXP tl = PROTECT(Rf_allocVector(REALSXP, K[0]));
  SEXP ts = PROTECT(Rf_allocMatrix(REALSXP, K[0], npar > 0 ? npar : 0));
  SEXP an = PROTECT(Rf_allocVector(VECSXP, last));
  double *written[kMaxLevels] = {};
  // Each matrix is attached to the protected list before the next allocation, so it needs no
  // PROTECT of its own. New anchors go into these fresh matrices; the caller's are read through
  // const pointers.
  for (int l = 0; l < last; ++l) {
    SEXP m = Rf_allocMatrix(REALSXP, K[l], agq::anchor_width(levels, q, l));
    SET_VECTOR_ELT(an, l, m);
    written[l] = REAL(m);
  }
  // R_NilValue is protected as well, which keeps the UNPROTECT count the same with or without re.
  SEXP effects = PROTECT(want_re ? Rf_allocVector(VECSXP, levels) : R_NilValue);
  double info[2] = {0.0, 0.0};
  agq::NestedOutputs out{REAL(loglik), REAL(grad), REAL(tl), REAL(ts), {}, info};
  if (want_re)
    for (int l = 0; l < levels; ++l) {
      // Two effects take 2 mean columns and 3 covariance columns, 5 in all.
      SEXP m = Rf_allocMatrix(REALSXP, K[l], q[l] + q[l] * (q[l] + 1) / 2);
      SET_VECTOR_ELT(effects, l, m);
      out.re[l] = REAL(m);
    }
  // The fields are filled by position, so their order must follow NestedArgs. The anchor field is
  // null when no anchor was given, not an array of nulls.
  const agq::NestedArgs args{CHAR(STRING_ELT(family, 0)),
                             REAL(par),
                             p,
                             REAL(X),
                             yi,
                             yd,
                             ti,
                             optional_doubles(offset, N, "offset"),
                             N,
                             levels,
                             q,
                             Zp,
                             K,
                             cp,
                             INTEGER(bottom_size),
                             nodes,
                             weights,
                             M,
                             anchor != R_NilValue ? held : nullptr,
                             written,
                             adapting ? 1 : 0,
                             ctl};
  const agq::NestedCall c = agq::checked_nested_call(args, out);
  // Work per top group: its average rows, times the points of each upper rule, times the bottom
  // nodes plus 6. With 1000 rows in 10 groups, two upper rules of 5 and a bottom rule of 7, that
  // is 100 * 25 * 13 = 32500. Doubles keep the product from overflowing, and K[0] = 0 gives 0
  // instead of a division by zero.
  double per_top = K[0] > 0 ? static_cast<double>(N) / K[0] : 0.0;
  for (int l = 0; l < last; ++l)
    per_top = per_top * static_cast<double>(c.level[l].rule.M);
  per_top = per_top * (static_cast<double>(M[last]) + 6.0);
  // An interrupted run never returns its partly filled results, since raise_interrupt() leaves
  // this frame.
  if (run_interruptible(per_top, [&] { agq::run_nested_call(c); }))
    raise_interrupt();

  const char *names[] = {"loglik", "gradient", "top_loglik", "top_score",
                         "anchor", "re",       "newton",     "fallback"};
  SEXP newton = PROTECT(Rf_ScalarReal(info[0]));
  SEXP fallback = PROTECT(Rf_ScalarReal(info[1]));
  // The order must match names. The count is passed to named_list(), so no empty string ends the
  // names.
  const SEXP values[] = {loglik, grad, tl, ts, an, effects, newton, fallback};
  SEXP res = named_list(names, values, 8);
  // Six results plus newton and fallback make eight. The list itself needs no protection, as
  // nothing is allocated before the return.
  UNPROTECT(8);
  return res;
}

} // namespace velmoran
