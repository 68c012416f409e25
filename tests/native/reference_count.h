// Reference evaluations of the Poisson and negative binomial random-intercept
// routines, for the native tests.
//
// vref::count holds a plain scalar evaluation of the formulas with the same
// argument lists as the library's entry points: every operation in the order
// the formulas state, std::vector scratch, nothing hoisted, no guard.  On
// inputs where the direct arithmetic is usable the library must agree with it
// bit for bit.
//
// vref::count::wide is an independent oracle for the inputs where the direct
// arithmetic breaks down: the same model evaluated in long double, whose
// exponent range holds exp(eta) for |eta| up to about 11356, with the cluster
// integral formed by a log-sum-exp shifted by the largest node log-likelihood.
//
// The rest builds fixtures and calls either implementation through one
// function, so that a test can run a table of families and rules.
#ifndef VELMORAN_TESTS_REFERENCE_COUNT_H
#define VELMORAN_TESTS_REFERENCE_COUNT_H

// R's normal quantile and log-gamma under the names libR exports (Rmath.h
// reaches them only through macros that rename common identifiers).
extern "C" {
double Rf_qnorm5(double p, double mu, double sigma, int lower_tail, int log_p);
double Rf_lgammafn(double x);
}

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "r_session.h"
#include "velmoran.h"

namespace vref {
namespace count {

enum class Family { Poisson, NegBin };
enum class Rule { QMC, GH };

// The size of the negative binomial; unused by the Poisson.
inline double size_of(Family fam, const double *par, int p) {
  return fam == Family::NegBin ? std::exp(par[p + 1]) : 0.0;
}

inline double log_density(Family fam, double y, double mu, double theta) {
  if (fam == Family::Poisson)
    return y * std::log(mu) - mu;
  // Left to right, exactly as written: lgamma(y + theta) + y log mu
  // - (y + theta) log(theta + mu) - lgamma(theta) + theta log theta.
  return Rf_lgammafn(y + theta) + y * std::log(mu) - (y + theta) * std::log(theta + mu) -
         Rf_lgammafn(theta) + theta * std::log(theta);
}

inline double score_factor(Family fam, double y, double mu, double theta) {
  if (fam == Family::Poisson)
    return y - mu;
  return y - ((y + theta) * mu) / (theta + mu);
}

// Node values of cluster i (QMC) or of every cluster (GH).
inline void node_values(Rule rule, const double *U, const double *nodes, int K, int M, int i,
                        double sigma, std::vector<double> *b) {
  b->assign(static_cast<size_t>(M), 0.0);
  for (int k = 0; k < M; ++k) {
    const double u = rule == Rule::QMC ? U[i + K * k] : (nodes[k] + 1.0) * 0.5;
    (*b)[k] = Rf_qnorm5(u, 0.0, 1.0, 1, 0) * sigma;
  }
}

inline std::vector<double> fixed_predictor(const double *par, int p, const double *X, int N,
                                           const double *offset) {
  std::vector<double> eta(static_cast<size_t>(N));
  for (int t = 0; t < N; ++t) {
    double s = offset[t];
    for (int j = 0; j < p; ++j)
      s = s + X[t + N * j] * par[j];
    eta[t] = s;
  }
  return eta;
}

// Shared body: lik writes out[0] = sum log L_i; grad writes the K x (p + 1)
// matrix of dL_i/dbeta_j and L_i.
inline void evaluate(Family fam, Rule rule, bool grad, const double *par, int p, const double *X,
                     const int *y, int N, const int *csize, int K, const double *offset,
                     const double *U, const double *nodes, const double *weights, int M,
                     double *out) {
  const double sigma = par[p];
  std::vector<double> b;
  if (rule == Rule::GH)
    node_values(rule, U, nodes, K, M, 0, sigma, &b);
  const double theta = size_of(fam, par, p);
  if (!grad)
    out[0] = 0.0;
  const std::vector<double> eta = fixed_predictor(par, p, X, N, offset);
  std::vector<double> ell(static_cast<size_t>(M));
  std::vector<double> S(static_cast<size_t>(M) * static_cast<size_t>(p));
  std::vector<double> g(static_cast<size_t>(p));
  int start = 0;
  for (int i = 0; i < K; ++i) {
    if (rule == Rule::QMC)
      node_values(rule, U, nodes, K, M, i, sigma, &b);
    for (int k = 0; k < M; ++k) {
      ell[k] = 0.0;
      for (int j = 0; j < p; ++j)
        S[j + p * k] = 0.0;
      for (int t = start; t < start + csize[i]; ++t) {
        const double yt = static_cast<double>(y[t]);
        const double mu = std::exp(eta[t] + b[k]);
        ell[k] = ell[k] + log_density(fam, yt, mu, theta);
        if (grad) {
          const double r = score_factor(fam, yt, mu, theta);
          for (int j = 0; j < p; ++j)
            S[j + p * k] = X[t + N * j] * r + S[j + p * k];
        }
      }
    }
    double L = 0.0;
    for (int j = 0; j < p; ++j)
      g[j] = 0.0;
    for (int k = 0; k < M; ++k) {
      const double e = std::exp(ell[k]);
      if (rule == Rule::QMC) {
        L = L + e / static_cast<double>(M);
        if (grad)
          for (int j = 0; j < p; ++j)
            g[j] = g[j] + (e * S[j + p * k]) / static_cast<double>(M);
      } else {
        L = L + (e * weights[k]) * 0.5;
        if (grad)
          for (int j = 0; j < p; ++j)
            g[j] = g[j] + ((e * S[j + p * k]) * weights[k]) * 0.5;
      }
    }
    if (grad) {
      out[i + K * p] = L;
      for (int j = 0; j < p; ++j)
        out[i + K * j] = g[j];
    } else {
      out[0] = std::log(L) + out[0];
    }
    start += csize[i];
  }
}

// Same argument lists as the entry points; `reserved` is ignored.
inline void lik_pois_QMC1(const double *par, const int *p, const double *X, const int *y,
                          const int *N, const int *csize, const int *K, const void *,
                          const double *offset, const double *U, const int *M, double *out) {
  evaluate(Family::Poisson, Rule::QMC, false, par, *p, X, y, *N, csize, *K, offset, U, nullptr,
           nullptr, *M, out);
}
inline void lik_pois_GH1(const double *par, const int *p, const double *X, const int *y,
                         const int *N, const int *csize, const int *K, const void *,
                         const double *offset, const double *nodes, const double *weights,
                         const int *M, double *out) {
  evaluate(Family::Poisson, Rule::GH, false, par, *p, X, y, *N, csize, *K, offset, nullptr, nodes,
           weights, *M, out);
}
inline void grad_pois_QMC1(const double *par, const int *p, const double *X, const int *y,
                           const int *N, const int *csize, const int *K, const void *,
                           const double *offset, const double *U, const int *M, double *out) {
  evaluate(Family::Poisson, Rule::QMC, true, par, *p, X, y, *N, csize, *K, offset, U, nullptr,
           nullptr, *M, out);
}
inline void grad_pois_GH1(const double *par, const int *p, const double *X, const int *y,
                          const int *N, const int *csize, const int *K, const void *,
                          const double *offset, const double *nodes, const double *weights,
                          const int *M, double *out) {
  evaluate(Family::Poisson, Rule::GH, true, par, *p, X, y, *N, csize, *K, offset, nullptr, nodes,
           weights, *M, out);
}
inline void lik_nb_QMC1(const double *par, const int *p, const double *X, const int *y,
                        const int *N, const int *csize, const int *K, const void *,
                        const double *offset, const double *U, const int *M, double *out) {
  evaluate(Family::NegBin, Rule::QMC, false, par, *p, X, y, *N, csize, *K, offset, U, nullptr,
           nullptr, *M, out);
}
inline void lik_nb_GH1(const double *par, const int *p, const double *X, const int *y, const int *N,
                       const int *csize, const int *K, const void *, const double *offset,
                       const double *nodes, const double *weights, const int *M, double *out) {
  evaluate(Family::NegBin, Rule::GH, false, par, *p, X, y, *N, csize, *K, offset, nullptr, nodes,
           weights, *M, out);
}
inline void grad_nb_QMC1(const double *par, const int *p, const double *X, const int *y,
                         const int *N, const int *csize, const int *K, const void *,
                         const double *offset, const double *U, const int *M, double *out) {
  evaluate(Family::NegBin, Rule::QMC, true, par, *p, X, y, *N, csize, *K, offset, U, nullptr,
           nullptr, *M, out);
}
inline void grad_nb_GH1(const double *par, const int *p, const double *X, const int *y,
                        const int *N, const int *csize, const int *K, const void *,
                        const double *offset, const double *nodes, const double *weights,
                        const int *M, double *out) {
  evaluate(Family::NegBin, Rule::GH, true, par, *p, X, y, *N, csize, *K, offset, nullptr, nodes,
           weights, *M, out);
}

namespace wide {

using ld = long double;

// Node log-likelihood term in long double.  log(mu) is the predictor itself,
// so the term stays exact where exp(eta) leaves the double range; the
// negative binomial's log(theta + mu) is formed as eta + log1p(theta / mu)
// when mu dominates, which keeps it finite for any eta long double can hold.
inline ld log_density(Family fam, ld y, ld eta, ld theta) {
  const ld mu = std::exp(eta);
  if (fam == Family::Poisson)
    return y * eta - mu;
  const ld log_theta_mu =
      mu > theta ? eta + std::log1p(theta / mu) : std::log(theta) + std::log1p(mu / theta);
  return std::lgamma(y + theta) + y * eta - (y + theta) * log_theta_mu - std::lgamma(theta) +
         theta * std::log(theta);
}

inline ld score_factor(Family fam, ld y, ld eta, ld theta) {
  const ld mu = std::exp(eta);
  if (fam == Family::Poisson)
    return y - mu;
  // (y + theta) mu / (theta + mu) without forming an overflowing mu * mu.
  return y - (y + theta) / (theta / mu + 1.0L);
}

// Per-cluster results: the log of the integral and the derivatives of the
// log of the integral (dL/dbeta divided by L), both from shifted weights.
struct Cluster {
  ld log_L;
  std::vector<ld> dlog;
};

// The node values are taken as the library forms them (qnorm in double),
// so the oracle differs from the library only in the arithmetic after them.
inline std::vector<Cluster> clusters(Family fam, Rule rule, const double *par, int p,
                                     const double *X, const int *y, int N, const int *csize, int K,
                                     const double *offset, const double *U, const double *nodes,
                                     const double *weights, int M) {
  const ld theta = fam == Family::NegBin ? std::exp(static_cast<ld>(par[p + 1])) : 0.0L;
  std::vector<Cluster> res(static_cast<size_t>(K));
  int start = 0;
  for (int i = 0; i < K; ++i) {
    std::vector<double> b;
    node_values(rule, U, nodes, K, M, i, par[p], &b);
    std::vector<ld> ell(static_cast<size_t>(M), 0.0L), logw(static_cast<size_t>(M));
    std::vector<ld> S(static_cast<size_t>(M) * static_cast<size_t>(p), 0.0L);
    for (int k = 0; k < M; ++k) {
      logw[k] = rule == Rule::QMC ? -std::log(static_cast<ld>(M))
                                  : std::log(static_cast<ld>(weights[k]) * 0.5L);
      for (int t = start; t < start + csize[i]; ++t) {
        ld eta = offset[t];
        for (int j = 0; j < p; ++j)
          eta += static_cast<ld>(X[t + N * j]) * par[j];
        eta += b[k];
        ell[k] += log_density(fam, y[t], eta, theta);
        const ld r = score_factor(fam, y[t], eta, theta);
        for (int j = 0; j < p; ++j)
          S[j + p * k] += static_cast<ld>(X[t + N * j]) * r;
      }
    }
    ld top = -std::numeric_limits<ld>::infinity();
    for (int k = 0; k < M; ++k)
      top = std::fmax(top, ell[k] + logw[k]);
    ld sum = 0.0L;
    std::vector<ld> num(static_cast<size_t>(p), 0.0L);
    for (int k = 0; k < M; ++k) {
      const ld w = std::exp(ell[k] + logw[k] - top);
      sum += w;
      // A point of weight exactly 0 adds nothing, whatever its point sum.
      if (w > 0.0L)
        for (int j = 0; j < p; ++j)
          num[j] += w * S[j + p * k];
    }
    res[i].log_L = top + std::log(sum);
    res[i].dlog.resize(static_cast<size_t>(p));
    for (int j = 0; j < p; ++j)
      res[i].dlog[j] = num[j] / sum;
    start += csize[i];
  }
  return res;
}

} // namespace wide

// ---- Calling the routines -------------------------------------------------
// A count problem and its integration points, and one function that calls
// either the library's entry point or the reference above with the same
// arguments, so that tests can run a table of families and rules.

struct Problem {
  Family fam = Family::Poisson;
  int p = 0;
  std::vector<double> X; // N x p, column-major
  std::vector<int> y;
  std::vector<double> offset;
  std::vector<int> csize;
  std::vector<double> par; // beta, sigma[, log theta]
  int N() const { return static_cast<int>(y.size()); }
  int K() const { return static_cast<int>(csize.size()); }
  int start(int i) const {
    int s = 0;
    for (int c = 0; c < i; ++c)
      s += csize[c];
    return s;
  }
};

struct Points {
  Rule rule = Rule::GH;
  int M = 0;
  std::vector<double> U, nodes, weights;
};

inline Points make_points(Rule rule, int K, int M, unsigned seed = 7) {
  Points pts;
  pts.rule = rule;
  pts.M = M;
  if (rule == Rule::GH)
    vtest::gauss_legendre(M, &pts.nodes, &pts.weights);
  else
    pts.U = vtest::qmc_points(K, M, seed);
  return pts;
}

// Data pointers that stay valid for empty vectors, as a host passes them.
template <class T> const T *data_or_dummy(const std::vector<T> &v) {
  static const T dummy{};
  return v.empty() ? &dummy : v.data();
}

enum class Impl { Library, Reference };

// Calls the likelihood (grad = false) or the per-cluster gradient routine of
// the problem's family under the points' rule.  The library's routines run
// inside R; returns false, with the message, if one raised an R error.
inline bool call(Impl impl, bool grad, const Problem &pb, const Points &pts, double *out,
                 std::string *message = nullptr) {
  using Q =
      void (*)(const double *, const int *, const double *, const int *, const int *, const int *,
               const int *, const void *, const double *, const double *, const int *, double *);
  using G = void (*)(const double *, const int *, const double *, const int *, const int *,
                     const int *, const int *, const void *, const double *, const double *,
                     const double *, const int *, double *);
  const bool nb = pb.fam == Family::NegBin;
  const bool lib = impl == Impl::Library;
  Q q = nullptr;
  G g = nullptr;
  if (pts.rule == Rule::QMC) {
    if (lib)
      q = nb ? (grad ? ::grad_nb_QMC1 : ::lik_nb_QMC1)
             : (grad ? ::grad_pois_QMC1 : ::lik_pois_QMC1);
    else
      q = nb ? (grad ? count::grad_nb_QMC1 : count::lik_nb_QMC1)
             : (grad ? count::grad_pois_QMC1 : count::lik_pois_QMC1);
  } else {
    if (lib)
      g = nb ? (grad ? ::grad_nb_GH1 : ::lik_nb_GH1) : (grad ? ::grad_pois_GH1 : ::lik_pois_GH1);
    else
      g = nb ? (grad ? count::grad_nb_GH1 : count::lik_nb_GH1)
             : (grad ? count::grad_pois_GH1 : count::lik_pois_GH1);
  }
  const int p = pb.p, N = pb.N(), K = pb.K(), M = pts.M;
  const double *par = data_or_dummy(pb.par);
  const double *X = data_or_dummy(pb.X);
  const int *y = data_or_dummy(pb.y);
  const double *off = data_or_dummy(pb.offset);
  const int *cs = data_or_dummy(pb.csize);
  const double *U = data_or_dummy(pts.U);
  const double *nd = data_or_dummy(pts.nodes);
  const double *wt = data_or_dummy(pts.weights);
  const int reserved[1] = {-99};
  auto run = [&] {
    if (q != nullptr)
      q(par, &p, X, y, &N, cs, &K, reserved, off, U, &M, out);
    else
      g(par, &p, X, y, &N, cs, &K, reserved, off, nd, wt, &M, out);
  };
  if (!lib) {
    run();
    return true;
  }
  return vtest::run_catching_r_error(run, message);
}

// Library result of the likelihood (a scalar) or of the gradient matrix.
inline double lib_lik(const Problem &pb, const Points &pts) {
  double out = 12345.0;
  EXPECT_TRUE(call(Impl::Library, false, pb, pts, &out));
  return out;
}
inline std::vector<double> lib_grad(const Problem &pb, const Points &pts) {
  std::vector<double> out(static_cast<size_t>(pb.K()) * static_cast<size_t>(pb.p + 1),
                          std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(call(Impl::Library, true, pb, pts, out.data()));
  return out;
}

inline std::vector<wide::Cluster> oracle(const Problem &pb, const Points &pts) {
  return wide::clusters(pb.fam, pts.rule, pb.par.data(), pb.p, data_or_dummy(pb.X),
                        data_or_dummy(pb.y), pb.N(), data_or_dummy(pb.csize), pb.K(),
                        data_or_dummy(pb.offset), data_or_dummy(pts.U), data_or_dummy(pts.nodes),
                        data_or_dummy(pts.weights), pts.M);
}

// A fixture of uneven clusters (one of them empty) with counts around
// exp(eta), deterministic so that failures reproduce.  p = 0 gives
// eta = offset; p >= 1 has an intercept column, then smooth covariates.
inline Problem uneven_problem(Family fam, int p, std::vector<int> csize = {3, 0, 7, 1, 5, 2}) {
  Problem pb;
  pb.fam = fam;
  pb.p = p;
  pb.csize = csize;
  int N = 0;
  for (int c : csize)
    N += c;
  pb.X.resize(static_cast<size_t>(N) * static_cast<size_t>(p));
  for (int t = 0; t < N; ++t)
    for (int j = 0; j < p; ++j)
      pb.X[static_cast<size_t>(t + N * j)] = j == 0 ? 1.0 : std::sin(0.7 * t + 1.3 * j);
  for (int t = 0; t < N; ++t) {
    pb.y.push_back((t * 7 + 3) % 6);
    pb.offset.push_back(0.25 * std::cos(1.1 * t));
  }
  for (int j = 0; j < p; ++j)
    pb.par.push_back(j == 0 ? 0.8 : 0.3 / j);
  pb.par.push_back(0.6);
  if (fam == Family::NegBin)
    pb.par.push_back(std::log(3.5));
  return pb;
}

} // namespace count
} // namespace vref

#endif // VELMORAN_TESTS_REFERENCE_COUNT_H
