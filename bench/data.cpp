#include "data.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

namespace vbench {

const Size kSmall{"small", 50, 5, 10, 10};
const Size kMedium{"medium", 2000, 50, 25, 10};
const Size kLarge{"large", 20000, 50, 25, 10};

const Size &size_by_name(const std::string &name) {
  for (const Size *s : {&kSmall, &kMedium, &kLarge})
    if (name == s->name)
      return *s;
  throw std::invalid_argument("unknown size " + name);
}

const char *resp_name(Resp r) {
  switch (r) {
  case Resp::Binary:
    return "binary";
  case Resp::Binomial:
    return "binomial";
  case Resp::Count:
    return "count";
  case Resp::TwoPart:
    return "twopart";
  }
  return "?";
}

namespace {

// True values of the simulation; the benchmarks evaluate the models here.
constexpr double kBeta[3] = {-0.5, 0.8, -0.4};
constexpr double kSigma = 1.0;
// Counts of mean about 5 in clusters of 50: a cluster integral leaves out
// lgamma(y + 1) and so grows like exp(sum of y log y - y), which passes the
// double range once a cluster's counts average about 10.  A small random
// intercept keeps every cluster of the large data below that (the largest
// node log-likelihood is about 600), so the per-cluster gradient matrices are
// finite and every routine is timed on its ordinary path; the size 4 gives
// the overdispersion of typical count data.
constexpr double kCountBeta[3] = {1.6, 0.3, -0.2};
constexpr double kCountSigma = 0.12;
constexpr double kTheta = 4.0;
constexpr double kR[3] = {1.0, 0.3, 0.5}; // packed factor R11, R21, R22
constexpr double kBeta2[2] = {1.0, 0.5};
constexpr double kSigmaE = 0.8;
// A probit probability matches a logit one at about 1/1.6 of the predictor.
constexpr double kProbitScale = 1.0 / 1.6;

class Rng {
public:
  explicit Rng(uint64_t seed) {
    for (uint64_t &w : s_) {
      seed += 0x9e3779b97f4a7c15ULL; // splitmix64 fills the state
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform on (0, 1): 53 random bits, shifted by half a step off 0.
  double unif() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double r = std::sqrt(-2.0 * std::log(unif()));
    const double a = 2.0 * M_PI * unif();
    spare_ = r * std::sin(a);
    has_spare_ = true;
    return r * std::cos(a);
  }
  int bernoulli(double prob) { return unif() < prob ? 1 : 0; }
  int binomial(int n, double prob) {
    int s = 0;
    for (int i = 0; i < n; ++i)
      s += bernoulli(prob);
    return s;
  }
  // Marsaglia-Tsang for shape >= 1.
  double gamma(double shape) {
    const double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
      double x, v;
      do {
        x = normal();
        v = 1.0 + c * x;
      } while (v <= 0.0);
      v = v * v * v;
      const double u = unif();
      if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v))
        return d * v;
    }
  }
  // Multiplication method; means here stay far below where exp(-mean)
  // loses precision.
  int poisson(double mean) {
    const double limit = std::exp(-mean);
    double prod = unif();
    int k = 0;
    while (prod > limit) {
      prod *= unif();
      ++k;
    }
    return k;
  }

private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
  double spare_ = 0.0;
  bool has_spare_ = false;
};

double inv_logit(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

std::unique_ptr<Data> generate(Resp resp, const Size &size) {
  auto d = std::make_unique<Data>();
  d->resp = resp;
  d->K = size.K;
  d->N = size.K * size.n;
  const int N = d->N;
  d->csize.assign(static_cast<size_t>(size.K), size.n);
  d->X.resize(static_cast<size_t>(N) * 3);
  d->Z.resize(static_cast<size_t>(N) * 2);
  Rng rng(0x5eed0000ULL + static_cast<uint64_t>(resp) * 1000003ULL +
          static_cast<uint64_t>(size.K) * 7919ULL + static_cast<uint64_t>(size.n));
  for (int t = 0; t < N; ++t) {
    d->X[t] = 1.0;
    d->X[t + N] = rng.normal();
    d->X[t + 2 * N] = rng.bernoulli(0.5);
    d->Z[t] = 1.0;
    d->Z[t + N] = d->X[t + N];
  }
  const auto fixed = [&](const double *beta, int t) {
    return beta[0] * d->X[t] + beta[1] * d->X[t + N] + beta[2] * d->X[t + 2 * N];
  };
  int t = 0;
  switch (resp) {
  case Resp::Binary:
  case Resp::Binomial:
    d->y.resize(N);
    d->trials.resize(N);
    for (int i = 0; i < size.K; ++i) {
      // Random intercept and slope with covariance R R^T; the one-effect
      // models see the slope as a little extra noise.
      const double z1 = rng.normal(), z2 = rng.normal();
      const double b1 = kR[0] * z1, b2 = kR[1] * z1 + kR[2] * z2;
      for (int j = 0; j < size.n; ++j, ++t) {
        const double prob = inv_logit(fixed(kBeta, t) + b1 + 0.2 * b2 * d->X[t + N]);
        const int n = resp == Resp::Binary ? 1 : 1 + static_cast<int>(rng.unif() * 10.0);
        d->trials[t] = n;
        d->y[t] = rng.binomial(n, prob);
      }
    }
    break;
  case Resp::Count:
    d->y.resize(N);
    d->offset.resize(N);
    for (int i = 0; i < size.K; ++i) {
      const double b = kCountSigma * rng.normal();
      for (int j = 0; j < size.n; ++j, ++t) {
        d->offset[t] = std::log(0.75 + 0.5 * rng.unif());
        const double mu = std::exp(d->offset[t] + fixed(kCountBeta, t) + b);
        d->y[t] = rng.poisson(mu * rng.gamma(kTheta) / kTheta);
      }
    }
    break;
  case Resp::TwoPart:
    d->ybin.resize(N);
    d->ycont.resize(N);
    d->X2.resize(static_cast<size_t>(N) * 2);
    for (int i = 0; i < size.K; ++i) {
      const double z1 = rng.normal(), z2 = rng.normal();
      const double b = kR[0] * z1, g = kR[1] * z1 + kR[2] * z2;
      for (int j = 0; j < size.n; ++j, ++t) {
        d->X2[t] = 1.0;
        d->X2[t + N] = d->X[t + N];
        d->ybin[t] = rng.bernoulli(inv_logit(fixed(kBeta, t) + b));
        d->ycont[t] =
            d->ybin[t] ? kBeta2[0] + kBeta2[1] * d->X2[t + N] + g + kSigmaE * rng.normal() : 0.0;
      }
    }
    break;
  }
  return d;
}

} // namespace

const Data &data_set(Resp resp, const Size &size) {
  static std::map<std::pair<int, std::string>, std::unique_ptr<Data>> cache;
  auto &slot = cache[{static_cast<int>(resp), size.name}];
  if (!slot)
    slot = generate(resp, size);
  return *slot;
}

void gauss_legendre(int M, std::vector<double> *nodes, std::vector<double> *weights) {
  nodes->assign(static_cast<size_t>(M), 0.0);
  weights->assign(static_cast<size_t>(M), 0.0);
  for (int i = 0; i < (M + 1) / 2; ++i) {
    // Tricomi's approximation of the i-th largest root as the start.
    double x = std::cos(M_PI * (i + 0.75) / (M + 0.5));
    double dp = 0.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0, p1 = x;
      for (int k = 2; k <= M; ++k) {
        const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      if (M == 1)
        p0 = 1.0;
      dp = M * (x * p1 - p0) / (x * x - 1.0);
      const double dx = p1 / dp;
      x -= dx;
      if (std::fabs(dx) < 1e-16)
        break;
    }
    const double w = 2.0 / ((1.0 - x * x) * dp * dp);
    (*nodes)[M - 1 - i] = x;
    (*nodes)[i] = -x;
    (*weights)[M - 1 - i] = w;
    (*weights)[i] = w;
  }
  if (M % 2 == 1)
    (*nodes)[M / 2] = 0.0;
}

const Points &points(int K, int M) {
  static std::map<std::pair<int, int>, std::unique_ptr<Points>> cache;
  auto &slot = cache[{K, M}];
  if (slot)
    return *slot;
  slot = std::make_unique<Points>();
  Points &pt = *slot;
  pt.M = M;
  gauss_legendre(M, &pt.nodes, &pt.weights);
  // Kronecker lattices (golden ratio in one dimension, the plastic-number
  // pair in two) under a random shift per cluster; any point that lands on
  // 0 is moved inside, as the rules need the open interval.
  constexpr double a1 = 0.6180339887498949, p1 = 0.7548776662466927, p2 = 0.5698402909980532;
  Rng rng(0xc0ffeeULL + static_cast<uint64_t>(K) * 31ULL + static_cast<uint64_t>(M));
  const auto frac = [](double v) {
    v -= std::floor(v);
    return v > 0.0 ? v : 0x1.0p-53;
  };
  pt.U1.resize(static_cast<size_t>(K) * M);
  pt.U2.resize(static_cast<size_t>(K) * M * 2);
  for (int i = 0; i < K; ++i) {
    const double s = rng.unif(), s1 = rng.unif(), s2 = rng.unif();
    for (int k = 0; k < M; ++k) {
      pt.U1[i + static_cast<size_t>(K) * k] = frac(s + k * a1);
      pt.U2[k + static_cast<size_t>(M) * i] = frac(s1 + k * p1);
      pt.U2[k + static_cast<size_t>(M) * (K + i)] = frac(s2 + k * p2);
    }
  }
  return pt;
}

std::vector<double> par_logit(const Data &) {
  return {kBeta[0], kBeta[1], kBeta[2], kSigma};
}
std::vector<double> par_probit(const Data &) {
  return {kBeta[0] * kProbitScale, kBeta[1] * kProbitScale, kBeta[2] * kProbitScale,
          kSigma * kProbitScale};
}
std::vector<double> par_pois(const Data &) {
  return {kCountBeta[0], kCountBeta[1], kCountBeta[2], kCountSigma};
}
std::vector<double> par_nb(const Data &) {
  return {kCountBeta[0], kCountBeta[1], kCountBeta[2], kCountSigma, std::log(kTheta)};
}
std::vector<double> par_two(const Data &) {
  return {kBeta[0], kBeta[1], kBeta[2], kR[0], kR[1], kR[2]};
}
std::vector<double> par_tp(const Data &) {
  return {kBeta[0], kBeta[1], kBeta[2], kBeta2[0], kBeta2[1], kR[0], kR[1], kR[2], kSigmaE};
}

} // namespace vbench
