// Integration rules over the standard normal random effect(s) of a cluster.
//
// Both rules approximate E[f(z)], z standard normal: the QMC rule averages
// over points u in (0, 1) mapped by the normal quantile, the GH rule maps
// nodes x in (-1, 1) through u = (x + 1) / 2 (du = dx / 2, hence the factor
// 0.5 on weights that sum to 2).  A rule hands the skeleton one Point per
// integration point: the random-effect part of the linear predictor of each
// observation (`shift`) and what `weigh`/`weigh_score` need to apply the
// weight factor to a term exactly as the formulas order it.
#ifndef VELMORAN_RULES_H
#define VELMORAN_RULES_H

#include "frame.h"
#include "matrix.h"

namespace velmoran {

// One random intercept: b = z * scale at every observation.
struct Point1 {
  double b; // node value
  double z; // standard normal score
  double w; // GH weight (unused by QMC)
  double shift(Index) const { return b; }
};

// GH nodes shared by every cluster; node values computed once per call.
class GaussRule {
public:
  GaussRule(const double *nodes, const double *weights, int M, double scale)
      : nodes_(nodes), weights_(weights), M_(static_cast<Index>(M)), b_(scratch(M_)),
        z_(scratch(M_)) {
    for (Index k = 0; k < M_; ++k) {
      z_[k] = normal_quantile((nodes_[k] + 1.0) * 0.5);
      b_[k] = z_[k] * scale;
    }
  }

  // Node values are read-only after construction: workers share them.
  GaussRule fork() const { return *this; }
  void enter(int) {}
  Index count() const { return M_; }
  Point1 point(Index k) const { return {b_[k], z_[k], weights_[k]}; }
  static double weigh(double e, const Point1 &pt) { return (e * pt.w) * 0.5; }
  static double weigh_score(double e, double s, const Point1 &pt) { return ((e * s) * pt.w) * 0.5; }
  bool finite(int, Index, Index) const {
    return all_finite(nodes_, M_) && all_finite(weights_, M_);
  }

private:
  const double *nodes_, *weights_;
  Index M_;
  double *b_, *z_;
};

// QMC points of cluster i in row i of the K x M matrix U; node values are
// mapped afresh for each cluster.
class QmcRule {
public:
  QmcRule(const double *U, int K, int M, double scale)
      : U_(U), K_(static_cast<Index>(K)), M_(static_cast<Index>(M)), Md_(static_cast<double>(M)),
        scale_(scale), b_(scratch(M_)), z_(scratch(M_)) {}

  // A copy with its own node values, for one worker thread.
  QmcRule fork() const {
    QmcRule copy = *this;
    copy.b_ = scratch(M_);
    copy.z_ = scratch(M_);
    return copy;
  }
  void enter(int i) {
    for (Index k = 0; k < M_; ++k) {
      z_[k] = normal_quantile(U_[static_cast<Index>(i) + K_ * k]);
      b_[k] = z_[k] * scale_;
    }
  }
  Index count() const { return M_; }
  Point1 point(Index k) const { return {b_[k], z_[k], 0.0}; }
  double weigh(double e, const Point1 &) const { return e / Md_; }
  double weigh_score(double e, double s, const Point1 &) const { return (e * s) / Md_; }
  bool finite(int i, Index, Index) const {
    for (Index k = 0; k < M_; ++k)
      if (!std::isfinite(U_[static_cast<Index>(i) + K_ * k]))
        return false;
    return true;
  }

private:
  const double *U_;
  Index K_, M_;
  double Md_, scale_;
  double *b_, *z_;
};

// Two correlated effects b = R z acting on the two columns of Z.
struct Point2 {
  double b1, b2;
  double w; // GH weight factor of the node pair
  const double *Z;
  Index N;
  double shift(Index t) const { return Z[t] * b1 + Z[t + N] * b2; }
};

inline void packed_factor(const double *packed, double *R) {
  R[0] = R[1] = R[2] = R[3] = 0.0;
  getRt(packed, 3, R);
}

// Two-dimensional QMC: point k of cluster i has coordinates U[k + M i] and
// U[k + M (K + i)] of the M x 2K matrix U.
class QmcRule2 {
public:
  QmcRule2(const double *U, int K, int M, const double *R, const double *Z, Index N)
      : U_(U), K_(static_cast<Index>(K)), M_(static_cast<Index>(M)), Md_(static_cast<double>(M)),
        Z_(Z), N_(N), b1_(scratch(M_)), b2_(scratch(M_)) {
    for (int j = 0; j < 4; ++j)
      R_[j] = R[j];
  }

  QmcRule2 fork() const {
    QmcRule2 copy = *this;
    copy.b1_ = scratch(M_);
    copy.b2_ = scratch(M_);
    return copy;
  }
  void enter(int i) {
    const Index first = M_ * static_cast<Index>(i), second = M_ * (K_ + static_cast<Index>(i));
    for (Index k = 0; k < M_; ++k) {
      const double z[2] = {normal_quantile(U_[k + first]), normal_quantile(U_[k + second])};
      double b[2];
      factor_times(R_, z, b);
      b1_[k] = b[0];
      b2_[k] = b[1];
    }
  }
  Index count() const { return M_; }
  Point2 point(Index k) const { return {b1_[k], b2_[k], 0.0, Z_, N_}; }
  double weigh(double e, const Point2 &) const { return e / Md_; }
  double weigh_score(double e, double s, const Point2 &) const { return (e * s) / Md_; }
  bool finite(int i, Index start, Index size) const {
    const Index first = M_ * static_cast<Index>(i), second = M_ * (K_ + static_cast<Index>(i));
    for (Index k = 0; k < M_; ++k)
      if (!std::isfinite(U_[k + first]) || !std::isfinite(U_[k + second]))
        return false;
    return all_finite(R_, 4) && all_finite(Z_ + start, size) && all_finite(Z_ + N_ + start, size);
  }

private:
  const double *U_;
  Index K_, M_;
  double Md_;
  const double *Z_;
  Index N_;
  double R_[4];
  double *b1_, *b2_;
};

// Product GH rule over the M^2 node pairs, the first coordinate outermost.
class GaussRule2 {
public:
  GaussRule2(const double *nodes, const double *weights, int M, const double *R, const double *Z,
             Index N)
      : nodes_(nodes), weights_(weights), M_(static_cast<Index>(M)), Z_(Z), N_(N), z_(scratch(M_)) {
    for (int j = 0; j < 4; ++j)
      R_[j] = R[j];
    for (Index k = 0; k < M_; ++k)
      z_[k] = normal_quantile((nodes_[k] + 1.0) * 0.5);
  }

  GaussRule2 fork() const { return *this; }
  void enter(int) {}
  Index count() const { return M_ * M_; }
  Point2 point(Index pair) const {
    const Index k1 = pair / M_, k2 = pair % M_;
    const double z[2] = {z_[k1], z_[k2]};
    double b[2];
    factor_times(R_, z, b);
    return {b[0], b[1], (weights_[k1] * weights_[k2]) * 0.25, Z_, N_};
  }
  static double weigh(double e, const Point2 &pt) { return e * pt.w; }
  static double weigh_score(double e, double s, const Point2 &pt) { return (e * pt.w) * s; }
  bool finite(int, Index start, Index size) const {
    return all_finite(nodes_, M_) && all_finite(weights_, M_) && all_finite(R_, 4) &&
           all_finite(Z_ + start, size) && all_finite(Z_ + N_ + start, size);
  }

private:
  const double *nodes_, *weights_;
  Index M_;
  const double *Z_;
  Index N_;
  double R_[4];
  double *z_;
};

} // namespace velmoran

#endif
