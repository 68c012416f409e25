// Plain scalar evaluation of the binomial random-intercept models (logistic
// by both rules, probit by the GH rule), written straight from the formulas:
// the same operations in the same order and association, std::vector
// scratch, no shortcuts.  In normal cases the library must agree with these
// bit for bit.  Also: deterministic fixtures, and an independent evaluation
// in long double on the log scale (stable log-sigmoid terms, log-sum-exp)
// that gives the true values where the direct arithmetic breaks down.
#ifndef VELMORAN_TESTS_REFERENCE_BINARY_H
#define VELMORAN_TESTS_REFERENCE_BINARY_H

#include <velmoran.h>

#include "r_session.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

// R's distribution functions, as libR exports them (Rmath.h would also
// define macros over common names such as beta and sign).
extern "C" {
double Rf_qnorm5(double p, double mu, double sigma, int lower_tail, int log_p);
double Rf_pnorm5(double x, double mu, double sigma, int lower_tail, int log_p);
double Rf_dnorm4(double x, double mu, double sigma, int give_log);
double Rf_plogis(double x, double location, double scale, int lower_tail, int log_p);
double Rf_dbinom(double x, double n, double p, int give_log);
double Rf_lchoose(double n, double k);
}

namespace vref {

enum class Rule { QMC, GH };
enum class Link { Logit, Probit };
enum class Form { Lik, Grad, Tot };

inline const char *rule_name(Rule r) {
  return r == Rule::QMC ? "QMC" : "GH";
}

// ---- Fixtures -----------------------------------------------------------

// One data set of the binomial models: par = (beta, sigma), X column-major.
struct BinaryData {
  int p = 0, N = 0, K = 0;
  std::vector<double> par, X;
  std::vector<int> y, trials, csize;
};

// Integration points for both rules: U (K x M), and GH nodes/weights.
struct Points {
  int M = 0;
  std::vector<double> U, nodes, weights;
};

inline Points make_points(int K, int M, unsigned seed = 1) {
  Points pts;
  pts.M = M;
  pts.U = vtest::qmc_points(K, M, seed);
  vtest::gauss_legendre(M, &pts.nodes, &pts.weights);
  return pts;
}

// Deterministic data: X has an intercept column (p >= 1) and uniform
// covariates in (-1.5, 1.5); trials are 1 .. max_trials (1: binary data),
// with an occasional 0 when max_trials > 1; successes are uniform in 0 .. n.
inline BinaryData make_binary(const std::vector<int> &sizes, int p, int max_trials, unsigned seed,
                              double sigma = 0.8) {
  BinaryData d;
  d.p = p;
  d.K = static_cast<int>(sizes.size());
  d.csize = sizes;
  for (int s : sizes)
    d.N += s;
  std::mt19937_64 rng(seed);
  auto unif = [&rng] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  d.X.resize(static_cast<size_t>(d.N) * static_cast<size_t>(p));
  for (int j = 0; j < p; ++j)
    for (int t = 0; t < d.N; ++t)
      d.X[static_cast<size_t>(t + d.N * j)] = j == 0 ? 1.0 : 3.0 * unif() - 1.5;
  for (int j = 0; j < p; ++j)
    d.par.push_back(j == 0 ? -0.3 : unif() - 0.5);
  d.par.push_back(sigma);
  for (int t = 0; t < d.N; ++t) {
    int n = 1 + static_cast<int>(unif() * max_trials);
    if (max_trials > 1 && unif() < 0.1)
      n = 0;
    d.trials.push_back(std::min(n, max_trials));
    d.y.push_back(static_cast<int>(unif() * (d.trials.back() + 1)));
  }
  return d;
}

inline double &x_at(BinaryData &d, int t, int j) {
  return d.X[static_cast<size_t>(t) + static_cast<size_t>(d.N) * static_cast<size_t>(j)];
}

// ---- The formulas, evaluated plainly -------------------------------------

inline double std_qnorm(double u) {
  return Rf_qnorm5(u, 0.0, 1.0, 1, 0);
}

// Evaluates one routine: link x rule x output form.  eps_value is the clip
// bound of the probit link.  out is used as the routine uses it: set (Lik),
// overwritten in rows 0 .. K-1 (Grad) or added to (Tot).
inline void evaluate(Link link, Rule rule, Form form, const BinaryData &d, const Points &pts,
                     double eps_value, double *out) {
  const int p = d.p, N = d.N, K = d.K, M = pts.M;
  const double sigma = d.par[static_cast<size_t>(p)];
  std::vector<double> eta(static_cast<size_t>(N));
  std::vector<double> b(static_cast<size_t>(M));
  std::vector<double> z(static_cast<size_t>(M));
  std::vector<double> l(static_cast<size_t>(M));
  std::vector<double> S(static_cast<size_t>(M) * static_cast<size_t>(p + 1));
  std::vector<double> G(static_cast<size_t>(p));

  if (rule == Rule::GH)
    for (int k = 0; k < M; ++k) {
      z[k] = std_qnorm((pts.nodes[k] + 1) * 0.5);
      b[k] = z[k] * sigma;
    }
  if (form == Form::Lik)
    out[0] = 0;
  for (int t = 0; t < N; ++t) {
    double s = 0.0;
    for (int j = 0; j < p; ++j)
      s = s + d.X[static_cast<size_t>(t + N * j)] * d.par[j];
    eta[t] = s;
  }

  int start = 0;
  for (int i = 0; i < K; ++i) {
    if (rule == Rule::QMC)
      for (int k = 0; k < M; ++k) {
        z[k] = std_qnorm(pts.U[static_cast<size_t>(i + K * k)]);
        b[k] = z[k] * sigma;
      }
    for (int k = 0; k < M; ++k) {
      double *Sk = &S[static_cast<size_t>(k) * static_cast<size_t>(p + 1)];
      l[k] = 0;
      for (int j = 0; j <= p; ++j)
        Sk[j] = 0;
      for (int t = start; t < start + d.csize[i]; ++t) {
        const double etk = eta[t] + b[k];
        const double yt = d.y[t];
        const double nt = d.trials[t];
        const double fails = d.trials[t] - d.y[t]; // int difference, then double
        double pi;
        if (link == Link::Logit) {
          const double e = std::exp(etk);
          pi = e / (e + 1.0);
        } else {
          const double P = Rf_pnorm5(etk, 0.0, 1.0, 1, 0);
          const double P1 = eps_value > P ? eps_value : P;
          const double hi = 1.0 - eps_value;
          pi = hi < P1 ? hi : P1;
        }
        l[k] = l[k] + (yt * std::log(pi) + fails * std::log(1.0 - pi));
        if (form == Form::Lik)
          continue;
        if (link == Link::Logit) {
          const double r = yt - nt * pi;
          for (int j = 0; j < p; ++j)
            Sk[j] = d.X[static_cast<size_t>(t + N * j)] * r + Sk[j];
          if (form == Form::Tot)
            Sk[p] = (r * b[k]) / sigma + Sk[p];
        } else {
          const double phi = Rf_dnorm4(etk, 0.0, 1.0, 0);
          for (int j = 0; j < p; ++j)
            Sk[j] =
                (phi * (d.X[static_cast<size_t>(t + N * j)] * (yt - nt * pi))) / ((1.0 - pi) * pi) +
                Sk[j];
          if (form == Form::Tot)
            Sk[p] = (phi * (((yt - pi * nt) * b[k]) / sigma)) / ((1.0 - pi) * pi) + Sk[p];
        }
      }
    }

    double L = 0, T = 0;
    for (int j = 0; j < p; ++j)
      G[j] = 0;
    for (int k = 0; k < M; ++k) {
      const double *Sk = &S[static_cast<size_t>(k) * static_cast<size_t>(p + 1)];
      const double e = std::exp(l[k]);
      if (rule == Rule::QMC) {
        L = L + e / static_cast<double>(M);
        for (int j = 0; j < p; ++j)
          G[j] = G[j] + (e * Sk[j]) / static_cast<double>(M);
        T = T + (e * Sk[p]) / static_cast<double>(M);
      } else {
        L = L + (e * pts.weights[k]) * 0.5;
        for (int j = 0; j < p; ++j)
          G[j] = G[j] + ((e * Sk[j]) * pts.weights[k]) * 0.5;
        T = T + ((e * Sk[p]) * pts.weights[k]) * 0.5;
      }
    }

    if (form == Form::Lik) {
      out[0] = std::log(L) + out[0];
    } else if (form == Form::Grad) {
      out[i + K * p] = L;
      for (int j = 0; j < p; ++j)
        out[i + K * j] = G[j];
    } else {
      for (int j = 0; j < p; ++j)
        out[j] = G[j] / L + out[j];
      out[p] = T / L + out[p];
    }
    start += d.csize[i];
  }
}

// Output length of a routine for the data.
inline size_t out_length(Form form, const BinaryData &d) {
  if (form == Form::Lik)
    return 1;
  if (form == Form::Grad)
    return static_cast<size_t>(d.K) * static_cast<size_t>(d.p + 1);
  return static_cast<size_t>(d.p + 1);
}

// ---- The library's entry points, dispatched the same way ---------------

inline void call_library(Link link, Rule rule, Form form, const BinaryData &d, const Points &pts,
                         double *out, const void *reserved = nullptr) {
  const double *X = d.X.empty() ? nullptr : d.X.data();
  const int *y = d.y.empty() ? nullptr : d.y.data();
  const int *n = d.trials.empty() ? nullptr : d.trials.data();
  const int *cs = d.csize.empty() ? nullptr : d.csize.data();
  const double *U = pts.U.empty() ? nullptr : pts.U.data();
  const double *x = pts.nodes.empty() ? nullptr : pts.nodes.data();
  const double *w = pts.weights.empty() ? nullptr : pts.weights.data();
  const double *par = d.par.data();
  const int *p = &d.p;
  const int *N = &d.N;
  const int *K = &d.K;
  const int *M = &pts.M;
  if (link == Link::Logit && rule == Rule::QMC) {
    if (form == Form::Lik)
      lik_QMC1(par, p, X, y, n, N, cs, K, reserved, U, M, out);
    else if (form == Form::Grad)
      grad_QMC1(par, p, X, y, n, N, cs, K, reserved, U, M, out);
    else
      grad_tot_QMC1(par, p, X, y, n, N, cs, K, reserved, U, M, out);
  } else if (link == Link::Logit) {
    if (form == Form::Lik)
      lik_GH1(par, p, X, y, n, N, cs, K, reserved, x, w, M, out);
    else if (form == Form::Grad)
      grad_GH1(par, p, X, y, n, N, cs, K, reserved, x, w, M, out);
    else
      grad_tot_GH1(par, p, X, y, n, N, cs, K, reserved, x, w, M, out);
  } else {
    if (form == Form::Lik)
      lik_GH1_probit(par, p, X, y, n, N, cs, K, reserved, x, w, M, out);
    else if (form == Form::Grad)
      grad_GH1_probit(par, p, X, y, n, N, cs, K, reserved, x, w, M, out);
    else
      grad_tot_GH1_probit(par, p, X, y, n, N, cs, K, reserved, x, w, M, out);
  }
}

// Runs the library routine inside R (it takes scratch from R_alloc) with out
// pre-filled by `fill`; an R error fails the calling test.
inline std::vector<double> run_library(Link link, Rule rule, Form form, const BinaryData &d,
                                       const Points &pts, const std::vector<double> &fill) {
  std::vector<double> out = fill;
  std::string message;
  const bool ok = vtest::run_catching_r_error(
      [&] { call_library(link, rule, form, d, pts, out.data()); }, &message);
  EXPECT_TRUE(ok) << "R error: " << message;
  return out;
}

inline std::vector<double> run_reference(Link link, Rule rule, Form form, const BinaryData &d,
                                         const Points &pts, const std::vector<double> &fill) {
  std::vector<double> out = fill;
  evaluate(link, rule, form, d, pts, eps, out.data());
  return out;
}

// A library call with out pre-filled as its form expects from a careful
// host: garbage (NaN) for lik and grad, zeros for tot.
inline std::vector<double> run(Link link, Rule rule, Form form, const BinaryData &d,
                               const Points &pts, std::vector<double> fill = {}) {
  if (fill.empty())
    fill.assign(out_length(form, d),
                form == Form::Tot ? 0.0 : std::numeric_limits<double>::quiet_NaN());
  return run_library(link, rule, form, d, pts, fill);
}

inline double lik(Link link, Rule rule, const BinaryData &d, const Points &pts) {
  return run(link, rule, Form::Lik, d, pts)[0];
}

// Central difference of the library's log-likelihood in par[j].
inline double lik_slope(Link link, Rule rule, const BinaryData &d, const Points &pts, int j,
                        double h) {
  BinaryData up = d, down = d;
  up.par[j] += h;
  down.par[j] -= h;
  return (lik(link, rule, up, pts) - lik(link, rule, down, pts)) / (2 * h);
}

// ---- Independent values on the log scale, in long double -----------------

// Per cluster: log L_i and the scores d log L_i / d beta_j (j < p) and
// d log L_i / d sigma (entry p), from stable terms and log-sum-exp.  The
// node values are the library's (qnorm of the points); the sigma score
// uses z_k directly, so it holds at sigma = 0 too.  Logit only, or probit
// with the clip applied in double exactly as the model states.
struct ClusterTruth {
  long double loglik;
  std::vector<long double> score; // p + 1
};

inline long double log_sigmoid(long double x) {
  return x >= 0 ? -std::log1p(std::exp(-x)) : x - std::log1p(std::exp(x));
}

inline std::vector<ClusterTruth> log_scale_truth(Link link, Rule rule, const BinaryData &d,
                                                 const Points &pts, double eps_value = eps) {
  const int p = d.p, N = d.N, K = d.K, M = pts.M;
  const long double sigma = d.par[static_cast<size_t>(p)];
  std::vector<ClusterTruth> truth;
  int start = 0;
  for (int i = 0; i < K; ++i) {
    std::vector<long double> lk(static_cast<size_t>(M)), wk(static_cast<size_t>(M));
    std::vector<std::vector<long double>> Sk(static_cast<size_t>(M),
                                             std::vector<long double>(static_cast<size_t>(p + 1)));
    for (int k = 0; k < M; ++k) {
      const double z = rule == Rule::QMC ? std_qnorm(pts.U[static_cast<size_t>(i + K * k)])
                                         : std_qnorm((pts.nodes[k] + 1) * 0.5);
      wk[k] = rule == Rule::QMC ? 1.0L / M : pts.weights[k] / 2.0L;
      const long double bk = static_cast<long double>(z) * sigma;
      long double l = 0;
      for (int t = start; t < start + d.csize[i]; ++t) {
        long double eta = bk;
        for (int j = 0; j < p; ++j)
          eta += static_cast<long double>(d.X[static_cast<size_t>(t + N * j)]) * d.par[j];
        const long double yt = d.y[t], ft = d.trials[t] - d.y[t], nt = d.trials[t];
        long double r;
        if (link == Link::Logit) {
          if (yt != 0)
            l += yt * log_sigmoid(eta);
          if (ft != 0)
            l += ft * log_sigmoid(-eta);
          r = yt - nt / (1 + std::exp(-eta));
        } else {
          const double P = Rf_pnorm5(static_cast<double>(eta), 0.0, 1.0, 1, 0);
          const double pi = std::min(1.0 - eps_value, std::max(eps_value, P));
          const long double lpi = pi, l1mpi = 1.0L - lpi;
          if (yt != 0)
            l += yt * std::log(lpi);
          if (ft != 0)
            l += ft * std::log(l1mpi);
          const long double phi =
              std::exp(-eta * eta / 2) / std::sqrt(2 * 3.141592653589793238462643383279502884L);
          r = phi * (yt - nt * lpi) / (l1mpi * lpi);
        }
        for (int j = 0; j < p; ++j)
          Sk[k][j] += d.X[static_cast<size_t>(t + N * j)] * r;
        Sk[k][p] += r * z;
      }
      lk[k] = l;
    }
    const long double m = M > 0 ? *std::max_element(lk.begin(), lk.end()) : 0;
    long double L = 0;
    std::vector<long double> num(static_cast<size_t>(p + 1));
    for (int k = 0; k < M; ++k) {
      const long double e = wk[k] * std::exp(lk[k] - m);
      L += e;
      for (int j = 0; j <= p; ++j)
        num[j] += e * Sk[k][j];
    }
    ClusterTruth c;
    c.loglik = m + std::log(L);
    for (int j = 0; j <= p; ++j)
      c.score.push_back(num[j] / L);
    truth.push_back(c);
    start += d.csize[i];
  }
  return truth;
}

} // namespace vref

#endif
