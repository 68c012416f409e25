// Shared pieces of the adaptive-rule tests: simulated data sets, a uniform
// way to call the eight agq_* entry points, Gauss-Hermite rules for the
// standard normal, and a reference integral that shares nothing with the
// library: the joint log density written plainly in long double, its mode
// by golden-section search (the log density is concave in the effects for
// these families), and a dense trapezoid in the coordinates of the
// numerically estimated posterior spread.
#ifndef VELMORAN_TESTS_ADAPTIVE_FIXTURE_H
#define VELMORAN_TESTS_ADAPTIVE_FIXTURE_H

#include "agq_calls.h"
#include "velmoran.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace agqtest {

using LD = long double;

enum class Family { Logit, Probit, Poisson, NegBin };

inline const char *family_name(Family f) {
  switch (f) {
  case Family::Logit:
    return "logit";
  case Family::Probit:
    return "probit";
  case Family::Poisson:
    return "poisson";
  case Family::NegBin:
    return "negbin";
  }
  return "?";
}

// One data set of a model: rows cluster by cluster.
struct Data {
  Family family = Family::Logit;
  int dims = 1;
  int p = 0, N = 0, K = 0;
  std::vector<int> csize, y, trials;
  std::vector<double> X, Z, offset; // Z: empty (intercept), N (slope) or 2N values
  bool slope = false;

  int npar() const { return p + (dims == 1 ? 1 : 3) + (family == Family::NegBin ? 1 : 0); }
  bool counts() const { return family == Family::Poisson || family == Family::NegBin; }
};

struct Rule {
  int M = 0;
  std::vector<double> nodes, weights;
};

// Gauss-Hermite nodes and weights for the standard normal (weights sum to
// 1), from the orthonormal recurrence p_{k+1} = (x p_k - sqrt(k) p_{k-1}) /
// sqrt(k + 1): roots bracketed on a fine scan and polished by Newton
// (p_n' = sqrt(n) p_{n-1}); w_i = 1 / (n p_{n-1}(x_i)^2).
inline Rule hermite_rule(int M) {
  auto eval = [M](double x, double *prev) {
    double pm = 0.0, pk = 1.0;
    for (int k = 0; k < M; ++k) {
      const double next = (x * pk - std::sqrt(static_cast<double>(k)) * pm) / std::sqrt(k + 1.0);
      pm = pk;
      pk = next;
    }
    *prev = pm;
    return pk;
  };
  Rule r;
  r.M = M;
  const double edge = std::sqrt(4.0 * M + 2.0) + 1.0, dx = 1e-3;
  double prev, last = eval(-edge, &prev);
  for (double x = -edge + dx; x <= edge && static_cast<int>(r.nodes.size()) < M; x += dx) {
    const double v = eval(x, &prev);
    if ((v <= 0.0) != (last <= 0.0) || v == 0.0) {
      double root = x - dx * v / (v - last);
      for (int it = 0; it < 50; ++it) {
        const double f = eval(root, &prev);
        const double step = f / (std::sqrt(static_cast<double>(M)) * prev);
        root -= step;
        if (std::fabs(step) < 1e-15 * (1.0 + std::fabs(root)))
          break;
      }
      eval(root, &prev);
      r.nodes.push_back(root);
      r.weights.push_back(1.0 / (M * prev * prev));
    }
    last = v;
  }
  if (M % 2 == 1) // the middle node is 0 by symmetry
    r.nodes[static_cast<size_t>(M / 2)] = 0.0;
  return r;
}

// ---- The model written plainly, in long double ------------------------------

inline LD log_normal_cdf(LD x) {
  const LD s = sqrtl(2.0L);
  return x > 0 ? log1pl(-0.5L * erfcl(x / s)) : logl(0.5L * erfcl(-x / s));
}

// log density of observation t at linear predictor eta, less the constants
// the library leaves out.
inline LD log_density(const Data &d, size_t t, LD eta, LD log_theta) {
  const LD y = d.y[t];
  switch (d.family) {
  case Family::Logit: {
    const LD n = d.trials[t];
    const LD softplus = eta > 0 ? eta + log1pl(expl(-eta)) : log1pl(expl(eta));
    return y * eta - n * softplus;
  }
  case Family::Probit: {
    const LD f = static_cast<LD>(d.trials[t]) - y;
    return (y > 0 ? y * log_normal_cdf(eta) : 0.0L) + (f > 0 ? f * log_normal_cdf(-eta) : 0.0L);
  }
  case Family::Poisson:
    return y * eta - expl(eta);
  case Family::NegBin: {
    const LD theta = expl(log_theta);
    const LD log_sum = eta > log_theta ? eta + log1pl(expl(log_theta - eta))
                                       : log_theta + log1pl(expl(eta - log_theta));
    return lgammal(y + theta) - lgammal(theta) + y * eta + theta * log_theta -
           (y + theta) * log_sum;
  }
  }
  return 0.0L;
}

// The joint log density of cluster rows [start, start + size) in the
// standardized effects z: sum_t d(eta_t + Z_t F z) - |z|^2 / 2.
struct ClusterDensity {
  const Data &d;
  const std::vector<double> &par;
  size_t start, size;

  LD operator()(const LD *z) const {
    const int p = d.p;
    const size_t N = static_cast<size_t>(d.N);
    LD b1, b2 = 0;
    if (d.dims == 1) {
      b1 = par[p] * z[0];
    } else {
      b1 = par[p] * z[0];
      b2 = par[p + 1] * z[0] + par[p + 2] * z[1];
    }
    const LD log_theta = d.family == Family::NegBin ? par[static_cast<size_t>(d.npar() - 1)] : 0;
    LD sum = 0;
    for (size_t t = start; t < start + size; ++t) {
      LD eta = d.offset.empty() ? 0.0L : static_cast<LD>(d.offset[t]);
      for (int j = 0; j < p; ++j)
        eta += static_cast<LD>(d.X[t + N * static_cast<size_t>(j)]) * par[static_cast<size_t>(j)];
      if (d.dims == 1)
        eta += (d.Z.empty() ? 1.0L : static_cast<LD>(d.Z[t])) * b1;
      else
        eta += static_cast<LD>(d.Z[t]) * b1 + static_cast<LD>(d.Z[t + N]) * b2;
      sum += log_density(d, t, eta, log_theta);
    }
    LD zz = 0;
    for (int a = 0; a < d.dims; ++a)
      zz += z[a] * z[a];
    return sum - zz / 2;
  }
};

// Maximum of a concave function of one variable on [lo, hi].
inline LD golden_max(const std::function<LD(LD)> &f, LD lo, LD hi, LD *fmax) {
  const LD g = (sqrtl(5.0L) - 1) / 2;
  LD a = lo, b = hi, c = b - g * (b - a), e = a + g * (b - a);
  LD fc = f(c), fe = f(e);
  for (int it = 0; it < 120; ++it) {
    if (fc >= fe) {
      b = e;
      e = c;
      fe = fc;
      c = b - g * (b - a);
      fc = f(c);
    } else {
      a = c;
      c = e;
      fc = fe;
      e = a + g * (b - a);
      fe = f(e);
    }
  }
  const LD x = (a + b) / 2;
  *fmax = f(x);
  return x;
}

// Mode and curvature (the negative Hessian, by central differences) of a
// cluster's joint log density.
struct ModeInfo {
  LD z[2] = {0, 0};
  LD value = 0;
  LD H[3] = {1, 0, 1}; // packed 11, 21, 22
};

inline ModeInfo find_mode(const ClusterDensity &f, int dims) {
  ModeInfo m;
  const LD range = 40;
  if (dims == 1) {
    m.z[0] = golden_max([&](LD z) { return f(&z); }, -range, range, &m.value);
  } else {
    auto inner = [&](LD z1, LD *best) {
      LD v;
      const LD z2 = golden_max(
          [&](LD u) {
            const LD z[2] = {z1, u};
            return f(z);
          },
          -range, range, &v);
      *best = z2;
      return v;
    };
    LD z2 = 0;
    m.z[0] = golden_max([&](LD z1) { return inner(z1, &z2); }, -range, range, &m.value);
    inner(m.z[0], &z2);
    m.z[1] = z2;
    const LD z[2] = {m.z[0], m.z[1]};
    m.value = f(z);
  }
  const LD h = 1e-4L;
  auto at = [&](LD d1, LD d2) {
    const LD z[2] = {m.z[0] + d1, m.z[1] + d2};
    return f(z);
  };
  m.H[0] = -(at(h, 0) - 2 * m.value + at(-h, 0)) / (h * h);
  if (dims == 2) {
    m.H[2] = -(at(0, h) - 2 * m.value + at(0, -h)) / (h * h);
    m.H[1] = -(at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4 * h * h);
  }
  return m;
}

// log of the cluster integral E exp(sum_t d) over z ~ N(0, I), by the
// trapezoid rule on z = mode + C u with C C^T = H^-1, u on a square grid
// of spacing `step` reaching `reach` in every direction.
inline LD reference_cluster(const ClusterDensity &f, int dims, LD step = 0.1L, LD reach = 14) {
  const ModeInfo m = find_mode(f, dims);
  const LD log_2pi = logl(2 * 3.14159265358979323846264338327950288L);
  if (dims == 1) {
    const LD c = 1 / sqrtl(m.H[0]);
    LD sum = 0;
    for (LD u = -reach; u <= reach + step / 2; u += step) {
      const LD z = m.z[0] + c * u;
      sum += expl(f(&z) - m.value);
    }
    return m.value + logl(sum * step * c) - log_2pi / 2;
  }
  // Lower Cholesky factor of H^-1.
  const LD a = m.H[0], b = m.H[1], cc = m.H[2];
  const LD schur = a - b * b / cc;
  const LD C0 = 1 / sqrtl(schur), C1 = -b / (cc * sqrtl(schur)), C2 = 1 / sqrtl(cc);
  LD sum = 0;
  for (LD u = -reach; u <= reach + step / 2; u += step)
    for (LD v = -reach; v <= reach + step / 2; v += step) {
      const LD z[2] = {m.z[0] + C0 * u, m.z[1] + C1 * u + C2 * v};
      sum += expl(f(z) - m.value);
    }
  return m.value + logl(sum * step * step * C0 * C2) - log_2pi;
}

inline std::vector<size_t> starts_of(const Data &d) {
  std::vector<size_t> s(1, 0);
  for (int c : d.csize)
    s.push_back(s.back() + static_cast<size_t>(c));
  return s;
}

inline LD reference_loglik(const Data &d, const std::vector<double> &par, LD step, LD reach) {
  const std::vector<size_t> s = starts_of(d);
  LD total = 0;
  for (int i = 0; i < d.K; ++i) {
    const ClusterDensity f{d, par, s[static_cast<size_t>(i)],
                           static_cast<size_t>(d.csize[static_cast<size_t>(i)])};
    total += reference_cluster(f, d.dims, step, reach);
  }
  return total;
}

// ---- Calling the entry points ------------------------------------------------

struct Result {
  double loglik = 0;
  std::vector<double> grad, cluster_loglik, cluster_score, cluster_re, modes;
  double info[2] = {0, 0};
};

// Calls the entry point of d's model; with `cluster` every per-cluster
// output is requested.  `modes` (K x dims) is the warm start, in and out.
inline void evaluate(const Data &d, const std::vector<double> &par, const Rule &rule, Result *r,
                     bool cluster = false, std::vector<double> *modes = nullptr,
                     const double *control = nullptr) {
  const size_t K = static_cast<size_t>(d.K), np = static_cast<size_t>(d.npar());
  r->grad.assign(np, 0.0);
  const int recols = d.dims == 1 ? 2 : 5;
  if (cluster) {
    r->cluster_loglik.assign(K, 0.0);
    r->cluster_score.assign(K * np, 0.0);
    r->cluster_re.assign(K * static_cast<size_t>(recols), 0.0);
  }
  double *cl = cluster ? r->cluster_loglik.data() : nullptr;
  double *cs = cluster ? r->cluster_score.data() : nullptr;
  double *re = cluster ? r->cluster_re.data() : nullptr;
  double *md = modes ? modes->data() : nullptr;
  const double *Z = d.Z.empty() ? nullptr : d.Z.data();
  const double *off = d.offset.empty() ? nullptr : d.offset.data();
  const int *M = &rule.M;
  const double *nodes = rule.nodes.data(), *w = rule.weights.data();
  const bool two = d.dims == 2;
  switch (d.family) {
  case Family::Logit:
    (two ? via_eval::logit2 : via_eval::logit1)(
        par.data(), &d.p, d.X.data(), Z, d.y.data(), d.trials.data(), &d.N, d.csize.data(), &d.K,
        nodes, w, M, control, md, &r->loglik, r->grad.data(), cl, cs, re, r->info);
    break;
  case Family::Probit:
    (two ? via_eval::probit2 : via_eval::probit1)(
        par.data(), &d.p, d.X.data(), Z, d.y.data(), d.trials.data(), &d.N, d.csize.data(), &d.K,
        nodes, w, M, control, md, &r->loglik, r->grad.data(), cl, cs, re, r->info);
    break;
  case Family::Poisson:
    (two ? via_eval::pois2 : via_eval::pois1)(par.data(), &d.p, d.X.data(), Z, d.y.data(), &d.N,
                                              d.csize.data(), &d.K, off, nodes, w, M, control, md,
                                              &r->loglik, r->grad.data(), cl, cs, re, r->info);
    break;
  case Family::NegBin:
    (two ? via_eval::nb2 : via_eval::nb1)(par.data(), &d.p, d.X.data(), Z, d.y.data(), &d.N,
                                          d.csize.data(), &d.K, off, nodes, w, M, control, md,
                                          &r->loglik, r->grad.data(), cl, cs, re, r->info);
    break;
  }
}

// ---- Simulated data ------------------------------------------------------------

struct Scenario {
  Family family;
  int dims;
  int K, min_size, max_size;
  double sd;          // effect sd (first effect; second is sd / 2 with correlation 0.4)
  double intercept;   // fixed intercept
  int trials = 1;     // binomial trials per row
  bool slope = false; // one effect on a covariate instead of an intercept
  double theta = 2.0; // negative binomial size
  unsigned seed = 1;
};

inline Data simulate(const Scenario &s) {
  std::mt19937 gen(s.seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_int_distribution<int> size(s.min_size, s.max_size);
  Data d;
  d.family = s.family;
  d.dims = s.dims;
  d.p = 2;
  d.K = s.K;
  d.slope = s.slope;
  for (int i = 0; i < s.K; ++i)
    d.csize.push_back(size(gen));
  for (int c : d.csize)
    d.N += c;
  const size_t N = static_cast<size_t>(d.N);
  d.X.assign(2 * N, 1.0);
  std::vector<double> x2(N);
  for (size_t t = 0; t < N; ++t)
    d.X[N + t] = normal(gen);
  if (s.dims == 2 || s.slope) {
    d.Z.assign(s.dims == 2 ? 2 * N : N, 1.0);
    for (size_t t = 0; t < N; ++t)
      d.Z[(s.dims == 2 ? N : 0) + t] = normal(gen);
  }
  if (d.counts()) {
    d.offset.resize(N);
    for (size_t t = 0; t < N; ++t)
      d.offset[t] = 0.2 * normal(gen);
  }
  size_t t = 0;
  for (int i = 0; i < s.K; ++i) {
    const double z1 = normal(gen), z2 = normal(gen);
    const double b1 = s.sd * z1, b2 = 0.5 * s.sd * (0.4 * z1 + std::sqrt(1 - 0.16) * z2);
    for (int k = 0; k < d.csize[static_cast<size_t>(i)]; ++k, ++t) {
      double eta = s.intercept + 0.5 * d.X[N + t] + (d.offset.empty() ? 0.0 : d.offset[t]);
      if (s.dims == 1)
        eta += (d.Z.empty() ? 1.0 : d.Z[t]) * b1;
      else
        eta += d.Z[t] * b1 + d.Z[N + t] * b2;
      switch (s.family) {
      case Family::Logit:
      case Family::Probit: {
        const double pi = s.family == Family::Logit ? 1.0 / (1.0 + std::exp(-eta))
                                                    : 0.5 * std::erfc(-eta / std::sqrt(2.0));
        std::binomial_distribution<int> draw(s.trials, pi);
        d.trials.push_back(s.trials);
        d.y.push_back(draw(gen));
        break;
      }
      case Family::Poisson: {
        std::poisson_distribution<int> draw(std::exp(eta));
        d.y.push_back(draw(gen));
        break;
      }
      case Family::NegBin: {
        std::gamma_distribution<double> g(s.theta, std::exp(eta) / s.theta);
        std::poisson_distribution<int> draw(g(gen));
        d.y.push_back(draw(gen));
        break;
      }
      }
    }
  }
  return d;
}

// Parameters of a data set: the fixed effects, then sd or the factor, then
// log theta.
inline std::vector<double> parameters(const Data &d, double intercept, double sd,
                                      double log_theta = std::log(2.0)) {
  std::vector<double> par = {intercept, 0.45};
  if (d.dims == 1) {
    par.push_back(sd);
  } else {
    par.push_back(sd);
    par.push_back(0.2 * sd);
    par.push_back(0.45 * sd);
  }
  if (d.family == Family::NegBin)
    par.push_back(log_theta);
  return par;
}

} // namespace agqtest

#endif
