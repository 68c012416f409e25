// Adaptive Gauss-Hermite integration of the clusters: walks the clusters
// (on the worker pool where the work pays for it), runs the cluster step of
// agq/cluster.h on each and delivers every output the caller asked for.
// Every cluster writes its own slots; the totals are taken on the calling
// thread by cluster_total(), the exact sums rounded once, so results are
// bit-identical at any thread count and equal to the totals formed from the
// per-cluster outputs in any split and any order.
#ifndef VELMORAN_ADAPTIVE_H
#define VELMORAN_ADAPTIVE_H

#include "agq/cluster.h"
#include "exact_sum.h"
#include "frame.h"
#include "parallel.h"

#include <new>

namespace velmoran {
namespace agq {

// The total of K per-cluster values: their exact sum rounded once to the
// nearest double (exact_sum.h), the same bits for any order of the clusters
// and any split of them into threads, shards or processes.
inline double cluster_total(const double *values, Index K) {
  return exact_sum(values, static_cast<std::size_t>(K));
}

// The info pair: the Newton steps and the clusters whose
// search was capped or fell back.
inline void write_info(double *info, Index K, const int *steps, const char *troubled) {
  if (info == nullptr)
    return;
  double total = 0.0, capped = 0.0;
  for (Index i = 0; i < K; ++i) {
    total = total + static_cast<double>(steps[i]);
    capped = capped + (troubled[i] ? 1.0 : 0.0);
  }
  info[0] = total;
  info[1] = capped;
}

// The requested totals of K clusters (or top-level groups) from their
// per-cluster log-likelihoods and score columns (K x npar), and the info
// pair: the Newton steps and the clusters whose search was capped or fell
// back.  Out has loglik, grad and info pointers, each null when not asked.
template <class Out>
void write_totals(const Out &out, const double *loglik, const double *score, Index K, Index npar,
                  const int *steps, const char *troubled) {
  if (out.loglik != nullptr)
    out.loglik[0] = cluster_total(loglik, K);
  if (out.grad != nullptr)
    for (Index j = 0; j < npar; ++j)
      out.grad[j] = cluster_total(score + K * j, K);
  write_info(out.info, K, steps, troubled);
}

// The exact sums of the log-likelihood and the score columns, one set per
// worker: each worker adds the clusters it takes, and the sets are merged
// once the walk is done.  The sums are exact, so the totals are the bits of
// the sums in cluster order (write_totals) at any split of the clusters,
// while the summation runs on every thread instead of after the walk on
// the calling one.  A spare sum between two workers' sets keeps them off
// each other's cache lines.
class WorkerTotals {
public:
  WorkerTotals(const Outputs &out, Index npar, unsigned workers)
      : loglik_(out.loglik != nullptr), grad_(out.grad != nullptr), npar_(npar), stride_(npar + 2) {
    const Index count = stride_ * static_cast<Index>(workers > 0 ? workers : 1);
    sums_ = reinterpret_cast<ExactSum *>(R_alloc(count, sizeof(ExactSum)));
    for (Index k = 0; k < count; ++k)
      new (&sums_[k]) ExactSum();
    workers_ = workers > 0 ? workers : 1;
  }

  void add(unsigned w, double loglik, const double *row) {
    ExactSum *s = sums_ + stride_ * static_cast<Index>(w);
    if (loglik_)
      s[0].add(loglik);
    if (grad_)
      for (Index j = 0; j < npar_; ++j)
        s[1 + j].add(row[j]);
  }

  void write(const Outputs &out) const {
    for (Index k = 0; k <= npar_; ++k)
      for (unsigned w = 1; w < workers_; ++w)
        sums_[k].merge(sums_[stride_ * static_cast<Index>(w) + k]);
    if (loglik_)
      out.loglik[0] = sums_[0].round();
    if (grad_)
      for (Index j = 0; j < npar_; ++j)
        out.grad[j] = sums_[1 + j].round();
  }

private:
  bool loglik_, grad_;
  Index npar_, stride_;
  unsigned workers_;
  ExactSum *sums_;
};

// Consecutive runs of clusters of about equal work, the unit the workers
// take: cluster i costs about csize_i (M + 6) observation-point pairs (M
// points and the mode search, the one-node passes of the gradient), so a
// run closes once it holds N / (32 workers) observations, and a cluster
// larger than that is a run of its own.  Thirty-two runs per worker let
// run_clusters end on runs of a thirty-second of a worker's share, so the
// workers finish together.  Every cluster still writes only its own slots,
// so the runs change no bits.
struct Runs {
  const int *first; // clusters first[r] .. first[r + 1] - 1 form run r
  int count;
};

// A run also stays within one interrupt poll's work (kPairsPerPoll pairs at
// `pairs_per_row`, the rule's points and the mode search per observation):
// polls fall between runs, and a run of a second's work would hold an
// interrupt back for that long.
inline Runs cluster_runs(const Index *starts, int K, unsigned workers, double pairs_per_row) {
  int *first = reinterpret_cast<int *>(R_alloc(static_cast<Index>(K) + 1, sizeof(int)));
  const Index N = starts[K];
  Index per_run = N / (32 * static_cast<Index>(workers > 0 ? workers : 1)) + 1;
  const double poll_rows = kPairsPerPoll / (pairs_per_row > 1.0 ? pairs_per_row : 1.0);
  if (poll_rows < static_cast<double>(per_run))
    per_run = static_cast<Index>(poll_rows) + 1;
  int count = 0;
  first[0] = 0;
  for (int i = 0; i < K;) {
    const Index from = starts[i];
    int j = i + 1;
    while (j < K && starts[j + 1] - from <= per_run)
      ++j;
    first[++count] = j;
    i = j;
  }
  return {first, count};
}

template <class Prior, int Q> constexpr int re_columns() {
  if constexpr (Prior::kReColumns > 0)
    return Prior::kReColumns;
  else
    return Q + packed<Q>;
}

template <class Family, class Effects, class Prior>
void integrate(const Problem<Family, Effects, Prior> &P, const int *csize, int K,
               const Outputs &out) {
  constexpr int Q = Effects::kDims;
  const Index Kx = static_cast<Index>(K), npar = P.npar;
  const bool scores = out.grad != nullptr || out.cluster_score != nullptr;
  const Layout layout{P.linear_params(), npar, P.effect_at, P.extra_at, Family::kExtraScores > 0};
  // Everything the workers touch is allocated here, on the calling thread.
  const Index *starts = cluster_starts(csize, K);
  Index largest = 0;
  for (int i = 0; i < K; ++i)
    largest = starts[i + 1] - starts[i] > largest ? starts[i + 1] - starts[i] : largest;
  double *cl = out.cluster_loglik != nullptr ? out.cluster_loglik : scratch(Kx);
  double *cs = out.cluster_score;
  int *steps = reinterpret_cast<int *>(R_alloc(Kx, sizeof(int)));
  char *troubled = R_alloc(Kx, 1);
  const double pairs = static_cast<double>(P.design.N) * (static_cast<double>(P.rule.M) + 6.0);
  const unsigned workers = threads_for(pairs, K, kPooledPairsPerThread);
  const Index slope_len =
      (static_cast<Index>(P.linear_params()) + npar) * static_cast<Index>(Q + Q * Q) + 2 * npar;
  // Per observation: r_t and each side's score, at a point and summed.
  const Index per_obs = static_cast<Index>(1 + side_count<Family>) * largest;
  const Index stride = worker_stride(2 * per_obs + npar + slope_len);
  double *work = scratch(stride * (workers > 0 ? workers : 1));
  constexpr int ncols = re_columns<Prior, Q>();
  const Runs runs = cluster_runs(starts, K, workers, static_cast<double>(P.rule.M) + 6.0);
  WorkerTotals totals(out, npar, workers);
  const auto visit = [&](unsigned w, int i) {
    double *base = work + stride * w;
    double *row = base + 2 * per_obs;
    const Scratch scratch_i{base, base + per_obs, row + npar};
    const Index row_i = static_cast<Index>(i);
    P.fixed.template form<has_lanes<Family, Effects>>(P.design, starts[i],
                                                      starts[i + 1] - starts[i]);
    const ClusterStep<Family, Effects, Prior> cluster(P, layout, i, starts[i],
                                                      starts[i + 1] - starts[i], scratch_i);
    double z0[Q];
    for (int a = 0; a < Q; ++a) {
      const double m = out.modes != nullptr ? out.modes[row_i + Kx * static_cast<Index>(a)] : 0.0;
      z0[a] = std::isfinite(m) ? m : 0.0;
    }
    bool trouble = false, rule_trouble = false;
    int iterations = 0;
    const State<Q> at = cluster.mode(z0, &iterations, &trouble);
    double re[ncols];
    cluster.integrate(at, scores, &rule_trouble, &cl[row_i], row,
                      out.cluster_re != nullptr ? re : nullptr);
    totals.add(w, cl[row_i], row);
    if (cs != nullptr)
      for (Index j = 0; j < npar; ++j)
        cs[row_i + Kx * j] = row[j];
    if (out.cluster_re != nullptr)
      for (int c = 0; c < ncols; ++c)
        out.cluster_re[row_i + Kx * static_cast<Index>(c)] = re[c];
    if (out.modes != nullptr)
      for (int a = 0; a < Q; ++a)
        out.modes[row_i + Kx * static_cast<Index>(a)] = cluster.mode_z(at, a);
    steps[i] = iterations;
    troubled[i] = static_cast<char>(trouble || rule_trouble);
  };
  // Interrupted (see run_clusters): the outputs stay as they were.
  const auto run = [&](unsigned w, int r) {
    for (int i = runs.first[r]; i < runs.first[r + 1]; ++i)
      visit(w, i);
  };
  if (!run_clusters(runs.count, workers, run, pairs))
    return;
  totals.write(out);
  write_info(out.info, Kx, steps, troubled);
}

} // namespace agq
} // namespace velmoran

#endif
