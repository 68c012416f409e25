// Every entry point gives the same bits whatever the number of threads:
// clusters of very uneven sizes (empty ones included), with enough work for
// eight workers, are spread over the workers and their results combined in
// cluster order.
#include "r_session.h"

#include "velmoran.h"

#include <cstdlib>
#include <random>
#include <string>

namespace {

struct Fixture {
  int K = 3000, N = 0, p = 3, q = 3, M = 12, M2 = 6;
  std::vector<int> csize, y, trials, counts, ybin;
  std::vector<double> X, Z, offset, ycont, U, U2, nodes, weights, nodes2, weights2;

  Fixture() {
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> size(0, 50), trial(1, 6), count(0, 9), bit(0, 1);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int i = 0; i < K; ++i)
      csize.push_back(i % 97 == 0 ? 0 : size(gen));
    for (int c : csize)
      N += c;
    for (int t = 0; t < N; ++t) {
      trials.push_back(trial(gen));
      y.push_back(std::min(trials.back(), count(gen) / 2));
      counts.push_back(count(gen));
      ybin.push_back(bit(gen));
      offset.push_back(0.1 * normal(gen));
      ycont.push_back(1.0 + normal(gen));
    }
    for (int j = 0; j < p; ++j)
      for (int t = 0; t < N; ++t)
        X.push_back(j == 0 ? 1.0 : normal(gen));
    for (int j = 0; j < 2; ++j)
      for (int t = 0; t < N; ++t)
        Z.push_back(j == 0 ? 1.0 : normal(gen));
    U = vtest::qmc_points(K, M, 5);
    // Two-effect layout: M x 2K, the point index fastest.
    const std::vector<double> first = vtest::qmc_points(K, M, 6),
                              second = vtest::qmc_points(K, M, 7);
    U2.resize(2 * static_cast<size_t>(K) * M);
    for (int i = 0; i < K; ++i)
      for (int k = 0; k < M; ++k) {
        U2[k + static_cast<size_t>(M) * i] = first[i + static_cast<size_t>(K) * k];
        U2[k + static_cast<size_t>(M) * (K + i)] = second[i + static_cast<size_t>(K) * k];
      }
    vtest::gauss_legendre(M, &nodes, &weights);
    vtest::gauss_legendre(M2, &nodes2, &weights2);
  }
};

const Fixture &fixture() {
  static const Fixture f;
  return f;
}

struct Routine {
  const char *name;
  size_t out_length;
  void (*call)(const Fixture &, double *out);
};

const double beta_sigma[] = {-0.4, 0.3, -0.2, 0.9};
const double beta_sigma_theta[] = {-0.4, 0.3, -0.2, 0.9, 0.7};
const double beta_factor[] = {-0.4, 0.3, -0.2, 0.8, 0.3, 0.5};
const double two_part_par[] = {0.2, -0.3, 0.1, 0.5, 0.4, -0.1, 0.9, 0.4, 0.7, 0.8};
const int p1 = 3, p2 = 3, plen = 10;

size_t rows(const Fixture &f, int cols) {
  return static_cast<size_t>(f.K) * cols;
}

std::vector<Routine> routines() {
  const Fixture &fx = fixture();
  const size_t grad = rows(fx, fx.p + 1), tot = static_cast<size_t>(fx.p) + 1;
  return {
      {"lik_QMC1", 1,
       [](const Fixture &f, double *o) {
         lik_QMC1(beta_sigma, &f.p, f.X.data(), f.y.data(), f.trials.data(), &f.N, f.csize.data(),
                  &f.K, nullptr, f.U.data(), &f.M, o);
       }},
      {"lik_GH1", 1,
       [](const Fixture &f, double *o) {
         lik_GH1(beta_sigma, &f.p, f.X.data(), f.y.data(), f.trials.data(), &f.N, f.csize.data(),
                 &f.K, nullptr, f.nodes.data(), f.weights.data(), &f.M, o);
       }},
      {"grad_QMC1", grad,
       [](const Fixture &f, double *o) {
         grad_QMC1(beta_sigma, &f.p, f.X.data(), f.y.data(), f.trials.data(), &f.N, f.csize.data(),
                   &f.K, nullptr, f.U.data(), &f.M, o);
       }},
      {"grad_GH1", grad,
       [](const Fixture &f, double *o) {
         grad_GH1(beta_sigma, &f.p, f.X.data(), f.y.data(), f.trials.data(), &f.N, f.csize.data(),
                  &f.K, nullptr, f.nodes.data(), f.weights.data(), &f.M, o);
       }},
      {"grad_tot_QMC1", tot,
       [](const Fixture &f, double *o) {
         grad_tot_QMC1(beta_sigma, &f.p, f.X.data(), f.y.data(), f.trials.data(), &f.N,
                       f.csize.data(), &f.K, nullptr, f.U.data(), &f.M, o);
       }},
      {"grad_tot_GH1", tot,
       [](const Fixture &f, double *o) {
         grad_tot_GH1(beta_sigma, &f.p, f.X.data(), f.y.data(), f.trials.data(), &f.N,
                      f.csize.data(), &f.K, nullptr, f.nodes.data(), f.weights.data(), &f.M, o);
       }},
      {"lik_GH1_probit", 1,
       [](const Fixture &f, double *o) {
         lik_GH1_probit(beta_sigma, &f.p, f.X.data(), f.y.data(), f.trials.data(), &f.N,
                        f.csize.data(), &f.K, nullptr, f.nodes.data(), f.weights.data(), &f.M, o);
       }},
      {"grad_GH1_probit", grad,
       [](const Fixture &f, double *o) {
         grad_GH1_probit(beta_sigma, &f.p, f.X.data(), f.y.data(), f.trials.data(), &f.N,
                         f.csize.data(), &f.K, nullptr, f.nodes.data(), f.weights.data(), &f.M, o);
       }},
      {"grad_tot_GH1_probit", tot,
       [](const Fixture &f, double *o) {
         grad_tot_GH1_probit(beta_sigma, &f.p, f.X.data(), f.y.data(), f.trials.data(), &f.N,
                             f.csize.data(), &f.K, nullptr, f.nodes.data(), f.weights.data(), &f.M,
                             o);
       }},
      {"lik_pois_QMC1", 1,
       [](const Fixture &f, double *o) {
         lik_pois_QMC1(beta_sigma, &f.p, f.X.data(), f.counts.data(), &f.N, f.csize.data(), &f.K,
                       nullptr, f.offset.data(), f.U.data(), &f.M, o);
       }},
      {"lik_pois_GH1", 1,
       [](const Fixture &f, double *o) {
         lik_pois_GH1(beta_sigma, &f.p, f.X.data(), f.counts.data(), &f.N, f.csize.data(), &f.K,
                      nullptr, f.offset.data(), f.nodes.data(), f.weights.data(), &f.M, o);
       }},
      {"grad_pois_QMC1", grad,
       [](const Fixture &f, double *o) {
         grad_pois_QMC1(beta_sigma, &f.p, f.X.data(), f.counts.data(), &f.N, f.csize.data(), &f.K,
                        nullptr, f.offset.data(), f.U.data(), &f.M, o);
       }},
      {"grad_pois_GH1", grad,
       [](const Fixture &f, double *o) {
         grad_pois_GH1(beta_sigma, &f.p, f.X.data(), f.counts.data(), &f.N, f.csize.data(), &f.K,
                       nullptr, f.offset.data(), f.nodes.data(), f.weights.data(), &f.M, o);
       }},
      {"lik_nb_QMC1", 1,
       [](const Fixture &f, double *o) {
         lik_nb_QMC1(beta_sigma_theta, &f.p, f.X.data(), f.counts.data(), &f.N, f.csize.data(),
                     &f.K, nullptr, f.offset.data(), f.U.data(), &f.M, o);
       }},
      {"lik_nb_GH1", 1,
       [](const Fixture &f, double *o) {
         lik_nb_GH1(beta_sigma_theta, &f.p, f.X.data(), f.counts.data(), &f.N, f.csize.data(), &f.K,
                    nullptr, f.offset.data(), f.nodes.data(), f.weights.data(), &f.M, o);
       }},
      {"grad_nb_QMC1", grad,
       [](const Fixture &f, double *o) {
         grad_nb_QMC1(beta_sigma_theta, &f.p, f.X.data(), f.counts.data(), &f.N, f.csize.data(),
                      &f.K, nullptr, f.offset.data(), f.U.data(), &f.M, o);
       }},
      {"grad_nb_GH1", grad,
       [](const Fixture &f, double *o) {
         grad_nb_GH1(beta_sigma_theta, &f.p, f.X.data(), f.counts.data(), &f.N, f.csize.data(),
                     &f.K, nullptr, f.offset.data(), f.nodes.data(), f.weights.data(), &f.M, o);
       }},
      {"lik_QMC2", 1,
       [](const Fixture &f, double *o) {
         lik_QMC2(beta_factor, &f.p, &f.q, f.X.data(), f.Z.data(), f.y.data(), f.trials.data(),
                  &f.N, f.csize.data(), &f.K, nullptr, f.U2.data(), &f.M, o);
       }},
      {"lik_GH2", 1,
       [](const Fixture &f, double *o) {
         lik_GH2(beta_factor, &f.p, &f.q, f.X.data(), f.Z.data(), f.y.data(), f.trials.data(), &f.N,
                 f.csize.data(), &f.K, nullptr, f.nodes2.data(), f.weights2.data(), &f.M2, o);
       }},
      {"grad_QMC2", grad,
       [](const Fixture &f, double *o) {
         grad_QMC2(beta_factor, &f.p, &f.q, f.X.data(), f.Z.data(), f.y.data(), f.trials.data(),
                   &f.N, f.csize.data(), &f.K, nullptr, f.U2.data(), &f.M, o);
       }},
      {"grad_GH2", grad,
       [](const Fixture &f, double *o) {
         grad_GH2(beta_factor, &f.p, &f.q, f.X.data(), f.Z.data(), f.y.data(), f.trials.data(),
                  &f.N, f.csize.data(), &f.K, nullptr, f.nodes2.data(), f.weights2.data(), &f.M2,
                  o);
       }},
      {"lik_tp_GH1", 1,
       [](const Fixture &f, double *o) {
         lik_tp_GH1(two_part_par, &plen, &f.q, f.X.data(), &p1, f.X.data(), &p2, f.ybin.data(),
                    f.ycont.data(), &f.N, f.csize.data(), &f.K, nullptr, f.nodes.data(),
                    f.weights.data(), &f.M, o);
       }},
      {"grad_tp_GH1", rows(fx, p1 + p2),
       [](const Fixture &f, double *o) {
         grad_tp_GH1(two_part_par, &plen, &f.q, f.X.data(), &p1, f.X.data(), &p2, f.ybin.data(),
                     f.ycont.data(), &f.N, f.csize.data(), &f.K, nullptr, f.nodes.data(),
                     f.weights.data(), &f.M, o);
       }},
  };
}

std::vector<double> run_with_threads(const Routine &r, int threads) {
  setenv("VELMORAN_NUM_THREADS", std::to_string(threads).c_str(), 1);
  std::vector<double> out(r.out_length, 0.0);
  std::string message;
  EXPECT_TRUE(vtest::run_catching_r_error([&] { r.call(fixture(), out.data()); }, &message))
      << message;
  unsetenv("VELMORAN_NUM_THREADS");
  return out;
}

TEST(Threads, EveryEntryPointGivesTheSameBitsAtAnyThreadCount) {
  for (const Routine &r : routines()) {
    SCOPED_TRACE(r.name);
    const std::vector<double> one = run_with_threads(r, 1);
    for (int threads : {2, 3, 8})
      EXPECT_TRUE(vtest::bits_equal(one, run_with_threads(r, threads))) << threads << " threads";
  }
}

} // namespace
