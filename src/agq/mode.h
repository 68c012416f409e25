// The mode of a cluster's log density h(z) in z, by safeguarded Newton.
//
// From the caller's start (the warm-start mode, 0 where none): steps halved
// while h decreases beyond its rounding, an iteration cap, and the prior
// curvature I as fallback where the Hessian is not negative definite or not
// finite.  A start where h overflows is left by doubling steps, slow linear
// progress far from the mode by longer steps, and a warm start that still
// fails is replaced by 0.  The step is measured in posterior standard
// deviations (the Newton decrement sqrt(g^T H^-1 g)): the search is done
// below the tolerance, and a full step below sqrt(tolerance) is the last,
// since the next would be below the tolerance by quadratic convergence.
//
// The evaluator gives State<Q> evaluate(const double *z): h, its gradient g
// and the negative Hessian H (packed) at z.
#ifndef VELMORAN_AGQ_MODE_H
#define VELMORAN_AGQ_MODE_H

#include "linalg.h"
#include "problem.h"

#include <cfloat>

namespace velmoran {
namespace agq {

// A step halved this often (to 1e-9 of its length) has no ascent left.
constexpr int kMaxHalvings = 30;

template <int Q> struct State {
  double z[Q];
  double h;
  double g[Q];
  double H[packed<Q>];
};

// The Newton step H^-1 g and the decrement sqrt(g^T H^-1 g); false (step
// and decrement untouched) where H is not positive definite.
template <int Q> inline bool newton_step(const State<Q> &st, double *step, double *decrement) {
  double C[packed<Q>];
  if (!cholesky<Q>(st.H, C))
    return false;
  cholesky_solve<Q>(C, st.g, step);
  double gs = 0.0;
  for (int a = 0; a < Q; ++a)
    gs = gs + st.g[a] * step[a];
  *decrement = std::sqrt(gs > 0.0 ? gs : 0.0);
  return true;
}

template <int Q> inline double newton_decrement(const State<Q> &st) {
  double step[Q], decrement = 0.0;
  return newton_step<Q>(st, step, &decrement) ? decrement : 0.0;
}

// Where some exp(eta) overflows, h is -Inf but the sign of its gradient
// still points away from the overflow: steps of doubling length that way
// (up to 2^kMaxHalvings) find a finite start for Newton.
template <int Q, class Eval> State<Q> leave_overflow(const Eval &eval, const State<Q> &st) {
  double dir[Q];
  bool any = false;
  for (int a = 0; a < Q; ++a) {
    dir[a] = st.g[a] > 0.0 ? 1.0 : st.g[a] < 0.0 ? -1.0 : 0.0;
    any = any || dir[a] != 0.0;
  }
  if (!any)
    return st;
  double length = 1.0;
  for (int k = 0; k <= kMaxHalvings; ++k, length = length * 2.0) {
    double z[Q];
    for (int a = 0; a < Q; ++a)
      z[a] = st.z[a] + length * dir[a];
    const State<Q> next = eval.evaluate(z);
    if (std::isfinite(next.h))
      return next;
  }
  return st;
}

// Safeguarded Newton from start; `size` (the cluster's observations) sets
// the rounding slack of h.
template <int Q, class Eval>
State<Q> newton(const Eval &eval, const double *start, const Control &control, Index size,
                int *iterations, bool *trouble) {
  State<Q> st = eval.evaluate(start);
  *iterations = 0;
  *trouble = false;
  if (!std::isfinite(st.h))
    st = leave_overflow<Q>(eval, st);
  if (!std::isfinite(st.h))
    return st;
  const double tol = control.tolerance, last_below = std::sqrt(tol);
  for (;;) {
    double step[Q], decrement = 0.0;
    if (!newton_step<Q>(st, step, &decrement)) {
      // Not concave here: a gradient step under the prior's curvature.
      *trouble = true;
      double gg = 0.0;
      for (int a = 0; a < Q; ++a) {
        step[a] = st.g[a];
        gg = gg + st.g[a] * st.g[a];
      }
      decrement = std::sqrt(gg);
    }
    if (!(decrement >= tol))
      return st; // converged (or a NaN gradient: nothing to gain)
    if (*iterations >= control.iterations) {
      *trouble = true;
      return st;
    }
    ++*iterations;
    // Halve while h decreases beyond its rounding (a few ulp per term).
    const double slack = 64.0 * DBL_EPSILON * (std::fabs(st.h) + static_cast<double>(size));
    double factor = 1.0;
    bool accepted = false;
    State<Q> next;
    for (int k = 0; k <= kMaxHalvings; ++k, factor = factor * 0.5) {
      double z[Q];
      for (int a = 0; a < Q; ++a)
        z[a] = st.z[a] + factor * step[a];
      next = eval.evaluate(z);
      if (next.h >= st.h - slack) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      // No ascent left at working precision.  Near the mode that is the end
      // of the search; more than a posterior sd away it means a start where
      // the curvature has vanished (every mean saturated by a stale warm
      // start at a much larger factor), which the restart from 0 leaves.
      if (decrement > 1.0)
        *trouble = true;
      return st;
    }
    const bool last = factor == 1.0 && decrement < last_below;
    if (factor == 1.0 && decrement > 1.0 && newton_decrement<Q>(next) > 0.5 * decrement) {
      // Far from the mode and converging only linearly: on the wall of an
      // exponential (counts far below exp(eta)) each full step gains about
      // one unit of eta.  Longer steps along the same direction while h
      // still rises make that progress geometric.
      double length = 2.0;
      for (int k = 0; k < kMaxHalvings; ++k, length = length * 2.0) {
        double z[Q];
        for (int a = 0; a < Q; ++a)
          z[a] = st.z[a] + length * step[a];
        const State<Q> longer = eval.evaluate(z);
        if (!(longer.h > next.h))
          break;
        next = longer;
      }
    }
    st = next;
    if (last)
      return st;
  }
}

// h is concave in z for every family, so Newton from any start reaches the
// one mode, but a stale start (the previous call's mode after a large change
// of the factor) can sit where exp(eta) overflows, or so far up the
// exponential wall that each step gains one unit of eta and the cap is hit.
// Such a run starts again from 0, so that the result never depends on the
// start beyond the tolerance; a start that works costs nothing extra.
template <int Q, class Eval>
State<Q> find_mode(const Eval &eval, const double *start, const Control &control, Index size,
                   int *iterations, bool *trouble) {
  bool at_zero = true;
  for (int a = 0; a < Q; ++a)
    at_zero = at_zero && start[a] == 0.0;
  State<Q> st = newton<Q>(eval, start, control, size, iterations, trouble);
  if (at_zero || (std::isfinite(st.h) && !*trouble))
    return st;
  const double zero[Q] = {};
  int more = 0;
  st = newton<Q>(eval, zero, control, size, &more, trouble);
  *iterations = *iterations + more;
  return st;
}

} // namespace agq
} // namespace velmoran

#endif
