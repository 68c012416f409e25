// .Call entry of the two-level nested engine (agq/nested.h): the R vectors'
// types and lengths checked here, the rest by the entry's own checks, the
// integration under the interrupt guard.
#include "r_nested.h"
#include "agq/nested_entry.h"
#include "r_guard.h"

#include <climits>

namespace velmoran {
namespace {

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

int as_int_length(R_xlen_t n, const char *name) {
  if (n > INT_MAX - 1)
    Rf_error("velmoran: %s has %lld entries, more than %d", name, static_cast<long long>(n),
             INT_MAX - 1);
  return static_cast<int>(n);
}

bool flag(SEXP x, const char *name) {
  need_type(x, LGLSXP, name);
  need_length(x, 1, name);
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

const double *optional_doubles(SEXP x, R_xlen_t n, const char *name) {
  if (x == R_NilValue)
    return nullptr;
  need_type(x, REALSXP, name);
  need_length(x, n, name);
  return REAL(x);
}

} // namespace

SEXP nested_eval(SEXP family, SEXP par, SEXP X, SEXP y, SEXP trials, SEXP offset, SEXP inner_size,
                 SEXP inner_count, SEXP outer_rule, SEXP inner_rule, SEXP anchor, SEXP adapt,
                 SEXP re, SEXP control) {
  need_type(family, STRSXP, "family");
  need_length(family, 1, "family");
  need_type(X, REALSXP, "X");
  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("velmoran: X must be a matrix");
  const int N = INTEGER(dim)[0], p = INTEGER(dim)[1];
  const int npar = agq::nested_parameters(CHAR(STRING_ELT(family, 0)), p);
  need_type(inner_size, INTSXP, "inner_size");
  need_type(inner_count, INTSXP, "inner_count");
  const int K2 = as_int_length(XLENGTH(inner_size), "inner_size");
  const int K1 = as_int_length(XLENGTH(inner_count), "inner_count");
  need_type(par, REALSXP, "par");
  if (npar >= 0)
    need_length(par, npar, "par");
  const int *yi = nullptr, *ti = nullptr;
  const double *yd = nullptr;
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
  const double *anchor_in = optional_doubles(anchor, 2 * static_cast<R_xlen_t>(K1), "anchor");
  const double *ctl = optional_doubles(control, 2, "control");
  const double *x1 = nullptr, *w1 = nullptr, *x2 = nullptr, *w2 = nullptr;
  const int M1 = rule_of(outer_rule, "outer", &x1, &w1);
  const int M2 = rule_of(inner_rule, "inner", &x2, &w2);

  SEXP loglik = PROTECT(Rf_allocVector(REALSXP, 1));
  SEXP grad = PROTECT(Rf_allocVector(REALSXP, npar > 0 ? npar : 0));
  SEXP tl = PROTECT(Rf_allocVector(REALSXP, K1));
  SEXP ts = PROTECT(Rf_allocMatrix(REALSXP, K1, npar > 0 ? npar : 0));
  SEXP an = PROTECT(Rf_allocMatrix(REALSXP, K1, 2));
  SEXP top_re = PROTECT(want_re ? Rf_allocMatrix(REALSXP, K1, 2) : R_NilValue);
  SEXP inner_re = PROTECT(want_re ? Rf_allocMatrix(REALSXP, K2, 2) : R_NilValue);
  double info[2] = {0.0, 0.0};
  const agq::NestedArgs args{CHAR(STRING_ELT(family, 0)),
                             REAL(par),
                             p,
                             REAL(X),
                             yi,
                             yd,
                             ti,
                             optional_doubles(offset, N, "offset"),
                             N,
                             INTEGER(inner_size),
                             K2,
                             INTEGER(inner_count),
                             K1,
                             x1,
                             w1,
                             M1,
                             x2,
                             w2,
                             M2,
                             anchor_in,
                             adapting ? 1 : 0,
                             ctl};
  const agq::NestedOutputs out{REAL(loglik),
                               REAL(grad),
                               REAL(tl),
                               REAL(ts),
                               anchor_in,
                               REAL(an),
                               want_re ? REAL(top_re) : nullptr,
                               want_re ? REAL(inner_re) : nullptr,
                               info};
  const agq::NestedCall c = agq::checked_nested_call(args, out);
  const double per_top = K1 > 0 ? static_cast<double>(N) / K1 * M1 * (M2 + 6.0) : 0.0;
  if (run_interruptible(per_top, [&] { agq::run_nested_call(c); }))
    raise_interrupt();

  const char *names[] = {"loglik", "gradient", "top_loglik", "top_score", "anchor",
                         "top_re", "inner_re", "newton",     "fallback",  ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(res, 0, loglik);
  SET_VECTOR_ELT(res, 1, grad);
  SET_VECTOR_ELT(res, 2, tl);
  SET_VECTOR_ELT(res, 3, ts);
  SET_VECTOR_ELT(res, 4, an);
  SET_VECTOR_ELT(res, 5, top_re);
  SET_VECTOR_ELT(res, 6, inner_re);
  SET_VECTOR_ELT(res, 7, Rf_ScalarReal(info[0]));
  SET_VECTOR_ELT(res, 8, Rf_ScalarReal(info[1]));
  UNPROTECT(8);
  return res;
}

} // namespace velmoran
