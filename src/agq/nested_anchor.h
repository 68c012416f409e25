// The anchors of the nested rule: for every group above the bottom the
// centre, slope and scale of its rule, from the joint Laplace approximation
// of its top-level group.
//
// The joint log density of a top group in all of its effects (u of every
// group above the bottom, z of every bottom cluster) is
//   Phi = sum_t d(y_t | eta_t) - sum |u|^2 / 2 - sum |z|^2 / 2,
// whose negative Hessian follows the tree: a group couples only to its
// ancestors and descendants.  Newton's step is then one sweep up the tree,
// each group eliminating its own block and handing its parent the reduced
// gradient and curvature in the effects of its ancestors (a Schur
// complement), and one sweep down.  At the joint mode, a group's own block
// H_oo after its descendants' eliminations is the Laplace precision of its
// effects given its ancestors and their coupling H_oA the slope of its
// conditional mode, -H_oo^-1 H_oA: the rule of a group centres at
// m + C (u_A - m_A), C = -H_oo^-1 H_oA, and scales by S, S S^T = H_oo^-1.
// With one node at every level the nested rule is then the joint Laplace
// approximation exactly (the determinants of the blocks multiply to that
// of the joint Hessian).  The anchors are the caller's to hold: the value
// is a fixed rule in the effects between re-choices (nested.h).
#ifndef VELMORAN_AGQ_NESTED_ANCHOR_H
#define VELMORAN_AGQ_NESTED_ANCHOR_H

#include "nested_tree.h"

#include <cfloat>

namespace velmoran {
namespace agq {

// Per level: the point (K x q, group-major), the accepted point, Newton's
// direction, and each group's eliminated block (its Cholesky factor, q x q),
// its coupling to its ancestors (q x above) and its reduced gradient (q).
struct JointArrays {
  double *point[kMaxLevels], *base[kMaxLevels], *dir[kMaxLevels];
  double *chol[kMaxLevels], *cross[kMaxLevels], *grad[kMaxLevels];
};

template <class Family, class Effects> class JointMode {
public:
  JointMode(const NestedShared<Family, Effects> &S, const JointArrays &A) : S_(S), A_(A) {}

  // The anchors of top group g (written to each level's anchor), from the
  // held centres where there are any, else from 0.
  void choose(int g, int *steps, bool *trouble) const {
    each_group(0, g, [&](int l, int k) {
      const NestedLevel &V = S_.level[l];
      for (int a = 0; a < V.q; ++a) {
        A_.base[l][k * V.q + a] = l < S_.last() && V.held != nullptr ? V.held[k + V.K * a] : 0.0;
        A_.dir[l][k * V.q + a] = 0.0;
      }
    });
    copy_point(g, 0.0);
    bool bad = false;
    double decrement = 0.0;
    double phi = sweep_up(0, g, nullptr, nullptr, &decrement, &bad);
    int it = 0;
    for (; it < S_.control.iterations; ++it) {
      if (!(std::sqrt(decrement) >= S_.control.tolerance) || !std::isfinite(phi))
        break;
      sweep_down(0, g, nullptr);
      const double slack = 64.0 * DBL_EPSILON * (std::fabs(phi) + 1.0);
      bool accepted = false;
      double factor = 1.0;
      for (int h = 0; h <= kMaxHalvings; ++h, factor = factor * 0.5) {
        copy_point(g, factor);
        double d = 0.0;
        bool b = false;
        const double next = sweep_up(0, g, nullptr, nullptr, &d, &b);
        if (next >= phi - slack) {
          phi = next;
          decrement = d;
          bad = b;
          accepted = true;
          each_group(0, g, [&](int l, int k) {
            const int q = S_.level[l].q;
            for (int a = 0; a < q; ++a)
              A_.base[l][k * q + a] = A_.point[l][k * q + a];
          });
          break;
        }
      }
      if (!accepted) {
        copy_point(g, 0.0);
        sweep_up(0, g, nullptr, nullptr, &decrement, &bad);
        break;
      }
    }
    *steps = *steps + it;
    *trouble = *trouble || bad || it == S_.control.iterations || !std::isfinite(phi);
    each_group(0, g, [&](int l, int k) {
      if (l < S_.last())
        write_anchor(l, k);
    });
  }

private:
  // f(level, group) for group g of level l and every descendant.
  template <class Visit> void each_group(int l, int g, const Visit &f) const {
    f(l, g);
    if (l < S_.last())
      for (int c = S_.level[l].first[g]; c < S_.level[l].first[g + 1]; ++c)
        each_group(l + 1, c, f);
  }

  void copy_point(int g, double factor) const {
    each_group(0, g, [&](int l, int k) {
      const int q = S_.level[l].q;
      for (int a = 0; a < q; ++a)
        A_.point[l][k * q + a] = factor == 0.0
                                     ? A_.base[l][k * q + a]
                                     : A_.base[l][k * q + a] + factor * A_.dir[l][k * q + a];
    });
  }

  // Phi of group g's branch at the point, and its message to its parent in
  // the u of its ancestors (msg_g: above, msg_H: above x above; null at the
  // top), its own block eliminated and kept for sweep_down.
  double sweep_up(int l, int g, double *msg_g, double *msg_H, double *decrement, bool *bad) const {
    const NestedLevel &V = S_.level[l];
    const int q = V.q, U = V.above, n = U + q;
    const double *u = A_.point[l] + static_cast<Index>(g) * q;
    double G[kMaxStacked] = {}, H[kMaxStacked * kMaxStacked] = {};
    double phi = 0.0;
    if (l >= S_.last()) {
      phi = bottom_pass(g, u, G, H);
    } else {
      double b[kMaxLevelDims];
      lower_times(q, V.F, u, b);
      S_.shift_rows(l, S_.row_from(l, g), S_.row_to(l, g), b);
      for (int c = V.first[g]; c < V.first[g + 1]; ++c)
        phi = phi + sweep_up(l + 1, c, G, H, decrement, bad);
    }
    // The prior of the own effects.
    for (int a = 0; a < q; ++a) {
      phi = phi - 0.5 * (u[a] * u[a]);
      G[U + a] = G[U + a] - u[a];
      H[(U + a) * (n + 1)] = H[(U + a) * (n + 1)] + 1.0;
    }
    double *C = A_.chol[l] + static_cast<Index>(g) * q * q;
    double *X = A_.cross[l] + static_cast<Index>(g) * q * U;
    double *y = A_.grad[l] + static_cast<Index>(g) * q;
    for (int c = 0; c < q; ++c)
      for (int a = 0; a < q; ++a)
        C[a + q * c] = H[(U + a) + n * (U + c)];
    if (!dense_cholesky(q, C)) {
      // Not concave here (a family whose curvature can be negative): the
      // prior's curvature alone keeps the step bounded.
      *bad = true;
      for (int c = 0; c < q; ++c)
        for (int a = 0; a < q; ++a)
          C[a + q * c] = a == c ? 1.0 : 0.0;
    }
    for (int c = 0; c < U; ++c)
      for (int a = 0; a < q; ++a)
        X[a + q * c] = H[(U + a) + n * c];
    for (int a = 0; a < q; ++a)
      y[a] = G[U + a];
    double s[kMaxLevelDims];
    for (int a = 0; a < q; ++a)
      s[a] = y[a];
    cholesky_solve(q, C, s);
    for (int a = 0; a < q; ++a)
      *decrement = *decrement + y[a] * s[a];
    if (msg_g != nullptr) {
      // g_A - H_Ao H_oo^-1 g_o and H_AA - H_Ao H_oo^-1 H_oA, added to the
      // parent's sums.
      for (int c = 0; c < U; ++c) {
        double v = G[c];
        for (int a = 0; a < q; ++a)
          v = v - X[a + q * c] * s[a];
        msg_g[c] = msg_g[c] + v;
      }
      for (int c = 0; c < U; ++c) {
        double t[kMaxLevelDims];
        for (int a = 0; a < q; ++a)
          t[a] = X[a + q * c];
        cholesky_solve(q, C, t);
        for (int r = 0; r < U; ++r) {
          double v = H[r + n * c];
          for (int a = 0; a < q; ++a)
            v = v - X[a + q * r] * t[a];
          msg_H[r + U * c] = msg_H[r + U * c] + v;
        }
      }
    }
    return phi;
  }

  // Newton's direction of the branch given its ancestors' (dA, above).
  void sweep_down(int l, int g, const double *dA) const {
    const NestedLevel &V = S_.level[l];
    const int q = V.q, U = V.above;
    const double *C = A_.chol[l] + static_cast<Index>(g) * q * q;
    const double *X = A_.cross[l] + static_cast<Index>(g) * q * U;
    double d[kMaxStacked];
    for (int a = 0; a < U; ++a)
      d[a] = dA[a];
    double *own = d + U;
    for (int a = 0; a < q; ++a) {
      double v = A_.grad[l][static_cast<Index>(g) * q + a];
      for (int c = 0; c < U; ++c)
        v = v - X[a + q * c] * d[c];
      own[a] = v;
    }
    cholesky_solve(q, C, own);
    for (int a = 0; a < q; ++a)
      A_.dir[l][static_cast<Index>(g) * q + a] = own[a];
    if (l < S_.last())
      for (int c = V.first[g]; c < V.first[g + 1]; ++c)
        sweep_down(l + 1, c, d);
  }

  // The bottom cluster's log density at its z and the offsets above, with
  // its gradient and negative Hessian in the u of every level of its branch
  // (columns J_t = [Z_0 F_0, .., Z_last F_last] of row t).
  double bottom_pass(int j, const double *z, double *G, double *H) const {
    const int L = S_.last() + 1, n = S_.level[S_.last()].above + S_.level[S_.last()].q;
    const NestedLevel &B = S_.level[S_.last()];
    double b[kMaxLevelDims];
    lower_times(B.q, B.F, z, b);
    const double *eta0 = S_.eta[S_.last()];
    double h = 0.0, product = 1.0, ds[kMaxSides];
    for (Index t = S_.row_start[j]; t < S_.row_start[j + 1]; ++t) {
      double J[kMaxStacked];
      for (int l = 0, k = 0; l < L; ++l) {
        const NestedLevel &V = S_.level[l];
        for (int c = 0; c < V.q; ++c, ++k) {
          double v = 0.0;
          for (int a = c; a < V.q; ++a)
            v = v + V.column(S_.N, t, a) * V.F[packed_at(V.q, a, c)];
          J[k] = v;
        }
      }
      double eta = eta0[t];
      for (int a = 0; a < B.q; ++a)
        eta = eta + B.column(S_.N, t, a) * b[a];
      const double mu = Family::kUsesMean ? std::exp(eta) : 0.0;
      const Term tm = family_term<true>(S_.bottom.family, t, eta, mu, ds);
      h = h + tm.d;
      if constexpr (deferred_log<Family>) {
        product = product * tm.g;
        if (product > kFlushAbove) {
          h = h - std::log(product);
          product = 1.0;
        }
      }
      for (int c = 0; c < n; ++c) {
        G[c] = G[c] + tm.r * J[c];
        for (int a = c; a < n; ++a)
          H[a + n * c] = H[a + n * c] + tm.w * (J[a] * J[c]);
      }
    }
    if constexpr (deferred_log<Family>)
      h = h - std::log(product);
    for (int c = 0; c < n; ++c)
      for (int a = c + 1; a < n; ++a)
        H[c + n * a] = H[a + n * c];
    return h;
  }

  // m, C = -H_oo^-1 H_oA and S, S S^T = H_oo^-1, into the level's anchor.
  void write_anchor(int l, int g) const {
    const NestedLevel &V = S_.level[l];
    const int q = V.q, U = V.above;
    const Index K = static_cast<Index>(V.K), gx = static_cast<Index>(g);
    const double *C = A_.chol[l] + gx * q * q;
    const double *X = A_.cross[l] + gx * q * U;
    int col = 0;
    for (int a = 0; a < q; ++a, ++col)
      V.anchor[gx + K * col] = A_.base[l][gx * q + a];
    for (int c = 0; c < U; ++c) {
      double t[kMaxLevelDims];
      for (int a = 0; a < q; ++a)
        t[a] = X[a + q * c];
      cholesky_solve(q, C, t);
      for (int a = 0; a < q; ++a)
        V.anchor[gx + K * (col + a)] = -t[a];
      col = col + q;
    }
    double inv[kMaxLevelDims * kMaxLevelDims];
    for (int c = 0; c < q; ++c) {
      double *e = inv + q * c;
      for (int a = 0; a < q; ++a)
        e[a] = a == c ? 1.0 : 0.0;
      cholesky_solve(q, C, e);
    }
    if (!dense_cholesky(q, inv))
      for (int c = 0; c < q; ++c)
        for (int a = 0; a < q; ++a)
          inv[a + q * c] = a == c ? 1.0 : 0.0;
    for (int c = 0; c < q; ++c)
      for (int a = c; a < q; ++a)
        V.anchor[gx + K * (col + packed_at(q, a, c))] = inv[a + q * c];
  }

  const NestedShared<Family, Effects> &S_;
  JointArrays A_;
};

} // namespace agq
} // namespace velmoran

#endif
