// Per-cluster node counts: each cluster climbs a ladder of rules of rising
// order until the last three rungs agree to within the cluster's share of
// the tolerance.
//
// With geometric convergence in the order the error of rung r - 1 is about
// d_r = |l_r - l_(r-1)| and that of rung r a fraction of it, so d_r bounds
// the error of rung r.  The Gauss-Hermite errors alternate in sign with
// the order, though, and two neighbouring rungs can agree by accident (on
// a near-separated binary cluster the 4- and 5-node rules both miss by
// 5e-5 and differ by 4e-6, after d = 1.5e-3 a rung before).  A cluster
// therefore stops at rung r only when d_r is within its share and d_(r-1)
// within kSettled shares, the difference a convergence ratio of 1/16 per
// rung or better would leave; max(d_r, d_(r-1) / kSettled) is the error
// estimate of rung r.  A cluster given a rung to climb through (the rung it
// holds) climbs from two rungs below it and on to it at least, so that the
// error of every rung it may keep is known.  Every value climbed is kept: the allocation of the
// tolerance over the clusters (allocate.h) bounds the error of a lower rung by its distance from
// the top one.  The mode search starts from 0, not from a kept mode, and the rules are the same for
// every cluster, so the rungs and values are a function of the cluster's data and the parameter
// alone: the same at any thread count and in any shard.  The modes found are written to
// out.modes where given, so that the evaluations at the chosen rungs that follow at the same
// parameter start at their mode, from a start that is itself a function of the data and the
// parameter.
#ifndef VELMORAN_AGQ_LEVELS_H
#define VELMORAN_AGQ_LEVELS_H

#include "../adaptive.h"

#include <limits>

namespace velmoran {
namespace agq {

constexpr double kSettled = 16.0;

template <class Family, class Effects, class Prior>
void choose_levels(const Problem<Family, Effects, Prior> &P, const int *csize, int K,
                   const Rule *rules, int count, const double *share, const int *through,
                   int *chosen, double *error, double *values, const Outputs &out) {
  constexpr int Q = Effects::kDims;
  const Index Kx = static_cast<Index>(K);
  const Layout layout{P.linear_params(), P.npar, P.effect_at, P.extra_at, Family::kExtraScores > 0};
  const Index *starts = cluster_starts(csize, K);
  Index largest = 0;
  for (int i = 0; i < K; ++i)
    largest = starts[i + 1] - starts[i] > largest ? starts[i + 1] - starts[i] : largest;
  double points = 0.0;
  for (int r = 0; r < count; ++r)
    points = points + static_cast<double>(rules[r].M);
  const unsigned workers =
      threads_for(static_cast<double>(P.design.N) * (points + 6.0), K, kPooledPairsPerThread);
  const Index per_obs = static_cast<Index>(1 + side_count<Family>) * largest;
  const Index stride = worker_stride(per_obs > 0 ? per_obs : 1);
  double *work = scratch(stride * (workers > 0 ? workers : 1));
  const double pairs = static_cast<double>(P.design.N) * (points + 6.0);
  const bool done = run_clusters(
      K, workers,
      [&](unsigned w, int i) {
        const Scratch scratch_i{work + stride * w, nullptr, nullptr};
        P.fixed.template form<has_lanes<Family, Effects>>(P.design, starts[i],
                                                          starts[i + 1] - starts[i]);
        ClusterStep<Family, Effects, Prior> cluster(P, layout, i, starts[i],
                                                    starts[i + 1] - starts[i], scratch_i);
        const double z0[Q] = {};
        bool trouble = false;
        int iterations = 0;
        const State<Q> at = cluster.mode(z0, &iterations, &trouble);
        if (out.modes != nullptr)
          for (int a = 0; a < Q; ++a)
            out.modes[static_cast<Index>(i) + Kx * static_cast<Index>(a)] = cluster.mode_z(at, a);
        const double inf = std::numeric_limits<double>::infinity();
        double previous = 0.0, value = 0.0, diff = inf, before = inf, estimate = inf;
        // A cluster holding a rung is only checked from there up: its climb
        // starts two rungs below, where the first stop it may make needs it.
        const int least = through != nullptr ? through[i] : 0;
        const int first = least > 2 ? least - 2 : 0;
        if (values != nullptr)
          for (int below = 0; below < first; ++below)
            values[static_cast<Index>(i) + Kx * static_cast<Index>(below)] =
                std::numeric_limits<double>::quiet_NaN();
        int r = first;
        for (; r < count; ++r) {
          cluster.use_rule(rules[r]);
          bool rule_trouble = false;
          cluster.integrate(at, false, &rule_trouble, &value, nullptr, nullptr);
          if (values != nullptr)
            values[static_cast<Index>(i) + Kx * static_cast<Index>(r)] = value;
          if (r > first) {
            before = diff;
            diff = std::fabs(value - previous);
            // NaN (both rungs -Inf) counts as no agreement.
            if (!(diff <= inf))
              diff = inf;
            estimate = diff > before / kSettled ? diff : before / kSettled;
            if ((r > 1 || count == 2) && r >= least && diff <= share[i] &&
                before <= kSettled * share[i])
              break;
          }
          previous = value;
        }
        if (values != nullptr)
          for (int rest = r + 1; rest < count; ++rest)
            values[static_cast<Index>(i) + Kx * static_cast<Index>(rest)] =
                std::numeric_limits<double>::quiet_NaN();
        if (r == count)
          r = count - 1;
        chosen[i] = r;
        error[i] = estimate;
        if (out.cluster_loglik != nullptr)
          out.cluster_loglik[static_cast<Index>(i)] = value;
      },
      pairs);
  // Interrupted (see run_clusters): the outputs stay as they were.
  if (!done)
    return;
  if (out.loglik != nullptr && out.cluster_loglik != nullptr)
    out.loglik[0] = cluster_total(out.cluster_loglik, Kx);
}

} // namespace agq
} // namespace velmoran

#endif
