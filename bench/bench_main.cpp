// Benchmarks of every entry point at three problem sizes (the adaptive
// agq_eval on the medium size for q = 1 .. 4), next to the plain
// scalar baseline and the elementary-function floor, all in one process so
// that ratios come from one run on one machine state.
//
// The entry points take their scratch from R_alloc, so the process runs an
// embedded R session; each timed call is bracketed by vmaxget()/vmaxset(),
// which gives the memory back exactly as R does when a .C call returns.
// Thread counts are set through VELMORAN_NUM_THREADS before each benchmark,
// since the library reads the variable at every call.
//
// Besides the benchmarks, the binary has two utility modes used by
// scripts/bench.sh:
//   --dump=SIZE:RESP:PATH   write a data set as CSV (for the R comparison)
//   --peak-rss=NAME[:SIZE]  call one entry point once on the large (or
//                           given) data and print the peak resident memory
#include "../src/agq/grid.h"
#include "baseline.h"
#include "data.h"

#include <velmoran.h>

#include <R_ext/Memory.h>
#include <Rembedded.h>
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Entry points still missing from the library resolve to null instead of
// failing the link; their benchmarks report "not in the library yet".  Weak
// references alone do not keep a library that the linker drops when it links
// "as needed", so main() also reads `eps`, a strong reference.
extern "C" double Rf_qnorm5(double, double, double, int, int);

#pragma weak lik_QMC1
#pragma weak lik_GH1
#pragma weak grad_QMC1
#pragma weak grad_GH1
#pragma weak grad_tot_QMC1
#pragma weak grad_tot_GH1
#pragma weak lik_GH1_probit
#pragma weak grad_GH1_probit
#pragma weak grad_tot_GH1_probit
#pragma weak lik_pois_QMC1
#pragma weak lik_pois_GH1
#pragma weak grad_pois_QMC1
#pragma weak grad_pois_GH1
#pragma weak lik_nb_QMC1
#pragma weak lik_nb_GH1
#pragma weak grad_nb_QMC1
#pragma weak grad_nb_GH1
#pragma weak lik_QMC2
#pragma weak lik_GH2
#pragma weak grad_QMC2
#pragma weak grad_GH2
#pragma weak lik_tp_GH1
#pragma weak grad_tp_GH1

namespace vbench {
namespace {

enum class Family { Logit, Probit, Pois, NB, Two, TwoPart };
enum class Rule { QMC1, GH1, QMC2, GH2 };
enum class Out { Lik, Grad, Tot, TpScore };

// Everything one call needs, laid out as the host would pass it.
struct Case {
  const Data *d = nullptr;
  const Points *pt = nullptr;
  std::vector<double> par;
  int p = 0, q = 3, N = 0, K = 0, M = 0, p1 = 0, p2 = 0, plen = 0;
  int reserved = 0;
  size_t out_len = 1;
  double pairs = 0.0; // observation-point pairs evaluated per call
};

using Call = void (*)(const Case &, double *);

struct Entry {
  const char *name;
  Family fam;
  Rule rule;
  Out out;
  bool available;
  Call call;
};

#define VB_ONE_LOGIT(fn, pts)                                                                      \
  [](const Case &c, double *out) {                                                                 \
    fn(c.par.data(), &c.p, c.d->X.data(), c.d->y.data(), c.d->trials.data(), &c.N,                 \
       c.d->csize.data(), &c.K, &c.reserved, pts, &c.M, out);                                      \
  }
#define VB_ONE_COUNT(fn, pts)                                                                      \
  [](const Case &c, double *out) {                                                                 \
    fn(c.par.data(), &c.p, c.d->X.data(), c.d->y.data(), &c.N, c.d->csize.data(), &c.K,            \
       &c.reserved, c.d->offset.data(), pts, &c.M, out);                                           \
  }
#define VB_TWO(fn, pts)                                                                            \
  [](const Case &c, double *out) {                                                                 \
    fn(c.par.data(), &c.p, &c.q, c.d->X.data(), c.d->Z.data(), c.d->y.data(), c.d->trials.data(),  \
       &c.N, c.d->csize.data(), &c.K, &c.reserved, pts, &c.M, out);                                \
  }
#define VB_TP(fn)                                                                                  \
  [](const Case &c, double *out) {                                                                 \
    fn(c.par.data(), &c.plen, &c.q, c.d->X.data(), &c.p1, c.d->X2.data(), &c.p2, c.d->ybin.data(), \
       c.d->ycont.data(), &c.N, c.d->csize.data(), &c.K, &c.reserved, c.pt->nodes.data(),          \
       c.pt->weights.data(), &c.M, out);                                                           \
  }
#define VB_U1 c.pt->U1.data()
#define VB_U2 c.pt->U2.data()
#define VB_NW c.pt->nodes.data(), c.pt->weights.data()
#define VB_ENTRY(fn, fam, rule, out, call)                                                         \
  { #fn, Family::fam, Rule::rule, Out::out, fn != nullptr, call }

const std::vector<Entry> &entries() {
  static const std::vector<Entry> table = {
      VB_ENTRY(lik_QMC1, Logit, QMC1, Lik, VB_ONE_LOGIT(lik_QMC1, VB_U1)),
      VB_ENTRY(lik_GH1, Logit, GH1, Lik, VB_ONE_LOGIT(lik_GH1, VB_NW)),
      VB_ENTRY(grad_QMC1, Logit, QMC1, Grad, VB_ONE_LOGIT(grad_QMC1, VB_U1)),
      VB_ENTRY(grad_GH1, Logit, GH1, Grad, VB_ONE_LOGIT(grad_GH1, VB_NW)),
      VB_ENTRY(grad_tot_QMC1, Logit, QMC1, Tot, VB_ONE_LOGIT(grad_tot_QMC1, VB_U1)),
      VB_ENTRY(grad_tot_GH1, Logit, GH1, Tot, VB_ONE_LOGIT(grad_tot_GH1, VB_NW)),
      VB_ENTRY(lik_GH1_probit, Probit, GH1, Lik, VB_ONE_LOGIT(lik_GH1_probit, VB_NW)),
      VB_ENTRY(grad_GH1_probit, Probit, GH1, Grad, VB_ONE_LOGIT(grad_GH1_probit, VB_NW)),
      VB_ENTRY(grad_tot_GH1_probit, Probit, GH1, Tot, VB_ONE_LOGIT(grad_tot_GH1_probit, VB_NW)),
      VB_ENTRY(lik_pois_QMC1, Pois, QMC1, Lik, VB_ONE_COUNT(lik_pois_QMC1, VB_U1)),
      VB_ENTRY(lik_pois_GH1, Pois, GH1, Lik, VB_ONE_COUNT(lik_pois_GH1, VB_NW)),
      VB_ENTRY(grad_pois_QMC1, Pois, QMC1, Grad, VB_ONE_COUNT(grad_pois_QMC1, VB_U1)),
      VB_ENTRY(grad_pois_GH1, Pois, GH1, Grad, VB_ONE_COUNT(grad_pois_GH1, VB_NW)),
      VB_ENTRY(lik_nb_QMC1, NB, QMC1, Lik, VB_ONE_COUNT(lik_nb_QMC1, VB_U1)),
      VB_ENTRY(lik_nb_GH1, NB, GH1, Lik, VB_ONE_COUNT(lik_nb_GH1, VB_NW)),
      VB_ENTRY(grad_nb_QMC1, NB, QMC1, Grad, VB_ONE_COUNT(grad_nb_QMC1, VB_U1)),
      VB_ENTRY(grad_nb_GH1, NB, GH1, Grad, VB_ONE_COUNT(grad_nb_GH1, VB_NW)),
      VB_ENTRY(lik_QMC2, Two, QMC2, Lik, VB_TWO(lik_QMC2, VB_U2)),
      VB_ENTRY(lik_GH2, Two, GH2, Lik, VB_TWO(lik_GH2, VB_NW)),
      VB_ENTRY(grad_QMC2, Two, QMC2, Grad, VB_TWO(grad_QMC2, VB_U2)),
      VB_ENTRY(grad_GH2, Two, GH2, Grad, VB_TWO(grad_GH2, VB_NW)),
      VB_ENTRY(lik_tp_GH1, TwoPart, GH1, Lik, VB_TP(lik_tp_GH1)),
      VB_ENTRY(grad_tp_GH1, TwoPart, GH1, TpScore, VB_TP(grad_tp_GH1)),
  };
  return table;
}

const Entry *entry_by_name(const std::string &name) {
  for (const Entry &e : entries())
    if (name == e.name)
      return &e;
  return nullptr;
}

// Response kinds a family is benchmarked on.
std::vector<Resp> resps_of(Family f) {
  switch (f) {
  case Family::Logit:
  case Family::Probit:
  case Family::Two:
    return {Resp::Binary, Resp::Binomial};
  case Family::Pois:
  case Family::NB:
    return {Resp::Count};
  case Family::TwoPart:
    return {Resp::TwoPart};
  }
  return {};
}

Case make_case(const Entry &e, Resp resp, const Size &sz) {
  Case c;
  c.d = &data_set(resp, sz);
  const Data &d = *c.d;
  c.N = d.N;
  c.K = d.K;
  c.p = d.p;
  c.M = e.rule == Rule::GH2 ? sz.M2 : sz.M;
  c.pt = &points(d.K, c.M);
  switch (e.fam) {
  case Family::Logit:
    c.par = par_logit(d);
    break;
  case Family::Probit:
    c.par = par_probit(d);
    break;
  case Family::Pois:
    c.par = par_pois(d);
    break;
  case Family::NB:
    c.par = par_nb(d);
    break;
  case Family::Two:
    c.par = par_two(d);
    break;
  case Family::TwoPart:
    c.par = par_tp(d);
    c.p1 = d.p;
    c.p2 = d.p2;
    c.plen = static_cast<int>(c.par.size());
    break;
  }
  switch (e.out) {
  case Out::Lik:
    c.out_len = 1;
    break;
  case Out::Grad:
    c.out_len = static_cast<size_t>(c.K) * (c.p + 1);
    break;
  case Out::Tot:
    c.out_len = static_cast<size_t>(c.p) + 1;
    break;
  case Out::TpScore:
    c.out_len = static_cast<size_t>(c.K) * (c.p1 + c.p2);
    break;
  }
  c.pairs = static_cast<double>(c.N) * c.M * (e.rule == Rule::GH2 ? c.M : 1);
  return c;
}

int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    return CPU_COUNT(&set);
  return 1;
}

// 0 leaves the variable unset, so the library uses its default (all cores).
void set_threads(int n) {
  if (n > 0)
    setenv("VELMORAN_NUM_THREADS", std::to_string(n).c_str(), 1);
  else
    unsetenv("VELMORAN_NUM_THREADS");
}

std::string threads_label(int n) {
  return n > 0 ? std::to_string(n) : "all";
}

void set_pair_counters(benchmark::State &st, double pairs) {
  st.counters["pairs"] = pairs;
  // time / (iterations * pairs * 1e-9) = nanoseconds per pair.
  st.counters["ns_per_pair"] = benchmark::Counter(
      pairs * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void run_entry(benchmark::State &st, const Entry *e, Resp resp, const Size *sz, int threads) {
  if (!e->available) {
    st.SkipWithError("entry point not in the library yet");
    return;
  }
  set_threads(threads);
  const Case c = make_case(*e, resp, *sz);
  std::vector<double> out(c.out_len);
  for (auto _ : st) {
    const void *vmax = vmaxget();
    if (e->out == Out::Tot) // the total score is added to out, so clear it as a host would
      std::fill(out.begin(), out.end(), 0.0);
    e->call(c, out.data());
    vmaxset(vmax);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_pair_counters(st, c.pairs);
  st.counters["threads"] = threads > 0 ? threads : usable_cores();
  st.counters["finite"] =
      std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v); }) ? 1 : 0;
  set_threads(0);
}

enum class Base {
  LogitBaseline,
  GradLogitBaseline,
  PoisBaseline,
  NBBaseline,
  LogitFloor,
  PoisFloor
};

// Plain evaluation (or floor) on the data of the matching entry point; the
// baselines also record whether the library's routine by the same rule
// returns the same bits (1), different bits (0) or is missing (-1).
void run_base(benchmark::State &st, Base kind, Rule rule, Resp resp, const Size *sz) {
  const bool qmc = rule == Rule::QMC1;
  const char *lib_name = kind == Base::PoisBaseline || kind == Base::PoisFloor
                             ? (qmc ? "lik_pois_QMC1" : "lik_pois_GH1")
                         : kind == Base::NBBaseline        ? (qmc ? "lik_nb_QMC1" : "lik_nb_GH1")
                         : kind == Base::GradLogitBaseline ? (qmc ? "grad_QMC1" : "grad_GH1")
                                                           : (qmc ? "lik_QMC1" : "lik_GH1");
  const Entry *e = entry_by_name(lib_name);
  const Case c = make_case(*e, resp, *sz);
  const Data &d = *c.d;
  const double *U = qmc ? c.pt->U1.data() : nullptr;
  const double *nodes = c.pt->nodes.data(), *weights = c.pt->weights.data();
  const double *par = c.par.data();
  std::vector<double> out(c.out_len);
  // The floor's arguments are made outside the timed loop: only the
  // elementary calls are timed.
  std::vector<double> eta(static_cast<size_t>(c.N)), b(static_cast<size_t>(c.M));
  for (int t = 0; t < c.N; ++t) {
    double s = d.offset.empty() ? 0.0 : d.offset[t];
    for (int j = 0; j < c.p; ++j)
      s += d.X[t + static_cast<size_t>(c.N) * j] * par[j];
    eta[t] = s;
  }
  for (int k = 0; k < c.M; ++k)
    b[k] = Rf_qnorm5((nodes[k] + 1.0) * 0.5, 0.0, 1.0, 1, 0) * par[c.p];
  const auto eval = [&]() {
    switch (kind) {
    case Base::LogitBaseline:
      return baseline_logit(par, c.p, d.X.data(), d.y.data(), d.trials.data(), c.N, d.csize.data(),
                            c.K, U, nodes, weights, c.M);
    case Base::GradLogitBaseline:
      baseline_grad_logit(par, c.p, d.X.data(), d.y.data(), d.trials.data(), c.N, d.csize.data(),
                          c.K, U, nodes, weights, c.M, out.data());
      return out[0];
    case Base::PoisBaseline:
      return baseline_pois(par, c.p, d.X.data(), d.y.data(), c.N, d.csize.data(), c.K,
                           d.offset.data(), U, nodes, weights, c.M);
    case Base::NBBaseline:
      return baseline_nb(par, c.p, d.X.data(), d.y.data(), c.N, d.csize.data(), c.K,
                         d.offset.data(), U, nodes, weights, c.M);
    case Base::LogitFloor:
      return floor_logit(eta.data(), b.data(), d.csize.data(), c.K, c.M);
    case Base::PoisFloor:
      return floor_pois(eta.data(), b.data(), d.csize.data(), c.K, c.M);
    }
    return 0.0;
  };
  for (auto _ : st) {
    const void *vmax = vmaxget();
    out[0] = eval();
    vmaxset(vmax);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_pair_counters(st, c.pairs);
  st.counters["threads"] = 1;
  if (kind != Base::LogitFloor && kind != Base::PoisFloor) {
    double same = -1;
    if (e->available) {
      set_threads(1);
      std::vector<double> lib(c.out_len);
      const void *vmax = vmaxget();
      e->call(c, lib.data());
      vmaxset(vmax);
      set_threads(0);
      same = std::memcmp(lib.data(), out.data(), sizeof(double) * out.size()) == 0 ? 1 : 0;
    }
    st.counters["same_bits_as_library"] = same;
  }
}

// The adaptive entry point agq_eval: one evaluation with the gradient, on
// the medium data, q = 1 and 2 with the product of 10 Gauss-Hermite nodes
// per dimension (the defaults of the two-effect fits), q = 3 with 5^3 and
// q = 4 with the sparse grid of level 5.  Z: the intercept, the normal and
// the 0/1 covariate of X, and for q = 4 the normal covariate squared.
struct Adaptive {
  const char *family;
  Resp resp;
  int q;
  int level; // nodes per dimension (product) or the sparse level (q >= 4)
};

void run_agq(benchmark::State &st, Adaptive a, const Size *sz, int threads) {
  const Data &d = data_set(a.resp, *sz);
  set_threads(threads);
  const size_t N = static_cast<size_t>(d.N), Q = static_cast<size_t>(a.q);
  std::vector<double> Z(N * Q);
  for (size_t t = 0; t < N; ++t) {
    const double cols[4] = {1.0, d.X[t + N], d.X[t + 2 * N], d.X[t + N] * d.X[t + N]};
    for (size_t c = 0; c < Q; ++c)
      Z[t + N * c] = cols[c];
  }
  std::vector<double> par = {d.resp == Resp::Count ? 0.5 : -0.3, 0.4, 0.2};
  for (size_t c = 0; c < Q; ++c)
    for (size_t r = c; r < Q; ++r)
      par.push_back(r == c ? 0.6 : 0.1);
  int M = a.level, grid = 0;
  std::vector<double> nodes, weights;
  if (a.q >= 4) {
    const velmoran::agq::Grid g = velmoran::agq::sparse_grid(a.q, a.level);
    M = static_cast<int>(g.size());
    grid = 1;
    nodes.resize(g.x.size());
    for (size_t k = 0; k < g.size(); ++k)
      for (size_t c = 0; c < Q; ++c)
        nodes[k + g.size() * c] = g.x[k * Q + c];
    weights = g.w;
  } else {
    velmoran::agq::gauss_hermite(a.level, nodes, weights);
  }
  std::vector<double> grad(par.size()), modes(static_cast<size_t>(d.K) * Q);
  double loglik = 0.0, info[2];
  const int dims = a.q, p = d.p;
  const bool counts = a.resp == Resp::Count;
  for (auto _ : st) {
    std::fill(modes.begin(), modes.end(), std::nan(""));
    const void *vmax = vmaxget();
    agq_eval(&a.family, &dims, par.data(), &p, d.X.data(), a.q == 1 ? nullptr : Z.data(),
             d.y.data(), nullptr, counts ? nullptr : d.trials.data(),
             counts ? d.offset.data() : nullptr, nullptr, nullptr, &d.N, d.csize.data(), &d.K,
             nodes.data(), weights.data(), &M, &grid, nullptr, modes.data(), &loglik, grad.data(),
             nullptr, nullptr, nullptr, info);
    vmaxset(vmax);
    benchmark::DoNotOptimize(grad.data());
    benchmark::ClobberMemory();
  }
  double points = static_cast<double>(M);
  if (grid == 0)
    for (int c = 1; c < a.q; ++c)
      points = points * static_cast<double>(M);
  set_pair_counters(st, static_cast<double>(d.N) * points);
  st.counters["threads"] = threads > 0 ? threads : usable_cores();
  st.counters["finite"] = std::isfinite(loglik) ? 1 : 0;
  set_threads(0);
}

// VELMORAN_BENCH_THREADS="1,2,4,8" replaces the thread counts of the medium
// and large benchmarks (0 or "all" for all cores), for scaling curves.
std::vector<int> scaling_threads() {
  std::vector<int> list;
  const char *env = std::getenv("VELMORAN_BENCH_THREADS");
  if (!env)
    return list;
  std::string v(env);
  size_t pos = 0;
  while (pos <= v.size()) {
    const size_t end = std::min(v.find(',', pos), v.size());
    const std::string item = v.substr(pos, end - pos);
    if (!item.empty())
      list.push_back(item == "all" ? 0 : std::atoi(item.c_str()));
    pos = end + 1;
  }
  return list;
}

void register_all() {
  const int cores = usable_cores();
  const int eight = std::min(8, cores);
  const std::vector<int> scaling = scaling_threads();
  const Adaptive adaptive[] = {
      {"logit", Resp::Binary, 1, 10},  {"poisson", Resp::Count, 1, 10},
      {"logit", Resp::Binary, 2, 10},  {"poisson", Resp::Count, 2, 10},
      {"logit", Resp::Binary, 3, 5},   {"poisson", Resp::Count, 3, 5},
      {"logit", Resp::Binary, 4, 5},   {"poisson", Resp::Count, 4, 5},
  };
  for (const Adaptive &a : adaptive)
    for (int th : {1, eight}) {
      const std::string name = std::string("agq_eval_") + a.family + "_q" + std::to_string(a.q) +
                               "/" + resp_name(a.resp) + "/" + kMedium.name +
                               "/threads:" + threads_label(th);
      benchmark::RegisterBenchmark(name.c_str(), run_agq, a, &kMedium, th)
          ->UseRealTime()
          ->MinTime(0.2)
          ->Unit(benchmark::kMicrosecond);
    }
  for (const Size *sz : {&kSmall, &kMedium, &kLarge}) {
    // Small calls are timed once or a few milliseconds at a time, so they
    // need more time to settle; one large call already takes long enough.
    const double min_time = sz == &kLarge ? 0.1 : 0.2;
    const auto tune = [&](benchmark::internal::Benchmark *b) {
      b->UseRealTime()->MinTime(min_time)->Unit(benchmark::kMicrosecond);
    };
    struct BaseBench {
      const char *name;
      Base kind;
      Rule rule;
      std::vector<Resp> resps;
    };
    const std::vector<Resp> binary = {Resp::Binary, Resp::Binomial}, count = {Resp::Count};
    const BaseBench bases[] = {
        {"baseline_logit_GH1", Base::LogitBaseline, Rule::GH1, binary},
        {"baseline_logit_QMC1", Base::LogitBaseline, Rule::QMC1, binary},
        {"baseline_grad_logit_GH1", Base::GradLogitBaseline, Rule::GH1, binary},
        {"baseline_grad_logit_QMC1", Base::GradLogitBaseline, Rule::QMC1, binary},
        {"floor_logit", Base::LogitFloor, Rule::GH1, binary},
        {"baseline_pois_GH1", Base::PoisBaseline, Rule::GH1, count},
        {"baseline_pois_QMC1", Base::PoisBaseline, Rule::QMC1, count},
        {"floor_pois", Base::PoisFloor, Rule::GH1, count},
        {"baseline_nb_GH1", Base::NBBaseline, Rule::GH1, count},
        {"baseline_nb_QMC1", Base::NBBaseline, Rule::QMC1, count},
    };
    for (const BaseBench &bs : bases)
      for (Resp r : bs.resps) {
        const std::string name = std::string(bs.name) + "/" + resp_name(r) + "/" + sz->name;
        tune(benchmark::RegisterBenchmark(name.c_str(), run_base, bs.kind, bs.rule, r, sz));
      }
    // One thread, then threads allowed: all cores for the small calls (the
    // default a user gets), min(8, cores) for the parallel efficiency.
    // The main routine on medium data also with all cores, the setting of
    // the comparison with lme4 (which adds the cost of .C to it).
    for (const Entry &e : entries())
      for (Resp r : resps_of(e.fam)) {
        std::vector<int> thread_counts = {1};
        if (sz != &kSmall && !scaling.empty()) {
          thread_counts = scaling;
        } else {
          if (cores > 1)
            thread_counts.push_back(sz == &kSmall ? 0 : eight);
          if (cores > eight && sz == &kMedium && std::strcmp(e.name, "lik_GH1") == 0)
            thread_counts.push_back(0);
        }
        for (int th : thread_counts) {
          const std::string name = std::string(e.name) + "/" + resp_name(r) + "/" + sz->name +
                                   "/threads:" + threads_label(th);
          tune(benchmark::RegisterBenchmark(name.c_str(), run_entry, &e, r, sz, th));
        }
      }
  }
}

int dump(const std::string &arg) {
  const size_t a = arg.find(':'), b = arg.find(':', a + 1);
  if (a == std::string::npos || b == std::string::npos) {
    std::fprintf(stderr, "--dump wants SIZE:RESP:PATH\n");
    return 2;
  }
  const Size &sz = size_by_name(arg.substr(0, a));
  const std::string rn = arg.substr(a + 1, b - a - 1);
  Resp resp = Resp::Binary;
  for (Resp r : {Resp::Binary, Resp::Binomial, Resp::Count, Resp::TwoPart})
    if (rn == resp_name(r))
      resp = r;
  const Data &d = data_set(resp, sz);
  std::ofstream f(arg.substr(b + 1));
  f.precision(17);
  f << "cluster,y,trials,offset,x1,x2\n";
  int t = 0;
  for (int i = 0; i < d.K; ++i)
    for (int j = 0; j < d.csize[i]; ++j, ++t)
      f << i + 1 << ',' << (d.y.empty() ? d.ybin[t] : d.y[t]) << ','
        << (d.trials.empty() ? 1 : d.trials[t]) << ',' << (d.offset.empty() ? 0.0 : d.offset[t])
        << ',' << d.X[t + d.N] << ',' << d.X[t + 2 * d.N] << '\n';
  return f ? 0 : 1;
}

double max_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0; // ru_maxrss is in KiB on Linux
}

int peak_rss(const std::string &arg) {
  const size_t a = arg.find(':');
  const Entry *e = entry_by_name(arg.substr(0, a));
  const Size &sz = a == std::string::npos ? kLarge : size_by_name(arg.substr(a + 1));
  if (!e) {
    std::fprintf(stderr, "unknown entry point %s\n", arg.c_str());
    return 2;
  }
  if (!e->available) {
    std::fprintf(stderr, "%s is not in the library yet\n", e->name);
    return 0;
  }
  const Resp resp = resps_of(e->fam).front();
  const Case c = make_case(*e, resp, sz);
  std::vector<double> out(c.out_len);
  const double before = max_rss_mb();
  const void *vmax = vmaxget();
  e->call(c, out.data());
  vmaxset(vmax);
  const double after = max_rss_mb();
  const char *th = std::getenv("VELMORAN_NUM_THREADS");
  std::printf("%s %s %s %s %.1f %.1f %.1f\n", e->name, sz.name, resp_name(resp), th ? th : "all",
              before, after, after - before);
  return 0;
}

} // namespace
} // namespace vbench

int main(int argc, char **argv) {
  setenv("R_HOME", VELMORAN_R_HOME, 0);
  char r_name[] = "velmoran-bench", r_vanilla[] = "--vanilla", r_silent[] = "--silent",
       r_gui[] = "--gui=none";
  char *r_argv[] = {r_name, r_vanilla, r_silent, r_gui};
  Rf_initEmbeddedR(4, r_argv);

  int rc = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dump=", 7) == 0)
      rc = vbench::dump(argv[i] + 7);
    else if (std::strncmp(argv[i], "--peak-rss=", 11) == 0)
      rc = vbench::peak_rss(argv[i] + 11);
  }
  if (rc < 0) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
      return 1;
    benchmark::AddCustomContext("usable_cores", std::to_string(vbench::usable_cores()));
    benchmark::AddCustomContext("velmoran_eps", std::to_string(eps));
    vbench::register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  }
  Rf_endEmbeddedR(0);
  return rc;
}
