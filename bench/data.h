// Synthetic clustered data sets and integration points for the benchmarks.
//
// Every data set is drawn from the model it is fed to (the probit routines
// read the logistic data, at parameters rescaled to match), at parameter
// values that the benchmarks then evaluate, so the work per call is that of
// an optimiser near its optimum: no cluster is so far off that a routine takes a
// special path, and the counts and probabilities are of realistic size.  The
// generator is a fixed-seed xoshiro256** with Box-Muller normals, so a data
// set depends only on its size and kind, on every machine.
#ifndef VELMORAN_BENCH_DATA_H
#define VELMORAN_BENCH_DATA_H

#include <string>
#include <vector>

namespace vbench {

// Response kinds: 0/1 outcomes, successes out of 1..10 trials, counts of
// mean about 5 (negative binomial with size 4, so Poisson fits see
// overdispersed data as they would in practice), and the 0/1 occurrence
// with a normal amount of the two-part model.
enum class Resp { Binary, Binomial, Count, TwoPart };
const char *resp_name(Resp r);

// K clusters of n observations each, M points per cluster (M2 per
// coordinate for the product rule over pairs, which integrates M2 * M2
// points per cluster).
struct Size {
  const char *name;
  int K;
  int n;
  int M;
  int M2;
};
extern const Size kSmall, kMedium, kLarge;
const Size &size_by_name(const std::string &name);

struct Data {
  Resp resp;
  int N = 0, K = 0;
  std::vector<int> csize;
  int p = 3;             // columns of X: intercept, a normal covariate, a 0/1 covariate
  std::vector<double> X; // N x p, column-major
  std::vector<double> Z; // N x 2: intercept and the normal covariate (random slope)
  std::vector<int> y, trials;
  std::vector<double> offset;
  int p2 = 2;             // columns of X2 (two-part amount): intercept, normal covariate
  std::vector<double> X2; // N x p2
  std::vector<int> ybin;
  std::vector<double> ycont;
};

// Generated on first use and kept for the rest of the process, so a data set
// is built once however many benchmarks read it.
const Data &data_set(Resp resp, const Size &size);

// Gauss-Legendre nodes (ascending) and weights on (-1, 1), by Newton
// iteration on the three-term recurrence; weights sum to 2.
void gauss_legendre(int M, std::vector<double> *nodes, std::vector<double> *weights);

struct Points {
  int M = 0;
  std::vector<double> nodes, weights; // Gauss-Legendre rule with M nodes
  std::vector<double> U1;             // K x M: point k of cluster i at [i + K k]
  std::vector<double> U2;             // M x 2K: cluster i's pairs at [k + M i], [k + M (K + i)]
};
// Rules for K clusters and M points, cached like the data sets.
const Points &points(int K, int M);

// Parameter vectors at which the data were generated, one per model.
std::vector<double> par_logit(const Data &d);  // beta, sigma
std::vector<double> par_probit(const Data &d); // beta, sigma
std::vector<double> par_pois(const Data &d);   // beta, sigma
std::vector<double> par_nb(const Data &d);     // beta, sigma, log theta
std::vector<double> par_two(const Data &d);    // beta, R11, R21, R22
std::vector<double> par_tp(const Data &d);     // beta1, beta2, R11, R21, R22, sigma_e

} // namespace vbench

#endif
