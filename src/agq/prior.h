// The per-cluster log density of the effects beyond the standard normal
// -|z|^2 / 2, as a policy of the cluster step.  A prior maker has
//   static constexpr int kReColumns;  // 0: the core writes b and its
//                                     // conditional covariance itself
//   Cluster cluster(int i, Index start, Index size) const;
// and its Cluster
//   double constant() const;          // added once to the cluster's value
//   template <int Q> double value(const double *z) const;
//   template <int Q> void add(const double *z, double *g, double *H) const;
//       // its gradient to g and its negative Hessian to H (packed; H may be null)
//   template <int Q> void scores(const double *Ez, const double *Ezz, double *row) const;
//       // the scores of the parameters only it holds, from the posterior
//       // moments E z and E z z^T (packed) under the adapted weights
//   template <int Q> void motion(const double *zhat, Index npar, double *scratch,
//                                double *DG, double *DH) const;
//       // its direct derivatives of g (npar x Q) and H (npar x Q x Q) at the
//       // mode in every parameter, for the exact gradient; scratch: 2 npar
//   template <int Q> void effects(const double *zhat, const double *L, double *re) const;
//       // kReColumns > 0 only
// The standard normal itself adds nothing.
#ifndef VELMORAN_AGQ_PRIOR_H
#define VELMORAN_AGQ_PRIOR_H

#include "../frame.h"

namespace velmoran {
namespace agq {

struct StandardNormal {
  static constexpr int kReColumns = 0;
  struct Cluster {
    double constant() const { return 0.0; }
    template <int Q> double value(const double *) const { return 0.0; }
    template <int Q> void add(const double *, double *, double *) const {}
    template <int Q> void scores(const double *, const double *, double *) const {}
    template <int Q> void motion(const double *, Index, double *, double *, double *) const {}
    template <int Q> void effects(const double *, const double *, double *) const {}
  };
  Cluster cluster(int, Index, Index) const { return {}; }
};

} // namespace agq
} // namespace velmoran

#endif
