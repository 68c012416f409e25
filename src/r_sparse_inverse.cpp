// The sparse inverse subset of a Cholesky factor (Takahashi's equations)
// and the products H^{-1} a_t restricted to the pattern of each a_t.
//
// With H = P^T L L^T P, Z = (L L^T)^{-1} satisfies Z L = L^{-T}, whose
// lower triangle below the diagonal is 0 and whose diagonal is 1 / L_jj.
// Read column by column from the last, for i > j in the pattern of L,
//   Z_ij = -(1 / L_jj) sum_{k > j} L_kj Z_ik,
//   Z_jj = 1 / L_jj^2 - (1 / L_jj) sum_{k > j} L_kj Z_kj,
// and every Z_ik these sums read lies in the pattern of L (the pattern of a
// Cholesky factor is closed under the fill of each column's pairs). The
// work is about sum_j |col j|^2; no entry outside the pattern is formed.
#include "r_sparse_inverse.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace velmoran {

namespace {

using Index = std::size_t;

// A lower CSC factor with each column's rows sorted, the diagonal first.
struct SortedFactor {
  Index n = 0;
  std::vector<Index> p;
  std::vector<Index> row;
  std::vector<double> x;

  // Position of entry (i, j), i >= j, or the end of the arrays when the
  // pattern has no such entry.
  Index find(Index i, Index j) const {
    const auto first = row.begin() + static_cast<std::ptrdiff_t>(p[j]);
    const auto last = row.begin() + static_cast<std::ptrdiff_t>(p[j + 1]);
    const auto it = std::lower_bound(first, last, i);
    if (it == last || *it != i)
      return row.size();
    return static_cast<Index>(it - row.begin());
  }
};

Index checked_index(int v, Index bound, const char *what) {
  if (v < 0 || static_cast<Index>(v) >= bound)
    Rf_error("velmoran: %s holds %d, outside 0..%d", what, v, static_cast<int>(bound) - 1);
  return static_cast<Index>(v);
}

// Column pointers of length n + 1, from 0, not decreasing, ending at nnz.
std::vector<Index> column_pointers(SEXP p, Index nnz, const char *what) {
  if (TYPEOF(p) != INTSXP || XLENGTH(p) < 1)
    Rf_error("velmoran: %s must be an integer vector", what);
  const int *pp = INTEGER(p);
  const Index m = static_cast<Index>(XLENGTH(p));
  std::vector<Index> out(m);
  for (Index k = 0; k < m; ++k) {
    if (pp[k] < 0 || (k > 0 && pp[k] < pp[k - 1]))
      Rf_error("velmoran: %s must rise from 0", what);
    out[k] = static_cast<Index>(pp[k]);
  }
  if (out[0] != 0 || out[m - 1] != nnz)
    Rf_error("velmoran: %s must run from 0 to the number of entries", what);
  return out;
}

SortedFactor sorted_factor(SEXP Lp, SEXP Li, SEXP Lx) {
  if (TYPEOF(Li) != INTSXP || TYPEOF(Lx) != REALSXP || XLENGTH(Li) != XLENGTH(Lx))
    Rf_error("velmoran: the factor's rows and values must be integer and double vectors of "
             "one length");
  SortedFactor f;
  const Index nnz = static_cast<Index>(XLENGTH(Li));
  f.p = column_pointers(Lp, nnz, "the factor's column pointers");
  f.n = f.p.size() - 1;
  f.row.resize(nnz);
  f.x.resize(nnz);
  const int *ri = INTEGER(Li);
  const double *rx = REAL(Lx);
  std::vector<Index> order;
  for (Index j = 0; j < f.n; ++j) {
    const Index b = f.p[j], e = f.p[j + 1];
    order.resize(e - b);
    std::iota(order.begin(), order.end(), b);
    std::sort(order.begin(), order.end(), [&](Index u, Index v) { return ri[u] < ri[v]; });
    for (Index k = b; k < e; ++k) {
      f.row[k] = checked_index(ri[order[k - b]], f.n, "the factor's rows");
      f.x[k] = rx[order[k - b]];
    }
    if (b == e || f.row[b] != j || !(f.x[b] > 0.0))
      Rf_error("velmoran: column %d of the factor lacks a positive diagonal",
               static_cast<int>(j) + 1);
  }
  return f;
}

// Z on the pattern of L, aligned with f.x. Column j's sums run over the
// pairs of its rows: for each row c of the column, column c of Z holds
// Z_{c, i} for the rows i >= c of column j. Each pair is found by walking
// column c and the rows of column j side by side when column c is short,
// and by binary search when it is long beside the rows left to find, and
// contributes to both rows' sums (Z is symmetric).
std::vector<double> inverse_subset(const SortedFactor &f) {
  std::vector<double> z(f.x.size(), 0.0);
  std::vector<double> acc;
  const Index missing = f.row.size();
  for (Index j = f.n; j-- > 0;) {
    const Index b = f.p[j], e = f.p[j + 1];
    const double d = f.x[b];
    const Index m = e - b - 1;
    const Index *rows = f.row.data() + b + 1;
    const double *l = f.x.data() + b + 1;
    acc.assign(m, 0.0);
    for (Index a = 0; a < m; ++a) {
      const Index c = rows[a];
      Index q = f.p[c];
      const Index end = f.p[c + 1];
      const bool search = (end - q) > 8 * (m - a);
      for (Index t = a; t < m; ++t) {
        if (search) {
          q = f.find(rows[t], c);
        } else {
          while (q < end && f.row[q] < rows[t])
            ++q;
          if (q < end && f.row[q] != rows[t])
            q = missing;
        }
        if (q == missing || q >= end)
          Rf_error("velmoran: the factor's pattern is not closed under fill");
        const double zv = z[q];
        acc[a] += l[t] * zv;
        if (t != a)
          acc[t] += l[a] * zv;
      }
    }
    double s = 0.0;
    for (Index a = 0; a < m; ++a) {
      z[b + 1 + a] = -acc[a] / d;
      s += l[a] * z[b + 1 + a];
    }
    z[b] = 1.0 / (d * d) - s / d;
  }
  return z;
}

} // namespace

SEXP sparse_inverse_products(SEXP Lp, SEXP Li, SEXP Lx, SEXP perm, SEXP Ap, SEXP Ai, SEXP Ax) {
  const SortedFactor f = sorted_factor(Lp, Li, Lx);
  if (TYPEOF(perm) != INTSXP || static_cast<Index>(XLENGTH(perm)) != f.n)
    Rf_error("velmoran: perm must be an integer vector of the factor's order");
  std::vector<Index> pos(f.n, f.n);
  const int *pv = INTEGER(perm);
  for (Index k = 0; k < f.n; ++k) {
    const Index orig = checked_index(pv[k], f.n, "perm");
    if (pos[orig] != f.n)
      Rf_error("velmoran: perm repeats %d", pv[k]);
    pos[orig] = k;
  }
  if (TYPEOF(Ai) != INTSXP || TYPEOF(Ax) != REALSXP || XLENGTH(Ai) != XLENGTH(Ax))
    Rf_error("velmoran: the rows and values of A must be integer and double vectors of one "
             "length");
  const Index nnz = static_cast<Index>(XLENGTH(Ai));
  const std::vector<Index> ap = column_pointers(Ap, nnz, "the column pointers of A");
  const int *ai = INTEGER(Ai);
  const double *ax = REAL(Ax);
  for (Index e = 0; e < nnz; ++e)
    checked_index(ai[e], f.n, "the rows of A");
  const std::vector<double> z = inverse_subset(f);

  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nnz)));
  double *g = REAL(out);
  const Index missing = f.row.size();
  for (Index t = 0; t + 1 < ap.size(); ++t) {
    for (Index u = ap[t]; u < ap[t + 1]; ++u) {
      const Index i = pos[static_cast<Index>(ai[u])];
      double s = 0.0;
      for (Index v = ap[t]; v < ap[t + 1]; ++v) {
        const Index k = pos[static_cast<Index>(ai[v])];
        const Index at = i >= k ? f.find(i, k) : f.find(k, i);
        if (at == missing)
          Rf_error("velmoran: A A^T reaches outside the pattern of the factor");
        s += z[at] * ax[v];
      }
      g[u] = s;
    }
  }
  UNPROTECT(1);
  return out;
}

} // namespace velmoran
