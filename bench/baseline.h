// Reference points for the benchmark ratios, measured in the same run as the
// library: a plain scalar evaluation of the likelihood formulas (straight
// loops in the textbook order, one thread, every term evaluated at every
// point) and a floor made of the elementary-function calls alone.
#ifndef VELMORAN_BENCH_BASELINE_H
#define VELMORAN_BENCH_BASELINE_H

namespace vbench {

// Marginal log-likelihoods in the library's argument conventions (sizes by
// value): by the QMC rule when U (K x M, point k of cluster i at U[i + K k])
// is given, else by the GH rule over nodes and weights.  Scratch comes from
// R_alloc, as in the library, so the caller brackets a call with
// vmaxget()/vmaxset().
double baseline_logit(const double *par, int p, const double *X, const int *y, const int *trials,
                      int N, const int *csize, int K, const double *U, const double *nodes,
                      const double *weights, int M);
double baseline_pois(const double *par, int p, const double *X, const int *y, int N,
                     const int *csize, int K, const double *offset, const double *U,
                     const double *nodes, const double *weights, int M);
double baseline_nb(const double *par, int p, const double *X, const int *y, int N, const int *csize,
                   int K, const double *offset, const double *U, const double *nodes,
                   const double *weights, int M);

// The per-cluster gradient matrix of the logistic model (K x (p + 1): the
// derivatives of each cluster integral in beta, then the integral), by the
// same rules and conventions.
void baseline_grad_logit(const double *par, int p, const double *X, const int *y, const int *trials,
                         int N, const int *csize, int K, const double *U, const double *nodes,
                         const double *weights, int M, double *out);

// The calls no exact evaluation can avoid, over the same linear predictors
// eta[t] + b[k] as the likelihoods (both precomputed by the caller): per
// observation and point, exp, one division and one log for the logistic
// term; exp and log for the Poisson term.  Returns a sum of the results so
// that the calls cannot be dropped.
double floor_logit(const double *eta, const double *b, const int *csize, int K, int M);
double floor_pois(const double *eta, const double *b, const int *csize, int K, int M);

} // namespace vbench

#endif
