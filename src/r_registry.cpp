// The .Call views of the adaptive rule's tables: the family registry as R
// reads it (R's list of models derives from it) and the node grids.
#include "agq/grid.h"
#include "agq/linalg.h"
#include "families/registry.h"
#include "r_problem.h"

#include <cstring>

namespace velmoran {

SEXP family_table() {
  using agq::kFamilies;
  const int n = agq::kFamilyCount;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  const char *fields[] = {"name",     "response", "trials",      "offset",      "extras",
                          "max_dims", "sides",    "side_effect", "side_design", ""};
  for (int f = 0; f < n; ++f) {
    const agq::FamilyInfo &info = kFamilies[f];
    SEXP entry = PROTECT(Rf_mkNamed(VECSXP, fields));
    SET_VECTOR_ELT(entry, 0, Rf_mkString(info.name));
    SET_VECTOR_ELT(entry, 1, Rf_mkString(info.double_response ? "double" : "integer"));
    SET_VECTOR_ELT(entry, 2, Rf_ScalarLogical(info.trials));
    SET_VECTOR_ELT(entry, 3, Rf_ScalarLogical(info.offset));
    SEXP extras = PROTECT(Rf_allocVector(STRSXP, info.n_extras));
    const char *c = info.extras;
    for (int k = 0; k < info.n_extras; ++k) {
      const char *end = std::strchr(c, ',');
      const int len = end ? static_cast<int>(end - c) : static_cast<int>(std::strlen(c));
      SET_STRING_ELT(extras, k, Rf_mkCharLen(c, len));
      c = end ? end + 1 : c + len;
    }
    SET_VECTOR_ELT(entry, 4, extras);
    SET_VECTOR_ELT(entry, 5, Rf_ScalarInteger(info.max_dims));
    SET_VECTOR_ELT(entry, 6, Rf_ScalarInteger(info.sides));
    SET_VECTOR_ELT(entry, 7, Rf_ScalarLogical(info.side_effect));
    SET_VECTOR_ELT(entry, 8, Rf_ScalarLogical(info.side_design));
    SET_VECTOR_ELT(out, f, entry);
    SET_STRING_ELT(names, f, Rf_mkChar(info.name));
    UNPROTECT(2);
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

namespace {

int grid_int(SEXP x, const char *name, int lo, int hi) {
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) || XLENGTH(x) != 1)
    Rf_error("velmoran: %s must be a single whole number", name);
  const double v = Rf_asReal(x);
  if (!(v >= lo && v <= hi) || v != static_cast<double>(static_cast<int>(v)))
    Rf_error("velmoran: %s is %g but must be a whole number from %d to %d", name, v, lo, hi);
  return static_cast<int>(v);
}

// The grid's points as an R list; the vectors are filled from the
// std::vector copies before anything can raise an R error.
SEXP grid_list(const agq::Grid &g) {
  const R_xlen_t M = static_cast<R_xlen_t>(g.size());
  const char *fields[] = {"nodes", "weights", "pruned_weight", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, fields));
  SEXP nodes = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(M), g.q));
  SEXP weights = PROTECT(Rf_allocVector(REALSXP, M));
  for (R_xlen_t k = 0; k < M; ++k) {
    REAL(weights)[k] = g.w[static_cast<std::size_t>(k)];
    for (int a = 0; a < g.q; ++a)
      REAL(nodes)
    [k + M * a] = g.x[static_cast<std::size_t>(k) * static_cast<std::size_t>(g.q) +
                      static_cast<std::size_t>(a)];
  }
  SET_VECTOR_ELT(out, 0, nodes);
  SET_VECTOR_ELT(out, 1, weights);
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(g.pruned_weight));
  UNPROTECT(3);
  return out;
}

} // namespace

SEXP node_grid(SEXP q, SEXP level, SEXP kind) {
  const int dims = grid_int(q, "q", 1, agq::kMaxDims);
  if (TYPEOF(kind) != STRSXP || XLENGTH(kind) != 1 || STRING_ELT(kind, 0) == NA_STRING)
    Rf_error("velmoran: kind must be \"product\", \"pruned\" or \"sparse\"");
  const char *k = CHAR(STRING_ELT(kind, 0));
  const bool sparse = std::strcmp(k, "sparse") == 0;
  const bool pruned = std::strcmp(k, "pruned") == 0;
  if (!sparse && !pruned && std::strcmp(k, "product") != 0)
    Rf_error("velmoran: kind is \"%s\" but must be \"product\", \"pruned\" or \"sparse\"", k);
  // Sizes the caller can hold: at most 1e7 product points, sparse levels to 25.
  const int n = grid_int(level, "level", 1, sparse ? agq::kMaxSparseLevel : 100);
  if (!sparse && std::pow(static_cast<double>(n), dims) > 1e7)
    Rf_error("velmoran: level is %d, so the product grid in %d dimensions has %g points, more "
             "than 1e7",
             n, dims, std::pow(static_cast<double>(n), dims));
  SEXP out = R_NilValue;
  {
    const agq::Grid g = sparse ? agq::sparse_grid(dims, n) : agq::product_grid(dims, n, pruned);
    // Only allocation failure can raise an error below: it would skip g's
    // destructor, so g's storage is released by R's allocator failing, a
    // leak the process survives.
    out = grid_list(g);
  }
  return out;
}

} // namespace velmoran
