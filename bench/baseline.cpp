// The baseline is written the way one would first write the formulas: the
// fixed linear predictor once, the node values once, then for every cluster,
// point and observation the full log-density term, with no term hoisted out
// of the point loop and nothing skipped for zero counts.  Its summation order
// is that of the formulas, so on ordinary data it returns exactly what the
// library returns; the benchmark checks that, which keeps the ratios honest.
#include "baseline.h"

#include <R_ext/Memory.h>

#include <cmath>

extern "C" {
double Rf_qnorm5(double, double, double, int, int);
double Rf_lgammafn(double);
}

namespace vbench {

namespace {

double *scratch(long n) {
  return reinterpret_cast<double *>(R_alloc(static_cast<size_t>(n), sizeof(double)));
}

double *fixed_predictor(const double *par, int p, const double *X, int N, const double *offset) {
  double *eta = scratch(N);
  for (int t = 0; t < N; ++t) {
    double s = offset ? offset[t] : 0.0;
    for (int j = 0; j < p; ++j)
      s += X[t + static_cast<long>(N) * j] * par[j];
    eta[t] = s;
  }
  return eta;
}

double *node_values(const double *nodes, int M, double sigma) {
  double *b = scratch(M);
  for (int k = 0; k < M; ++k)
    b[k] = Rf_qnorm5((nodes[k] + 1.0) * 0.5, 0.0, 1.0, 1, 0) * sigma;
  return b;
}

// Node log-likelihoods of cluster i, observations from s on, into l.
template <class Term>
void node_logliks(const double *eta, const double *b, int s, int n, int M, Term d, double *l) {
  for (int k = 0; k < M; ++k) {
    double lk = 0.0;
    for (int t = s; t < s + n; ++t)
      lk += d(t, eta[t] + b[k]);
    l[k] = lk;
  }
}

// The GH skeleton around a log-density term d(t, eta_tk): node values once
// per call, weights w_k / 2.
template <class Term>
double gh_loglik(const double *eta, const double *b, const int *csize, int K, const double *weights,
                 int M, Term d) {
  double *l = scratch(M);
  double out = 0.0;
  int s = 0;
  for (int i = 0; i < K; ++i) {
    node_logliks(eta, b, s, csize[i], M, d, l);
    double L = 0.0;
    for (int k = 0; k < M; ++k)
      L += (std::exp(l[k]) * weights[k]) * 0.5;
    out = std::log(L) + out;
    s += csize[i];
  }
  return out;
}

// The QMC skeleton: each cluster's own points mapped to node values at the
// start of the cluster, weights 1/M.
template <class Term>
double qmc_loglik(const double *eta, const double *U, double sigma, const int *csize, int K, int M,
                  Term d) {
  double *b = scratch(M);
  double *l = scratch(M);
  double out = 0.0;
  int s = 0;
  for (int i = 0; i < K; ++i) {
    for (int k = 0; k < M; ++k)
      b[k] = Rf_qnorm5(U[i + static_cast<long>(K) * k], 0.0, 1.0, 1, 0) * sigma;
    node_logliks(eta, b, s, csize[i], M, d, l);
    double L = 0.0;
    for (int k = 0; k < M; ++k)
      L += std::exp(l[k]) / static_cast<double>(M);
    out = std::log(L) + out;
    s += csize[i];
  }
  return out;
}

// Evaluates a family's log-density term by either rule: U is null for GH.
template <class Term>
double one_effect(const double *eta, double sigma, const int *csize, int K, const double *U,
                  const double *nodes, const double *weights, int M, Term d) {
  if (U)
    return qmc_loglik(eta, U, sigma, csize, K, M, d);
  return gh_loglik(eta, node_values(nodes, M, sigma), csize, K, weights, M, d);
}

} // namespace

double baseline_logit(const double *par, int p, const double *X, const int *y, const int *trials,
                      int N, const int *csize, int K, const double *U, const double *nodes,
                      const double *weights, int M) {
  const double *eta = fixed_predictor(par, p, X, N, nullptr);
  return one_effect(eta, par[p], csize, K, U, nodes, weights, M, [&](int t, double x) {
    const double e = std::exp(x);
    const double pi = e / (e + 1.0);
    return static_cast<double>(y[t]) * std::log(pi) +
           static_cast<double>(trials[t] - y[t]) * std::log(1.0 - pi);
  });
}

double baseline_pois(const double *par, int p, const double *X, const int *y, int N,
                     const int *csize, int K, const double *offset, const double *U,
                     const double *nodes, const double *weights, int M) {
  const double *eta = fixed_predictor(par, p, X, N, offset);
  return one_effect(eta, par[p], csize, K, U, nodes, weights, M, [&](int t, double x) {
    const double mu = std::exp(x);
    return static_cast<double>(y[t]) * std::log(mu) - mu;
  });
}

double baseline_nb(const double *par, int p, const double *X, const int *y, int N, const int *csize,
                   int K, const double *offset, const double *U, const double *nodes,
                   const double *weights, int M) {
  const double theta = std::exp(par[p + 1]);
  const double *eta = fixed_predictor(par, p, X, N, offset);
  return one_effect(eta, par[p], csize, K, U, nodes, weights, M, [&](int t, double x) {
    const double mu = std::exp(x);
    const double yt = static_cast<double>(y[t]);
    return Rf_lgammafn(yt + theta) + yt * std::log(mu) - (yt + theta) * std::log(theta + mu) -
           Rf_lgammafn(theta) + theta * std::log(theta);
  });
}

void baseline_grad_logit(const double *par, int p, const double *X, const int *y, const int *trials,
                         int N, const int *csize, int K, const double *U, const double *nodes,
                         const double *weights, int M, double *out) {
  const double sigma = par[p];
  const double *eta = fixed_predictor(par, p, X, N, nullptr);
  double *b = scratch(M);
  if (!U)
    for (int k = 0; k < M; ++k)
      b[k] = Rf_qnorm5((nodes[k] + 1.0) * 0.5, 0.0, 1.0, 1, 0) * sigma;
  double *l = scratch(M);
  double *S = scratch(static_cast<long>(M) * p); // point k's sums at k p .. k p + p - 1
  double *g = scratch(p);
  int s = 0;
  for (int i = 0; i < K; ++i) {
    if (U)
      for (int k = 0; k < M; ++k)
        b[k] = Rf_qnorm5(U[i + static_cast<long>(K) * k], 0.0, 1.0, 1, 0) * sigma;
    for (int k = 0; k < M; ++k) {
      double lk = 0.0;
      double *Sk = S + static_cast<long>(k) * p;
      for (int j = 0; j < p; ++j)
        Sk[j] = 0.0;
      for (int t = s; t < s + csize[i]; ++t) {
        const double e = std::exp(eta[t] + b[k]);
        const double pi = e / (e + 1.0);
        lk += static_cast<double>(y[t]) * std::log(pi) +
              static_cast<double>(trials[t] - y[t]) * std::log(1.0 - pi);
        const double r = static_cast<double>(y[t]) - static_cast<double>(trials[t]) * pi;
        for (int j = 0; j < p; ++j)
          Sk[j] = X[t + static_cast<long>(N) * j] * r + Sk[j];
      }
      l[k] = lk;
    }
    double L = 0.0;
    for (int j = 0; j < p; ++j)
      g[j] = 0.0;
    for (int k = 0; k < M; ++k) {
      const double ek = std::exp(l[k]);
      const double *Sk = S + static_cast<long>(k) * p;
      if (U) {
        L += ek / static_cast<double>(M);
        for (int j = 0; j < p; ++j)
          g[j] += (ek * Sk[j]) / static_cast<double>(M);
      } else {
        L += (ek * weights[k]) * 0.5;
        for (int j = 0; j < p; ++j)
          g[j] += ((ek * Sk[j]) * weights[k]) * 0.5;
      }
    }
    out[i + static_cast<long>(K) * p] = L;
    for (int j = 0; j < p; ++j)
      out[i + static_cast<long>(K) * j] = g[j];
    s += csize[i];
  }
}

double floor_logit(const double *eta, const double *b, const int *csize, int K, int M) {
  double acc = 0.0;
  int s = 0;
  for (int i = 0; i < K; ++i) {
    for (int k = 0; k < M; ++k)
      for (int t = s; t < s + csize[i]; ++t) {
        const double e = std::exp(eta[t] + b[k]);
        acc += std::log(e / (e + 1.0));
      }
    s += csize[i];
  }
  return acc;
}

double floor_pois(const double *eta, const double *b, const int *csize, int K, int M) {
  double acc = 0.0;
  int s = 0;
  for (int i = 0; i < K; ++i) {
    for (int k = 0; k < M; ++k)
      for (int t = s; t < s + csize[i]; ++t)
        acc += std::log(std::exp(eta[t] + b[k]));
    s += csize[i];
  }
  return acc;
}

} // namespace vbench
