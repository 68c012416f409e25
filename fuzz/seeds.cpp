// Writes the seed corpora of the fuzz targets: fuzz_seeds <dir> creates
// <dir>/<target>/<case>.  The cases follow the native test fixtures: uneven
// clusters with an empty one, p = 0, 1 and 3, one to ten points, the
// degenerate layouts (K = 0, M = 0), the arithmetic breakdowns that the log
// scale repairs (probabilities that round to 1, exp overflow and underflow,
// integrals that underflow or overflow), and sizes the argument checks
// refuse.  Each case is encoded with the same code the targets decode.
#include "codec.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>

using namespace vfuzz;

namespace {

std::string root;

void save(const std::string &target, const std::string &name, const Writer &w) {
  const std::string dir = root + "/" + target;
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(w.bytes.data(), 1, w.bytes.size(), f);
  std::fclose(f);
}

// Gauss-Legendre rule on (-1, 1) by Newton iteration on the three-term
// recurrence.
void gauss_legendre(int M, std::vector<double> *x, std::vector<double> *w) {
  x->assign(size_t(M), 0.0);
  w->assign(size_t(M), 0.0);
  for (int i = 0; i < M; ++i) {
    double z = std::cos(M_PI * (i + 0.75) / (M + 0.5)), dp = 0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1, p1 = z;
      for (int k = 2; k <= M; ++k) {
        const double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      if (M == 1) {
        p1 = z;
        p0 = 1;
      }
      dp = M * (z * p1 - p0) / (z * z - 1);
      const double dz = p1 / dp;
      z -= dz;
      if (std::fabs(dz) < 1e-16)
        break;
    }
    (*x)[size_t(M - 1 - i)] = z;
    (*w)[size_t(M - 1 - i)] = 2 / ((1 - z * z) * dp * dp);
  }
}

// A small deterministic generator for designs and responses.
struct Lcg {
  uint64_t s;
  double uniform() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(s >> 11) * 0x1p-53;
  }
  int below(int n) { return int(uniform() * n); }
};

struct Layout {
  std::vector<int> csize;
  int N = -1; // -1: the sum
  int M = 5;
  int p = 1;
};

int sum(const std::vector<int> &v) {
  int s = 0;
  for (int x : v)
    s += x;
  return s;
}

void write_layout(Writer &w, const Layout &L) {
  w.size(int(L.csize.size()), 0, kMaxK);
  for (int s : L.csize)
    w.size(s, 0, kMaxCluster);
  if (L.N < 0 || L.N == sum(L.csize)) {
    w.byte(0); // N is the sum
  } else {
    w.byte(255);
    w.size(L.N, 0, 60);
  }
}

std::vector<double> design(Lcg &g, int N, int p) {
  std::vector<double> X(static_cast<size_t>(N * p));
  for (int j = 0; j < p; ++j)
    for (int t = 0; t < N; ++t)
      X[size_t(t + N * j)] = j == 0 ? 1.0 : std::round((g.uniform() * 4 - 2) * 16) / 16;
  return X;
}

std::vector<double> qmc(int n, Lcg &g) {
  std::vector<double> U(static_cast<size_t>(n));
  for (double &u : U)
    u = 0.0025 + 0.995 * g.uniform();
  return U;
}

// ---- binary ------------------------------------------------------------------

struct BinaryCase {
  std::string name;
  int routine; // 0..8 as in fuzz_binary.cpp
  Layout L;
  double sigma = 0.8;
  double eta_shift = 0; // added to the intercept
  int trials = 3;       // trial count of every observation (0: binary 0/1 data)
  bool all_success = false;
  int eps_code = 0; // >= 216: store eps_value in eps
  double eps_value = 0;
};

void binary_case(const BinaryCase &c) {
  Writer w;
  Lcg g{uint64_t(c.routine) * 977 + c.name.size()};
  const Layout &L = c.L;
  const int N = L.N < 0 ? sum(L.csize) : L.N;
  const bool qmc_rule = c.routine == 0 || c.routine == 2 || c.routine == 4;
  w.byte(uint8_t(c.routine));
  w.size(L.p, 0, kMaxP);
  write_layout(w, L);
  w.size(L.M, 0, kMaxM);
  if (c.routine >= 6) {
    w.byte(uint8_t(c.eps_code));
    if (c.eps_code >= 216)
      w.value(c.eps_value, Kind::real);
  }
  std::vector<double> par;
  for (int j = 0; j < L.p; ++j)
    par.push_back(j == 0 ? -0.5 + c.eta_shift : 0.25 * j);
  par.push_back(c.sigma);
  w.values(par, Kind::real);
  w.values(design(g, N, L.p), Kind::real);
  std::vector<int> y(static_cast<size_t>(N)), n(static_cast<size_t>(N));
  for (int t = 0; t < N; ++t) {
    n[size_t(t)] = c.trials == 0 ? 1 : c.trials;
    y[size_t(t)] = c.all_success ? n[size_t(t)] : g.below(n[size_t(t)] + 1);
  }
  w.counts(y, false);
  w.counts(n, false);
  if (qmc_rule) {
    w.values(qmc(int(L.csize.size()) * L.M, g), Kind::unit);
  } else {
    std::vector<double> x, wt;
    gauss_legendre(L.M, &x, &wt);
    w.values(x, Kind::node);
    w.values(wt, Kind::weight);
  }
  if (c.routine == 4 || c.routine == 5 || c.routine == 8)
    for (int j = 0; j <= L.p; ++j)
      w.value(j == 0 ? 1.5 : 0.0, Kind::real);
  save("binary", c.name, w);
}

void binary_seeds() {
  const char *names[] = {"lik_QMC1",       "lik_GH1",         "grad_QMC1",
                         "grad_GH1",       "grad_tot_QMC1",   "grad_tot_GH1",
                         "lik_GH1_probit", "grad_GH1_probit", "grad_tot_GH1_probit"};
  for (int r = 0; r < 9; ++r) {
    const std::string n = names[r];
    for (int p : {0, 1, 3})
      binary_case({n + "_uneven_p" + std::to_string(p), r, {{3, 0, 5, 2}, -1, 5, p}});
    binary_case({n + "_binary_M10", r, {{4, 6, 1}, -1, 10, 2}, 1.2, 0, 0});
    binary_case({n + "_K0", r, {{}, -1, 5, 1}});
    binary_case({n + "_M0", r, {{2, 3}, -1, 0, 1}});
    binary_case({n + "_M1", r, {{2, 3}, -1, 1, 1}});
    binary_case({n + "_sigma0", r, {{2, 3}, -1, 5, 1}, 0.0});
    binary_case({n + "_prob_rounds_to_1", r, {{3, 2}, -1, 5, 1}, 0.5, 40.5, 4, true});
    binary_case({n + "_exp_overflow", r, {{3}, -1, 5, 1}, 0.5, 720, 2, true});
    binary_case({n + "_exp_underflow", r, {{3}, -1, 5, 1}, 0.5, -760, 2});
    binary_case({n + "_integral_underflows", r, {{30, 30}, -1, 5, 1}, 0.3, 0, 150});
    binary_case({n + "_sizes_disagree", r, {{3, 4}, 9, 5, 1}});
    binary_case({n + "_negative_csize", r, {{3, -1, 2}, 4, 5, 1}});
  }
  for (int r = 6; r < 9; ++r) {
    BinaryCase c{std::string(names[r]) + "_eps_changed", r, {{3, 2}, -1, 5, 1}, 0.8, 3, 2, true};
    c.eps_code = 255;
    c.eps_value = 0.125;
    binary_case(c);
  }
}

// ---- count -------------------------------------------------------------------

struct CountCase {
  std::string name;
  int routine; // 0..7 as in fuzz_count.cpp
  Layout L;
  double sigma = 0.6;
  double intercept = 0.3;
  int count_hi = 6; // counts drawn from 0 .. count_hi - 1 (or all equal to it)
  bool constant = false;
  double log_theta = 1.0;
};

void count_case(const CountCase &c) {
  Writer w;
  Lcg g{uint64_t(c.routine) * 131 + c.name.size()};
  const Layout &L = c.L;
  const int N = L.N < 0 ? sum(L.csize) : L.N;
  const bool qmc_rule = c.routine % 2 == 0;
  const bool nb = c.routine >= 4;
  w.byte(uint8_t(c.routine));
  w.size(L.p, 0, kMaxP);
  write_layout(w, L);
  w.size(L.M, 0, kMaxM);
  std::vector<double> par;
  for (int j = 0; j < L.p; ++j)
    par.push_back(j == 0 ? c.intercept : -0.125 * j);
  par.push_back(c.sigma);
  if (nb)
    par.push_back(c.log_theta);
  w.values(par, Kind::real);
  w.values(design(g, N, L.p), Kind::real);
  std::vector<int> y(static_cast<size_t>(N));
  for (int &v : y)
    v = c.constant ? c.count_hi : g.below(c.count_hi);
  w.counts(y, false);
  std::vector<double> off(static_cast<size_t>(N));
  for (double &o : off)
    o = std::round(g.uniform() * 8) / 16;
  w.values(off, Kind::real);
  if (qmc_rule) {
    w.values(qmc(int(L.csize.size()) * L.M, g), Kind::unit);
  } else {
    std::vector<double> x, wt;
    gauss_legendre(L.M, &x, &wt);
    w.values(x, Kind::node);
    w.values(wt, Kind::weight);
  }
  save("count", c.name, w);
}

void count_seeds() {
  const char *names[] = {"lik_pois_QMC1", "lik_pois_GH1", "grad_pois_QMC1", "grad_pois_GH1",
                         "lik_nb_QMC1",   "lik_nb_GH1",   "grad_nb_QMC1",   "grad_nb_GH1"};
  for (int r = 0; r < 8; ++r) {
    const std::string n = names[r];
    for (int p : {0, 1, 3})
      count_case({n + "_uneven_p" + std::to_string(p), r, {{3, 0, 5, 2}, -1, 6, p}});
    count_case({n + "_K0", r, {{}, -1, 5, 1}});
    count_case({n + "_M0", r, {{2, 3}, -1, 0, 1}});
    count_case({n + "_node_loglik_above_709", r, {{5}, -1, 8, 0}, 0.3, 0, 60, true});
    count_case({n + "_integral_underflows", r, {{30, 30}, -1, 5, 1}, 0.3, 3.0, 2, true});
    count_case({n + "_mu_overflow", r, {{3}, -1, 5, 1}, 0.2, 712, 2});
    count_case({n + "_mu_underflow", r, {{4}, -1, 5, 1}, 0.5, -800, 3});
    count_case({n + "_large_log_theta", r, {{3, 2}, -1, 5, 1}, 0.6, 0.3, 6, false, 40});
    count_case({n + "_sizes_disagree", r, {{3, 4}, 6, 5, 1}});
  }
}

// ---- two-effect --------------------------------------------------------------

struct TwoEffectCase {
  std::string name;
  int routine; // 0..3 as in fuzz_two_effect.cpp
  Layout L;
  double R11 = 0.9, R21 = 0.3, R22 = 0.5;
  int q = 3;
  double intercept = -0.4;
  int trials = 3;
  bool all_success = false;
};

void two_effect_case(const TwoEffectCase &c) {
  Writer w;
  Lcg g{uint64_t(c.routine) * 313 + c.name.size()};
  const Layout &L = c.L;
  const int N = L.N < 0 ? sum(L.csize) : L.N;
  const bool qmc_rule = c.routine % 2 == 0;
  w.byte(uint8_t(c.routine));
  w.size(L.p, 0, kMaxP);
  if (c.q == 3) {
    w.byte(0);
  } else {
    w.byte(255);
    w.size(c.q, 0, 7);
  }
  write_layout(w, L);
  w.size(L.M, 0, kMaxM);
  std::vector<double> par;
  for (int j = 0; j < L.p; ++j)
    par.push_back(j == 0 ? c.intercept : 0.5 / j);
  for (double v : {c.R11, c.R21, c.R22, 0.75, 0.5, -0.25, 1.25})
    if (par.size() < size_t(L.p + (c.q < 0 ? 0 : c.q)))
      par.push_back(v);
  w.values(par, Kind::real);
  w.values(design(g, N, L.p), Kind::real);
  std::vector<double> Z = design(g, N, 2);
  w.values(Z, Kind::real);
  std::vector<int> y(static_cast<size_t>(N)), n(size_t(N), c.trials);
  for (int t = 0; t < N; ++t)
    y[size_t(t)] = c.all_success ? c.trials : g.below(c.trials + 1);
  w.counts(y, false);
  w.counts(n, false);
  if (qmc_rule) {
    w.values(qmc(2 * int(L.csize.size()) * L.M, g), Kind::unit);
  } else {
    std::vector<double> x, wt;
    gauss_legendre(L.M, &x, &wt);
    w.values(x, Kind::node);
    w.values(wt, Kind::weight);
  }
  save("two_effect", c.name, w);
}

void two_effect_seeds() {
  const char *names[] = {"lik_QMC2", "lik_GH2", "grad_QMC2", "grad_GH2"};
  for (int r = 0; r < 4; ++r) {
    const std::string n = names[r];
    for (int p : {0, 1, 3})
      two_effect_case({n + "_uneven_p" + std::to_string(p), r, {{3, 0, 5, 2}, -1, 5, p}});
    two_effect_case({n + "_K0", r, {{}, -1, 4, 1}});
    two_effect_case({n + "_M0", r, {{2, 3}, -1, 0, 1}});
    two_effect_case({n + "_R21_R22_zero", r, {{3, 2}, -1, 6, 1}, 0.8, 0, 0});
    two_effect_case(
        {n + "_prob_rounds_to_1", r, {{3, 2}, -1, 4, 1}, 0.5, 0.1, 0.1, 3, 40.5, 4, true});
    two_effect_case(
        {n + "_integral_underflows", r, {{30, 30}, -1, 4, 1}, 0.3, 0.1, 0.2, 3, 0, 150});
    for (int q : {2, 4, 6})
      two_effect_case({n + "_q" + std::to_string(q), r, {{2, 3}, -1, 4, 1}, 0.9, 0.3, 0.5, q});
    two_effect_case({n + "_sizes_disagree", r, {{3, 4}, 6, 4, 1}});
  }
}

// ---- two-part ----------------------------------------------------------------

struct TwoPartCase {
  std::string name;
  bool lik;
  Layout L;
  int p2 = 1;
  double R11 = 0.8, R21 = 0.4, R22 = 0.6, sigma_e = 0.7;
  int q = 3;
  int plen_extra = 0; // plen = p1 + p2 + 4 + extra; negative: that much too short
  double occ_shift = 0;
  int ones = 2; // ybin_t = 1 for t % ones != 0 (1: none, 0: all)
};

void two_part_case(const TwoPartCase &c) {
  Writer w;
  Lcg g{(c.lik ? 7u : 11u) + c.name.size()};
  const Layout &L = c.L;
  const int N = L.N < 0 ? sum(L.csize) : L.N;
  const int p1 = L.p, p2 = c.p2;
  w.byte(c.lik ? 0 : 1);
  w.size(p1, 0, 4);
  w.size(p2, 0, 4);
  if (c.q == 3) {
    w.byte(0);
  } else {
    w.byte(255);
    w.size(c.q, 0, 7);
  }
  const int plen = p1 + p2 + 4 + c.plen_extra;
  if (c.plen_extra >= 0 && c.plen_extra <= 2) {
    w.byte(uint8_t(c.plen_extra));
  } else {
    w.byte(255);
    w.size(plen, 0, 14);
  }
  write_layout(w, L);
  w.size(L.M, 0, kMaxM);
  std::vector<double> par;
  for (int j = 0; j < p1; ++j)
    par.push_back(j == 0 ? -0.2 + c.occ_shift : 0.3);
  for (int j = 0; j < p2; ++j)
    par.push_back(j == 0 ? 1.0 : -0.5);
  par.push_back(c.R11);
  par.push_back(c.R21);
  par.push_back(c.R22);
  while (int(par.size()) < plen - 1)
    par.push_back(0.0);
  if (int(par.size()) < plen)
    par.push_back(c.sigma_e);
  par.resize(size_t(plen < 0 ? 0 : plen));
  w.values(par, Kind::real);
  w.values(design(g, N, p1), Kind::real);
  w.values(design(g, N, p2), Kind::real);
  std::vector<int> ybin(static_cast<size_t>(N));
  for (int t = 0; t < N; ++t)
    ybin[size_t(t)] = c.ones == 0 ? 1 : (t % c.ones != 0 ? 1 : 0);
  w.counts(ybin, true);
  std::vector<double> ycont(static_cast<size_t>(N));
  for (double &v : ycont)
    v = std::round((1 + g.uniform()) * 16) / 16;
  w.values(ycont, Kind::real);
  std::vector<double> x, wt;
  gauss_legendre(L.M, &x, &wt);
  w.values(x, Kind::node);
  w.values(wt, Kind::weight);
  save("two_part", c.name, w);
}

void two_part_seeds() {
  for (bool lik : {true, false}) {
    const std::string n = lik ? "lik_tp_GH1" : "grad_tp_GH1";
    for (int p : {0, 1, 3})
      two_part_case({n + "_uneven_p" + std::to_string(p), lik, {{3, 0, 5, 2}, -1, 6, p}, p});
    two_part_case({n + "_K0", lik, {{}, -1, 4, 1}});
    two_part_case({n + "_M0", lik, {{2, 3}, -1, 0, 1}});
    two_part_case({n + "_M1", lik, {{2, 3}, -1, 1, 1}});
    two_part_case({n + "_uncorrelated", lik, {{3, 2}, -1, 5, 1}, 1, 0.8, 0.0});
    two_part_case(
        {n + "_no_occurrences", lik, {{3, 2}, -1, 5, 1}, 1, 0.8, 0.4, 0.6, 0.7, 3, 0, 0, 1});
    two_part_case({n + "_long_par", lik, {{3, 2}, -1, 5, 1}, 1, 0.8, 0.4, 0.6, 0.7, 3, 2});
    two_part_case(
        {n + "_prob_rounds_to_1", lik, {{3, 2}, -1, 5, 1}, 1, 0.5, 0.2, 0.3, 0.7, 3, 0, 40.5, 0});
    two_part_case(
        {n + "_gh_sum_overflows", lik, {{30}, -1, 5, 1}, 1, 3.0, 2.5, 0.05, 0.05, 3, 0, 0, 0});
    two_part_case({n + "_q4", lik, {{2, 3}, -1, 4, 1}, 1, 0.8, 0.4, 0.6, 0.7, 4});
    two_part_case({n + "_plen_short", lik, {{2, 3}, -1, 4, 1}, 1, 0.8, 0.4, 0.6, 0.7, 3, -1});
    two_part_case({n + "_sizes_disagree", lik, {{3, 4}, 6, 4, 1}});
  }
}

// ---- adaptive ------------------------------------------------------------------

// Gauss-Hermite rule for the standard normal: the zeros of the orthonormal
// Hermite polynomial h_M by bisection inside the brackets that the zeros of
// h_(M-1) give, weights 1 / (M h_(M-1)(x)^2), summing to 1.
double hermite(int n, double x, double *previous) {
  double hm = 0.0, h = 1.0;
  for (int k = 0; k < n; ++k) {
    const double next = (x * h - std::sqrt(double(k)) * hm) / std::sqrt(k + 1.0);
    hm = h;
    h = next;
  }
  *previous = hm;
  return h;
}

void gauss_hermite(int M, std::vector<double> *x, std::vector<double> *w) {
  std::vector<double> roots;
  for (int n = 1; n <= M; ++n) {
    const double bound = std::sqrt(4.0 * n + 2.0) + 1.0;
    std::vector<double> edges{-bound};
    edges.insert(edges.end(), roots.begin(), roots.end());
    edges.push_back(bound);
    std::vector<double> next;
    for (size_t k = 0; k + 1 < edges.size(); ++k) {
      double lo = edges[k], hi = edges[k + 1], prev;
      const bool positive = hermite(n, lo, &prev) > 0.0;
      for (int it = 0; it < 200; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi)
          break;
        ((hermite(n, mid, &prev) > 0.0) == positive ? lo : hi) = mid;
      }
      next.push_back(0.5 * (lo + hi));
    }
    roots = next;
  }
  x->assign(size_t(M), 0.0);
  w->assign(size_t(M), 0.0);
  for (int k = 0; k < M; ++k) {
    const double v =
        2 * k + 1 == M ? 0.0 : (2 * k < M ? roots[size_t(k)] : -roots[size_t(M - 1 - k)]);
    double prev;
    hermite(M, v, &prev);
    (*x)[size_t(k)] = v;
    (*w)[size_t(k)] = 1.0 / (M * prev * prev);
  }
}

struct AdaptiveCase {
  std::string name;
  int routine;         // 0..8 as in fuzz_adaptive.cpp
  Layout L;            // p: p (p1 for the two-part model)
  int p2 = 1;          // two-part amount coefficients
  uint8_t mask = 0x7f; // outputs present: all
  uint8_t options = 0; // bit 0 Z (one effect), bit 1 offset, bit 2 control
  uint8_t drop = 0;    // >= 240: a required argument passed as NULL
  double tolerance_code = 10, cap = 50;
  std::vector<double> factor = {}; // replaces the effect parameters
  double start = std::nan("");     // warm start of every mode
};

void adaptive_case(const AdaptiveCase &c) {
  Writer w;
  Lcg g{uint64_t(c.routine) * 131 + c.name.size()};
  const Layout &L = c.L;
  const int N = L.N < 0 ? sum(L.csize) : L.N, K = int(L.csize.size());
  const bool tp = c.routine == 8, binomial = c.routine % 4 < 2 && !tp;
  const bool nb = c.routine == 3 || c.routine == 7;
  const int dims = c.routine >= 4 && c.routine <= 7 ? 2 : 1;
  w.byte(uint8_t(c.routine));
  w.byte(c.mask);
  w.byte(c.options);
  w.byte(c.drop);
  w.size(L.p, 0, kMaxP);
  if (tp)
    w.size(c.p2, 0, kMaxP);
  write_layout(w, L);
  w.size(L.M, 0, kMaxM);
  if (c.options & 4) {
    w.byte(uint8_t(c.tolerance_code));
    w.size(int(c.cap), 1, 60);
  }
  std::vector<double> par;
  for (int j = 0; j < L.p; ++j)
    par.push_back(j == 0 ? -0.5 : 0.25 * j);
  if (tp)
    for (int j = 0; j < c.p2; ++j)
      par.push_back(j == 0 ? 1.0 : -0.25);
  std::vector<double> effects = c.factor;
  if (effects.empty())
    effects = tp          ? std::vector<double>{0.8, 0.375, 0.625, 0.75}
              : dims == 1 ? std::vector<double>{0.75}
                          : std::vector<double>{0.75, -0.25, 0.5};
  par.insert(par.end(), effects.begin(), effects.end());
  if (nb)
    par.push_back(1.0);
  w.values(par, Kind::real);
  w.values(design(g, N, L.p), Kind::real);
  if (tp)
    w.values(design(g, N, c.p2), Kind::real);
  if (dims == 2 || (!tp && (c.options & 1)))
    w.values(design(g, N, dims), Kind::real); // a column of ones, then a covariate
  std::vector<int> y(static_cast<size_t>(N)), n(static_cast<size_t>(N));
  for (int t = 0; t < N; ++t) {
    n[size_t(t)] = 1 + g.below(4);
    y[size_t(t)] = tp ? g.below(2) : binomial ? g.below(n[size_t(t)] + 1) : g.below(8);
  }
  w.counts(y, tp);
  if (binomial)
    w.counts(n, false);
  if (tp) {
    std::vector<double> amounts(static_cast<size_t>(N));
    for (double &a : amounts)
      a = std::round((1.0 + g.uniform()) * 16) / 16;
    w.values(amounts, Kind::real);
  }
  if (!tp && !binomial && (c.options & 2)) {
    std::vector<double> offset(static_cast<size_t>(N));
    for (double &o : offset)
      o = std::round((g.uniform() - 0.5) * 16) / 16;
    w.values(offset, Kind::real);
  }
  std::vector<double> x, wt;
  gauss_hermite(L.M, &x, &wt);
  w.values(x, Kind::real);
  w.values(wt, Kind::weight);
  for (int i = 0; i < K * dims; ++i)
    w.value(c.start, Kind::real);
  save("adaptive", c.name, w);
}

void adaptive_seeds() {
  const char *names[] = {"agq_logit1",  "agq_probit1", "agq_pois1", "agq_nb1", "agq_logit2",
                         "agq_probit2", "agq_pois2",   "agq_nb2",   "agq_tp1"};
  for (int r = 0; r < 9; ++r) {
    const std::string n = names[r];
    for (int p : {0, 1, 3})
      adaptive_case({n + "_uneven_p" + std::to_string(p), r, {{3, 0, 5, 2}, -1, 10, p}});
    adaptive_case({n + "_laplace", r, {{4, 6, 1}, -1, 1, 2}});
    adaptive_case({n + "_K0", r, {{}, -1, 5, 1}});
    adaptive_case({n + "_loglik_only", r, {{3, 2}, -1, 7, 1}, 1, 0x02});
    adaptive_case({n + "_warm", r, {{3, 2}, -1, 7, 1}, 1, 0x7f, 0, 0, 10, 50, {}, 0.5});
    adaptive_case({n + "_control_covariates", r, {{3, 2}, -1, 7, 1}, 1, 0x7f, 7, 0, 8, 20});
    adaptive_case({n + "_control_refused", r, {{3, 2}, -1, 7, 1}, 1, 0x7f, 4, 0, 250, 20});
    adaptive_case({n + "_null_argument", r, {{3, 2}, -1, 5, 2}, 1, 0x7f, 0, 250});
    adaptive_case({n + "_M0", r, {{2, 3}, -1, 0, 1}});
    adaptive_case({n + "_sizes_disagree", r, {{3, 4}, 9, 5, 1}});
    adaptive_case({n + "_large_cluster", r, {{30, 30, 1}, -1, 6, 2}});
  }
  // Degenerate factors are defined models.
  adaptive_case({"agq_logit1_sigma0", 0, {{3, 2}, -1, 5, 1}, 1, 0x7f, 0, 0, 10, 50, {0.0}});
  adaptive_case(
      {"agq_logit2_singular", 4, {{3, 2}, -1, 5, 1}, 1, 0x7f, 0, 0, 10, 50, {0.75, 0.5, 0.0}});
  for (int e = 0; e < 3; ++e) {
    std::vector<double> f = {0.8, 0.375, 0.625, 0.75};
    f[size_t(e == 0 ? 0 : e == 1 ? 1 : 2)] = 0.0;
    adaptive_case({"agq_tp1_factor_entry" + std::to_string(e) + "_0",
                   8,
                   {{3, 2}, -1, 5, 1},
                   1,
                   0x7f,
                   0,
                   0,
                   10,
                   50,
                   f});
  }
}

// ---- helpers -----------------------------------------------------------------

void helper_seeds() {
  Lcg g{5};
  auto vals = [&](Writer &w, int n) {
    for (int i = 0; i < n; ++i)
      w.value(std::round((g.uniform() * 8 - 4) * 16) / 16, Kind::real);
  };
  auto dim = [](Writer &w, int v) { w.size(v, -2, 6); };
  for (int n : {0, 3, -1}) {
    Writer w;
    w.byte(0);
    dim(w, n);
    vals(w, n > 0 ? n : 0);
    save("helpers", "iniz_" + std::to_string(n < 0 ? 100 - n : n), w);
  }
  const int mp[][4] = {{2, 2, 2, 1}, {2, 2, 2, 2}, {3, 2, 2, 4}, {2, 0, 0, 2},
                       {2, 3, 2, 2}, {0, 3, 2, 2}, {1, 4, 4, 1}};
  for (const auto &s : mp) {
    Writer w;
    w.byte(1);
    for (int d : s)
      dim(w, d);
    vals(w, s[0] * s[1] + s[2] * s[3] + s[0] * s[3]);
    save("helpers",
         "matprod_" + std::to_string(s[0]) + std::to_string(s[1]) + std::to_string(s[2]) +
             std::to_string(s[3]),
         w);
  }
  for (const auto &s : {std::pair<int, int>{2, 3}, {2, 2}, {0, 3}}) {
    Writer w;
    w.byte(2);
    dim(w, s.first);
    dim(w, s.second);
    vals(w, 2 * s.first * s.second);
    save("helpers", "trasp_" + std::to_string(s.first) + std::to_string(s.second), w);
  }
  for (int q : {3, 4, 5, 1, 6, 0, -1}) {
    Writer w;
    w.byte(3);
    w.size(q, -3, 12);
    int d = 0;
    while ((d + 1) * (d + 2) / 2 <= q)
      ++d;
    vals(w, d * (d + 1) / 2 + d * d);
    save("helpers", "getRt_q" + std::to_string(q < 0 ? 100 - q : q), w);
  }
}

// ---- regressions -----------------------------------------------------------
//
// Inputs of past findings, written as the cases they reduce to.  Each file
// must pass its target.

// A Poisson cluster whose second point has a mean just below the double
// limit (eta = 709.6): its node log-likelihood -exp(709.6) is finite, its
// shifted weight exp(l - max) is exactly 0, but its score sum
// X (y - mu) = 2 (0 - 1.5e308) overflows to -Inf.  The log-scale pass added
// 0 * -Inf = NaN to the derivative; the true derivative is that of the first
// point alone.
void poisson_score_overflow(int routine, const std::string &name) {
  Writer w;
  const double z = 0.67448975019608171; // qnorm(0.75)
  const double sigma = 709.6 / (2 * z), beta = 709.6 / 4;
  w.byte(uint8_t(routine));
  w.size(1, 0, kMaxP);
  write_layout(w, {{1}, -1, 2, 1});
  w.size(2, 0, kMaxM);
  w.values({beta, sigma}, Kind::real);
  w.value(2.0, Kind::real); // X
  w.count(0, false);        // y
  w.value(0.0, Kind::real); // offset
  if (routine % 2 == 0) {
    w.values({0.25, 0.75}, Kind::unit);
  } else {
    w.values({-0.5, 0.5}, Kind::node);
    w.values({1.0, 1.0}, Kind::weight);
  }
  save("count", name, w);
}

// A negative binomial observation (theta = 1, y = 170, offset 709) at two
// points where mu is finite but (y + theta) mu overflows: the score factor
// came out -Inf, and with observations of both signs of X the point sum
// became NaN.  Two observations with X = 1 and X = -1 give that NaN.
void negbin_product_overflow(int routine, const std::string &name) {
  Writer w;
  w.byte(uint8_t(routine));
  w.size(1, 0, kMaxP);
  write_layout(w, {{2}, -1, 2, 1});
  w.size(2, 0, kMaxM);
  w.values({0.0, 0.5, 0.0}, Kind::real);
  w.values({1.0, -1.0}, Kind::real); // X
  w.counts({170, 170}, false);       // y
  w.values({709.0, 709.0}, Kind::real);
  if (routine % 2 == 0) {
    w.values({0.25, 0.75}, Kind::unit);
  } else {
    w.values({-0.5, 0.5}, Kind::node);
    w.values({1.0, 1.0}, Kind::weight);
  }
  save("count", name, w);
}

void regression_inputs() {
  negbin_product_overflow(6, "grad_nb_QMC1_mean_product_overflows");
  negbin_product_overflow(7, "grad_nb_GH1_mean_product_overflows");
  poisson_score_overflow(2, "grad_pois_QMC1_score_sum_overflows");
  poisson_score_overflow(3, "grad_pois_GH1_score_sum_overflows");
}

} // namespace

// fuzz_seeds <corpus-root> [<regressions-root>]
int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <corpus-root> [<regressions-root>]\n", argv[0]);
    return 2;
  }
  root = argv[1];
  mkdir(root.c_str(), 0755);
  binary_seeds();
  count_seeds();
  two_effect_seeds();
  two_part_seeds();
  adaptive_seeds();
  helper_seeds();
  if (argc == 3) {
    root = argv[2];
    mkdir(root.c_str(), 0755);
    regression_inputs();
  }
  return 0;
}
