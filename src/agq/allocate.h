// The allocation of a tolerance over the clusters: each cluster keeps the
// rung of the ladder that spends the fewest node evaluations while the sum
// of the clusters' error estimates stays within a target.
//
// A cluster has climbed to its top rung t with error estimate e_t
// (levels.h), and the values l_r of every rung r <= t are known.  The error
// of a lower rung is bounded by the triangle inequality,
// |l_r - l| <= |l_r - l_t| + e_t, a bound that holds whatever the sign
// pattern of the rule's errors, and is far below the climb's own estimate
// (the difference of two neighbouring rungs bounds the lower one's error,
// not the higher one's).  Where most clusters are nearly Gaussian their
// rungs drop well below the even share's, and the tolerance goes where the
// errors are.
//
// The choice is a knapsack in the rungs; the greedy on each cluster's lower
// convex hull of (cost, error) takes the steps of largest error removed per
// node evaluation first, which is optimal at the hull's vertices.  The
// steps are ordered by (gain, cluster, rung), so the allocation depends on
// the clusters' values alone, never on the order in which the clusters or
// the processes that hold them were visited.
#ifndef VELMORAN_AGQ_ALLOCATE_H
#define VELMORAN_AGQ_ALLOCATE_H

#include "radix_order.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmoran {
namespace agq {

// One step of a cluster's hull: from its previous rung to `rung`, removing
// `drop` of estimated error at `gain` per node evaluation.
struct HullStep {
  double gain;
  double drop;
  int cluster;
  int rung;
};

// The clusters' tables: K clusters, `count` rungs; values[i + K r] the value
// of cluster i at rung r (meaningful for r <= top[i]), top_error[i] the
// estimate at the top, rows[i] the cluster's observations and points[r] the
// rung's nodes.  No rung below `floor` is kept.
struct RungTable {
  int K;
  int count;
  const double *values;
  const int *top;
  const double *top_error;
  const double *rows;
  const double *points;
  int floor;
};

// The error bound of cluster i at rung r <= top[i]; infinite where either
// value is not finite.
inline double rung_error(const RungTable &t, int i, int r) {
  const std::size_t K = static_cast<std::size_t>(t.K);
  const int top = t.top[i];
  const double e = t.top_error[i];
  if (r == top)
    return e;
  const double d =
      std::fabs(t.values[static_cast<std::size_t>(i) + K * static_cast<std::size_t>(r)] -
                t.values[static_cast<std::size_t>(i) + K * static_cast<std::size_t>(top)]);
  const double bound = d + e;
  return bound <= HUGE_VAL ? bound : HUGE_VAL;
}

// Writes each cluster's rung (0-based) and its error bound.  Clusters whose
// top estimate is not finite keep their top (no lower rung can be bounded)
// and stay out of the sum: no rung of the others helps them.  Where the
// target cannot be met every cluster ends at its hull's last vertex, the
// least error the table allows.
inline void allocate_levels(const RungTable &t, double target, int *level, double *error) {
  std::vector<HullStep> steps;
  steps.reserve(static_cast<std::size_t>(t.K) * 2);
  // One cluster's bounds, rung by rung: the table is column-major (one
  // column per rung), so the hull's repeated scans over a cluster's rungs
  // would each stride through K values per rung, a cache miss per read.
  std::vector<double> bound(static_cast<std::size_t>(t.count));
  double total = 0.0;
  for (int i = 0; i < t.K; ++i) {
    const int top = t.top[i];
    int at = std::min(t.floor, top);
    if (!(t.top_error[i] < HUGE_VAL))
      at = top;
    for (int r = at; r <= top; ++r)
      bound[static_cast<std::size_t>(r)] = rung_error(t, i, r);
    while (at < top && !(bound[static_cast<std::size_t>(at)] < HUGE_VAL))
      ++at;
    level[i] = at;
    error[i] = bound[static_cast<std::size_t>(at)];
    if (at == top && !(error[i] < HUGE_VAL))
      continue;
    total = total + error[i];
    // Gift wrapping from the kept rung: the next vertex is the rung of the
    // steepest descent in error per node; ties go to the cheaper rung.
    double e_at = error[i];
    while (at < top) {
      double best = 0.0;
      int next = -1;
      for (int r = at + 1; r <= top; ++r) {
        const double cost = t.rows[i] * (t.points[r] - t.points[at]);
        const double slope =
            (e_at - bound[static_cast<std::size_t>(r)]) / (cost > 0.0 ? cost : 1.0);
        if (slope > best) {
          best = slope;
          next = r;
        }
      }
      if (next < 0)
        break;
      const double e_next = bound[static_cast<std::size_t>(next)];
      steps.push_back({best, e_at - e_next, i, next});
      at = next;
      e_at = e_next;
    }
  }
  // The steps by (gain, cluster, rung): they were made cluster by cluster
  // and rung by rung, so ties in the gain keep their order of making.
  // (None is taken where the lowest rungs already meet the target.)
  std::vector<std::size_t> order;
  if (total > target) {
    std::vector<double> gains(steps.size());
    for (std::size_t k = 0; k < steps.size(); ++k)
      gains[k] = steps[k].gain;
    descending_order(gains, order);
  }
  // The running total only decides when to stop; the errors written are
  // each cluster's own bound, and the caller sums them in index order.
  for (const std::size_t k : order) {
    const HullStep &s = steps[k];
    if (total <= target)
      break;
    level[s.cluster] = s.rung;
    error[s.cluster] = error[s.cluster] - s.drop;
    total = total - s.drop;
  }
  for (int i = 0; i < t.K; ++i)
    error[i] = rung_error(t, i, level[i]);
}

} // namespace agq
} // namespace velmoran

#endif
