// The cluster skeleton shared by every model with a normal random effect.
//
// For cluster i with observations t and integration points k:
//   l_ik = sum_t d(y_t | eta_t + shift_k(t))           node log-likelihood
//   L_i  = sum_k w_k exp(l_ik)                         cluster integral
//   G_ij = sum_k w_k exp(l_ik) S_ikj,  S_ikj = sum_t X[t, j] r_tk
// where a family supplies the log-density term d and the score factor r, and
// the rule supplies the points and the weight factors w_k.  Three output
// forms: the log-likelihood (sum of log L_i), the per-cluster matrix
// (G_i0 .. G_i,p-1, L_i) and the total score (G_ij / L_i and the sigma score
// T_i / L_i, added to the caller's vector).
//
// Sound results.  Every cluster is first evaluated directly, with exactly the
// operations of the formulas: exp(l_ik) unshifted, each weight applied to its
// term.  That result stands whenever it is usable.  It is not when an output
// is NaN or infinite or L_i is not a positive normal double although all the
// cluster's inputs are finite and there is at least one point: then the
// arithmetic, not the model, has failed (0 * log 0 at a probability that
// rounds to 1, exp overflowing, an integral below the double range, the sigma
// sum (r * 0) / 0 at sigma = 0).  Such a cluster is evaluated once more on the
// log scale: stable log-density terms from the family, the sigma sum from the
// normal score z_k when sigma = 0, and the integral as a log-sum-exp shifted
// by the largest node log-likelihood, with the derivatives from the same
// shifted weights; points whose l_ik is -Inf contribute exactly 0.  NaN or
// infinite inputs and M = 0 keep their direct result, so genuine trouble stays
// visible.
#ifndef VELMORAN_SKELETON_H
#define VELMORAN_SKELETON_H

#include "frame.h"
#include "parallel.h"

#include <limits>
#include <new>

namespace velmoran {

enum class Form { LogLik, ClusterGradient, TotalScore };

template <Form form> constexpr bool has_score = form != Form::LogLik;
template <Form form> constexpr bool has_sigma = form == Form::TotalScore;

// Length of a cluster's result: log L_i; or G_i0 .. G_i,p-1 and L_i; or the
// p + 1 ratios of the total score.
template <Form form> constexpr Index result_length(int p) {
  return form == Form::LogLik ? 1 : static_cast<Index>(p) + 1;
}

// What every cluster of one call shares.
template <class Family, class Rule> struct Problem {
  const Family &family;
  Rule &rule;
  Design design;
  const double *eta; // fixed linear predictor, N values
  double sigma;      // divisor of the sigma sum (total score only)
  const double *par; // every parameter read by the call ...
  Index npar;        // ... and their number, for the finiteness test
};

// Node log-likelihood of one point and, with a score, its point sums s[0 .. p-1]
// and (total score) the sigma sum s[p].  Stable selects the family's log-scale
// terms.
template <bool Stable, Form form, class Family, class Rule, class Point>
inline double node_loglik(const Problem<Family, Rule> &P, Index start, Index size, const Point &pt,
                          double *s) {
  const int p = P.design.p;
  if constexpr (has_score<form>) {
    for (int j = 0; j < p; ++j)
      s[j] = 0.0;
    if constexpr (has_sigma<form>)
      s[p] = 0.0;
  }
  double l = 0.0;
  for (Index t = start; t < start + size; ++t) {
    const double eta_tk = P.eta[t] + pt.shift(t);
    const auto ev = [&] {
      if constexpr (Stable)
        return P.family.stable(t, eta_tk);
      else
        return P.family.template direct<has_score<form>>(t, eta_tk);
    }();
    l = l + ev.d;
    if constexpr (has_score<form>) {
      for (int j = 0; j < p; ++j)
        s[j] = P.family.x_term(ev, P.design.at(t, j)) + s[j];
      if constexpr (has_sigma<form>) {
        // b_k / sigma is z_k; at sigma = 0 only the log-scale pass can use it.
        const double term = (Stable && P.sigma == 0.0) ? P.family.x_term(ev, pt.z)
                                                       : P.family.sigma_term(ev, pt.b, P.sigma);
        s[p] = term + s[p];
      }
    }
  }
  return l;
}

// The direct result stands when the integral is a positive normal double and
// every output is finite.
inline bool usable(double L, const double *res, Index n) {
  if (!(L > 0.0) || !std::isnormal(L))
    return false;
  return all_finite(res, n);
}

template <class Family, class Rule>
inline bool inputs_finite(const Problem<Family, Rule> &P, int i, Index start, Index size) {
  return all_finite(P.par, P.npar) && P.design.rows_finite(start, size) &&
         P.family.finite(start, size) && P.rule.finite(i, start, size);
}

// Weighted sums over the points kept relative to the largest exponent m seen
// so far, rescaled when m grows, so that one pass suffices.
//
// A NaN exponent never becomes m; its factor exp(NaN - m) is NaN, which
// makes L (and the scores) NaN.  A NaN sum stays NaN through every later
// rescaling, so that a point whose exponent is NaN marks the cluster's
// result wherever it comes in the order of the points.
struct ShiftedSums {
  double m = -std::numeric_limits<double>::infinity();
  double L = 0.0;
  double *acc;
  Index nacc;

  ShiftedSums(double *accumulators, Index n) : acc(accumulators), nacc(n) {
    for (Index j = 0; j < nacc; ++j)
      acc[j] = 0.0;
  }

  // The factor exp(x - m) of a point with exponent x; false when the point
  // adds exactly 0, so that its scores (which may have overflowed where its
  // weight underflowed) never meet a zero weight as 0 * Inf.  The same holds
  // for sums rescaled by a factor that underflows: they are dropped, unless
  // they are NaN.
  bool enter(double x, double *e) {
    if (x == -std::numeric_limits<double>::infinity())
      return false;
    if (x > m) {
      const double c = std::exp(m - x);
      L = rescaled(L, c);
      for (Index j = 0; j < nacc; ++j)
        acc[j] = rescaled(acc[j], c);
      m = x;
    }
    *e = std::exp(x - m);
    return *e != 0.0;
  }

  static double rescaled(double sum, double c) {
    return c == 0.0 && !std::isnan(sum) ? 0.0 : sum * c;
  }

  double log_total() const { return m + std::log(L); }
  // exp(m) acc[j] on the natural scale; outside the double range it stays 0 or Inf.
  double natural(Index j) const {
    return std::copysign(std::exp(m + std::log(std::fabs(acc[j]))), acc[j]);
  }
};

// Log-scale evaluation of a cluster whose direct result is unusable.
template <Form form, class Family, class Rule>
void cluster_log_scale(const Problem<Family, Rule> &P, Index start, Index size, double *s,
                       double *res) {
  const int p = P.design.p;
  const Index nacc = has_score<form> ? static_cast<Index>(p) + (has_sigma<form> ? 1 : 0) : 0;
  ShiftedSums sums(res, nacc);
  const Index n = P.rule.count();
  for (Index k = 0; k < n; ++k) {
    const auto pt = P.rule.point(k);
    double e;
    if (!sums.enter(node_loglik<true, form>(P, start, size, pt, s), &e))
      continue;
    sums.L = sums.L + P.rule.weigh(e, pt);
    for (Index j = 0; j < nacc; ++j)
      sums.acc[j] = sums.acc[j] + P.rule.weigh_score(e, s[j], pt);
  }
  if constexpr (form == Form::LogLik) {
    res[0] = sums.log_total();
  } else if constexpr (form == Form::ClusterGradient) {
    for (Index j = 0; j < nacc; ++j)
      res[j] = sums.natural(j);
    res[p] = std::exp(sums.log_total());
  } else {
    for (Index j = 0; j < nacc; ++j)
      res[j] = sums.acc[j] / sums.L;
  }
}

// One cluster: the direct evaluation, and the log-scale one if needed.
template <Form form, class Family, class Rule>
void evaluate_cluster(const Problem<Family, Rule> &P, int i, Index start, Index size, double *s,
                      double *res) {
  const int p = P.design.p;
  const Index nacc = has_score<form> ? static_cast<Index>(p) + (has_sigma<form> ? 1 : 0) : 0;
  double *acc = res;
  for (Index j = 0; j < nacc; ++j)
    acc[j] = 0.0;
  double L = 0.0;
  const Index n = P.rule.count();
  for (Index k = 0; k < n; ++k) {
    const auto pt = P.rule.point(k);
    const double e = std::exp(node_loglik<false, form>(P, start, size, pt, s));
    L = L + P.rule.weigh(e, pt);
    for (Index j = 0; j < nacc; ++j)
      acc[j] = acc[j] + P.rule.weigh_score(e, s[j], pt);
  }
  if constexpr (form == Form::LogLik) {
    res[0] = std::log(L);
  } else if constexpr (form == Form::ClusterGradient) {
    res[p] = L;
  } else {
    for (Index j = 0; j < nacc; ++j)
      res[j] = acc[j] / L;
  }
  if (n > 0 && !usable(L, res, result_length<form>(p)) && inputs_finite(P, i, start, size))
    cluster_log_scale<form>(P, start, size, s, res);
}

template <Form form> inline void deliver_row(const double *res, int i, int K, int p, double *out) {
  const Index Kx = static_cast<Index>(K), row = static_cast<Index>(i);
  out[row + Kx * static_cast<Index>(p)] = res[p];
  for (int j = 0; j < p; ++j)
    out[row + Kx * static_cast<Index>(j)] = res[j];
}

// Adds a cluster's result to a log-likelihood or total score output.
template <Form form> inline void deliver_sum(const double *res, int p, double *out) {
  if constexpr (form == Form::LogLik) {
    out[0] = res[0] + out[0];
  } else {
    for (Index j = 0; j <= static_cast<Index>(p); ++j)
      out[j] = res[j] + out[j];
  }
}

// Walks the clusters and delivers each result in its output form: in order on
// the calling thread, or on several threads with the per-cluster results of
// the summed forms kept and added in cluster order afterwards.
template <Form form, class Family, class Rule>
void integrate_clusters(const Problem<Family, Rule> &P, const int *csize, int K, double *out) {
  const int p = P.design.p;
  const Index np1 = static_cast<Index>(p) + 1;
  const unsigned workers =
      threads_for(static_cast<double>(P.design.N) * static_cast<double>(P.rule.count()), K);
  if (workers <= 1) {
    double *s = scratch(np1);
    double *res = scratch(np1);
    Index start = 0;
    for (int i = 0; i < K; ++i) {
      const Index size = static_cast<Index>(csize[i]);
      P.rule.enter(i);
      evaluate_cluster<form>(P, i, start, size, s, res);
      if constexpr (form == Form::ClusterGradient)
        deliver_row<form>(res, i, K, p, out);
      else
        deliver_sum<form>(res, p, out);
      start += size;
    }
    return;
  }
  // Everything the workers touch is allocated here, on the calling thread.
  const Index *starts = cluster_starts(csize, K);
  using Prob = Problem<Family, Rule>;
  Rule *rules = static_cast<Rule *>(static_cast<void *>(R_alloc(workers, sizeof(Rule))));
  Prob *problems = static_cast<Prob *>(static_cast<void *>(R_alloc(workers, sizeof(Prob))));
  for (unsigned w = 0; w < workers; ++w) {
    new (&rules[w]) Rule(P.rule.fork());
    new (&problems[w]) Prob{P.family, rules[w], P.design, P.eta, P.sigma, P.par, P.npar};
  }
  const Index stride = worker_stride(np1);
  double *s = scratch(stride * workers);
  constexpr bool rows = form == Form::ClusterGradient;
  const Index len = result_length<form>(p);
  double *results = scratch(rows ? stride * workers : len * static_cast<Index>(K));
  run_clusters(K, workers, [&](unsigned w, int i) {
    const Prob &Pw = problems[w];
    double *res = rows ? results + stride * w : results + len * static_cast<Index>(i);
    Pw.rule.enter(i);
    evaluate_cluster<form>(Pw, i, starts[i], starts[i + 1] - starts[i], s + stride * w, res);
    if constexpr (rows)
      deliver_row<form>(res, i, K, p, out);
  });
  if constexpr (!rows)
    for (int i = 0; i < K; ++i)
      deliver_sum<form>(results + len * static_cast<Index>(i), p, out);
}

} // namespace velmoran

#endif
