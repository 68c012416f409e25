// Fuzz target for the adaptive entry point agq_eval, over the families and
// dimensions of the routines it replaced (named after them below), with any subset of the optional
// outputs, optional inputs left out, warm-start modes and a Newton control.
//
// Input layout: routine selector; output mask (bit k: output k present, in
// the order modes, loglik, grad, cluster_loglik, cluster_score, cluster_re,
// info); option byte (bit 0: Z given to a one-effect routine, bit 1: offset
// given to a count routine, bit 2: control given); a code for a required
// argument passed as NULL (mostly none); sizes (p, or p1 and p2; K, csize,
// N; M); the control (tolerance code, iteration cap) when given; then par,
// the data arrays of the routine in argument order, nodes, weights and the
// warm-start modes.
//
// Beyond the checks of harness.h (adapted to several outputs, each its own
// guarded block): a NULL required argument must be refused like a bad size;
// every requested output is written in full and nothing else; the totals are
// the correctly rounded sums of the per-cluster outputs, bit for bit; and asking
// for every other output as well changes none of the bits of the ones asked
// for.
#include "exact_sum.h"
#include "harness.h"
#include "velmoran.h"

using namespace vfuzz;

namespace {

enum Routine {
  kLogit1,
  kProbit1,
  kPois1,
  kNb1,
  kLogit2,
  kProbit2,
  kPois2,
  kNb2,
  kTwoPart,
  kRoutines
};
const char *const kRoutineNames[kRoutines] = {"agq_logit1", "agq_probit1", "agq_pois1",
                                              "agq_nb1",    "agq_logit2",  "agq_probit2",
                                              "agq_pois2",  "agq_nb2",     "agq_tp1"};

enum Output { kModes, kLoglik, kGrad, kClusterLoglik, kClusterScore, kClusterRe, kInfo, kOutputs };
const char *const kOutputNames[kOutputs] = {"modes",         "loglik",     "grad", "cluster_loglik",
                                            "cluster_score", "cluster_re", "info"};

// The optional outputs of one call: each requested one a heap block of
// exactly its length between guard words, the others NULL.
class Outputs {
public:
  Outputs() = default;
  Outputs(const Outputs &) = delete;
  Outputs &operator=(const Outputs &) = delete;
  ~Outputs() {
    for (Block &b : blocks_)
      std::free(b.base);
  }

  void add(int which, size_t n, bool present) {
    Block &b = blocks_[which];
    b.n = n;
    b.present = present;
    if (present) {
      b.base = static_cast<double *>(std::malloc((n + 2 * kGuardLen) * sizeof(double)));
      for (size_t i = 0; i < n + 2 * kGuardLen; ++i)
        b.base[i] = from_bits(kGuard);
    }
  }
  bool present(int which) const { return blocks_[which].present; }
  size_t size(int which) const { return blocks_[which].n; }
  double *data(int which) const {
    return blocks_[which].present ? blocks_[which].base + kGuardLen : nullptr;
  }
  // Every element marked unwritten, the modes set to the warm start.
  void prefill(const std::vector<double> &modes) {
    for (int k = 0; k < kOutputs; ++k)
      if (present(k))
        for (size_t i = 0; i < size(k); ++i)
          data(k)[i] = k == kModes && i < modes.size() ? modes[i] : from_bits(kUnwritten);
  }
  std::vector<double> contents(int which) const {
    return present(which) ? std::vector<double>(data(which), data(which) + size(which))
                          : std::vector<double>();
  }
  void snapshot() {
    for (int k = 0; k < kOutputs; ++k)
      copies_[k] = contents(k);
  }

  void check_guards(const Call &c) const {
    for (int k = 0; k < kOutputs; ++k) {
      const Block &b = blocks_[k];
      if (!b.present)
        continue;
      for (size_t i = 0; i < kGuardLen; ++i)
        if (to_bits(b.base[i]) != kGuard || to_bits(b.base[kGuardLen + b.n + i]) != kGuard)
          c.report((std::string("write outside ") + kOutputNames[k]).c_str());
    }
  }
  void check_unchanged(const Call &c) const {
    for (int k = 0; k < kOutputs; ++k)
      if (present(k) && size(k) > 0 &&
          std::memcmp(copies_[k].data(), data(k), size(k) * sizeof(double)) != 0)
        c.report(
            (std::string(kOutputNames[k]) + " written by a call that raised an error").c_str());
  }
  void check_written(const Call &c) const {
    for (int k = 0; k < kOutputs; ++k)
      for (size_t i = 0; present(k) && i < size(k); ++i)
        if (to_bits(data(k)[i]) == kUnwritten)
          c.report((std::string(kOutputNames[k]) + "[" + std::to_string(i) + "] left unwritten")
                       .c_str());
  }
  std::string describe() const {
    std::string s = "# outputs (out is unused):";
    for (int k = 0; k < kOutputs; ++k)
      s += std::string(" ") + kOutputNames[k] +
           (present(k) ? "[" + std::to_string(size(k)) + "]" : "=NULL");
    if (present(kModes)) {
      s += "; modes start at c(";
      for (size_t i = 0; i < copies_[kModes].size(); ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", copies_[kModes][i]);
        s += buf;
      }
      s += ")";
    }
    return s;
  }

private:
  struct Block {
    double *base = nullptr;
    size_t n = 0;
    bool present = false;
  };
  Block blocks_[kOutputs];
  std::vector<double> copies_[kOutputs];
};

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Tolerance codes: mostly 10^-(b % 15); the top codes probe the check.
double tolerance_code(uint8_t b) {
  switch (b) {
  case 250:
    return 0.0;
  case 251:
    return -1e-8;
  case 252:
    return std::numeric_limits<double>::quiet_NaN();
  case 253:
    return std::numeric_limits<double>::infinity();
  case 254:
    return std::numeric_limits<double>::denorm_min();
  case 255:
    return 1e300;
  default:
    return std::pow(10.0, -static_cast<double>(b % 15));
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init_r();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader r(data, size);
  const int which = r.byte() % kRoutines;
  const uint8_t mask = r.byte();
  const uint8_t options = r.byte();
  const uint8_t drop_code = r.byte();
  const bool tp = which == kTwoPart;
  const bool binomial =
      which == kLogit1 || which == kProbit1 || which == kLogit2 || which == kProbit2;
  const bool counts = !tp && !binomial;
  const bool nb = which == kNb1 || which == kNb2;
  const int dims = which >= kLogit2 && which <= kNb2 ? 2 : 1;
  const bool with_Z = dims == 2 || (!tp && (options & 1) != 0);
  const bool with_offset = counts && (options & 2) != 0;
  const bool with_control = (options & 4) != 0;

  const int p = r.size(0, kMaxP);
  const int p2 = tp ? r.size(0, kMaxP) : 0;
  const Clusters cl = read_clusters(r);
  const int M = r.size(0, kMaxM);
  double control[2] = {0.0, 0.0};
  if (with_control) {
    control[0] = tolerance_code(r.byte());
    control[1] = static_cast<double>(r.size(1, 60));
  }
  if (cl.K > kMaxK)
    return 0;

  // The arguments a routine needs, in the order of the drop code; a code
  // past the list passes them all.
  enum Arg {
    aP,
    aP2,
    aN,
    aK,
    aM,
    aCsize,
    aPar,
    aNodes,
    aWeights,
    aY,
    aX,
    aZ,
    aTrials,
    aX2,
    aYcont
  };
  std::vector<Arg> required = {aP, aN, aK, aM, aPar, aNodes, aWeights};
  if (tp)
    required.push_back(aP2);
  if (cl.K > 0)
    required.push_back(aCsize);
  if (cl.N > 0) {
    required.push_back(aY);
    if (p > 0)
      required.push_back(aX);
    if (dims == 2)
      required.push_back(aZ);
    if (binomial)
      required.push_back(aTrials);
    if (tp) {
      required.push_back(aYcont);
      if (p2 > 0)
        required.push_back(aX2);
    }
  }
  const int drop =
      drop_code >= 240 ? static_cast<int>(required[(drop_code - 240) % required.size()]) : -1;

  const bool control_ok = !with_control || (control[0] > 0.0 && std::isfinite(control[0]) &&
                                            control[1] >= 1.0 && control[1] <= 1e6);
  const bool sizes_ok = cl.consistent && p >= 0 && p2 >= 0 && M >= 1;
  const bool valid = sizes_ok && control_ok && drop < 0;
  if (sizes_ok && (!cl.fits || p > kMaxP || p2 > kMaxP || M > kMaxM))
    return 0;

  // Parameter count and output widths of the routine.
  const int64_t npar = tp ? int64_t(p) + p2 + 4 : int64_t(p) + (dims == 1 ? 1 : 3) + (nb ? 1 : 0);
  const int re_dims = tp ? 2 : dims;
  const int64_t re_cols = re_dims + re_dims * (re_dims + 1) / 2;

  Call c(kRoutineNames[which]);
  double *par = c.doubles("par", alloc_len(npar));
  const int *pp = c.scalar(tp ? "p1" : "p", p);
  const int *p2p = c.scalar("p2", p2);
  double *X = c.doubles(tp ? "X1" : "X", alloc_len(prod(cl.N, p)));
  double *X2 = tp ? c.doubles("X2", alloc_len(prod(cl.N, p2))) : nullptr;
  double *Z = with_Z ? c.doubles("Z", alloc_len(prod(cl.N, dims))) : nullptr;
  int *y = c.ints(tp ? "ybin" : "y", alloc_len(cl.N));
  int *trials = binomial ? c.ints("trials", alloc_len(cl.N)) : nullptr;
  double *ycont = tp ? c.doubles("ycont", alloc_len(cl.N)) : nullptr;
  double *offset = with_offset ? c.doubles("offset", alloc_len(cl.N)) : nullptr;
  const int *Np = c.scalar("N", cl.N);
  int *csize = c.ints("csize", cl.csize.size());
  const int *Kp = c.scalar("K", cl.K);
  double *nodes = c.doubles("nodes", alloc_len(M));
  double *weights = c.doubles("weights", alloc_len(M));
  const int *Mp = c.scalar("M", M);
  double *ctl = with_control ? c.doubles("control", 2) : nullptr;
  c.out(0);

  std::copy(cl.csize.begin(), cl.csize.end(), csize);
  if (ctl)
    std::copy(control, control + 2, ctl);
  c.fill(r, par, alloc_len(npar), Kind::real);
  c.fill(r, X, alloc_len(prod(cl.N, p)), Kind::real);
  if (X2)
    c.fill(r, X2, alloc_len(prod(cl.N, p2)), Kind::real);
  if (Z)
    c.fill(r, Z, alloc_len(prod(cl.N, dims)), Kind::real);
  c.fill(r, y, alloc_len(cl.N), tp);
  if (trials)
    c.fill(r, trials, alloc_len(cl.N), false);
  if (ycont)
    c.fill(r, ycont, alloc_len(cl.N), Kind::real);
  if (offset)
    c.fill(r, offset, alloc_len(cl.N), Kind::real);
  // Nodes anywhere on the line (a rule for the standard normal), positive weights.
  c.fill(r, nodes, alloc_len(M), Kind::real);
  c.fill(r, weights, alloc_len(M), Kind::weight);
  const size_t nmodes = alloc_len(prod(cl.K, dims));
  std::vector<double> start(nmodes);
  for (double &z : start)
    z = r.value(Kind::real);

  Outputs out;
  const size_t sizes[kOutputs] = {nmodes,
                                  1,
                                  alloc_len(npar),
                                  alloc_len(cl.K),
                                  alloc_len(prod(cl.K, npar)),
                                  alloc_len(prod(cl.K, re_cols)),
                                  2};
  for (int k = 0; k < kOutputs; ++k)
    out.add(k, sizes[k], (mask >> k) & 1);

  // Inside the model: moderate finite values, counts that fit the family, a
  // two-part factor that keeps sigma_e away from 0, a sensible control.
  Tame tame;
  tame.reals(par, alloc_len(npar) > 0 && nb ? alloc_len(npar) - 1 : alloc_len(npar));
  if (nb && npar > 0)
    tame.reals(par + alloc_len(npar) - 1, 1, 700.0);
  tame.reals(X, alloc_len(prod(cl.N, p)));
  if (X2)
    tame.reals(X2, alloc_len(prod(cl.N, p2)));
  if (Z)
    tame.reals(Z, alloc_len(prod(cl.N, dims)));
  if (binomial)
    tame.binomial(y, trials, alloc_len(cl.N));
  else if (tp)
    tame.indicators(y, alloc_len(cl.N));
  else
    tame.counts(y, alloc_len(cl.N));
  if (ycont)
    tame.reals(ycont, alloc_len(cl.N));
  if (offset)
    tame.reals(offset, alloc_len(cl.N));
  tame.reals(nodes, alloc_len(M), 40.0);
  tame.weights(weights, alloc_len(M));
  // A rule for the standard normal has a node within one sd of the centre;
  // that node keeps the shifted sum at the mode away from underflow.
  bool central = false;
  for (size_t k = 0; k < alloc_len(M); ++k)
    central = central || std::fabs(nodes[k]) <= 1.0;
  tame.ok = tame.ok && central;
  // Newton within a cap that lets it converge from 0; a start far from the
  // mode that fails is retried from 0, so any warm start is inside.
  if (with_control)
    tame.ok = tame.ok && control[0] <= 1e-3 && control[1] >= 20.0;
  if (tp && valid && tame.ok)
    tame.ok = std::fabs(par[npar - 1]) >= 1e-3 && std::fabs(par[npar - 1]) <= 1e3;
  const bool inside = valid && tame.ok;

  out.prefill(start);
  out.snapshot();
  c.note(out.describe());
  static const bool show = std::getenv("VFUZZ_PRINT") != nullptr;
  if (show) {
    std::fprintf(stderr, "valid: %s, inside the model: %s\n", valid ? "yes" : "no",
                 inside ? "yes" : "no");
    c.print(stderr);
  }
  c.snapshot();

  auto arg = [&](Arg a, auto *ptr) { return drop == a ? nullptr : ptr; };
  auto call = [&](const Outputs &o) {
    double *modes = o.data(kModes), *ll = o.data(kLoglik), *grad = o.data(kGrad),
           *cll = o.data(kClusterLoglik), *cs = o.data(kClusterScore), *cre = o.data(kClusterRe),
           *info = o.data(kInfo);
    const int *P = arg(aP, pp), *Nq = arg(aN, Np), *Kq = arg(aK, Kp), *Mq = arg(aM, Mp),
              *cq = arg(aCsize, static_cast<const int *>(csize)), *yq = arg(aY, y),
              *tq = arg(aTrials, trials);
    const double *pq = arg(aPar, par), *nq = arg(aNodes, nodes), *wq = arg(aWeights, weights),
                 *Xq = arg(aX, X), *Zq = arg(aZ, Z);
    // Every routine is a family and a dimension of agq_eval.
    static const char *const kFamily[kRoutines] = {
        "logit", "probit", "poisson", "negbin", "logit", "probit", "poisson", "negbin", "twopart"};
    const char *family = kFamily[which];
    const int dims = which >= kLogit2 && which <= kNb2 ? 2 : 1, grid = 0;
    const bool binomial =
        which == kLogit1 || which == kProbit1 || which == kLogit2 || which == kProbit2;
    const bool count = which == kPois1 || which == kNb1 || which == kPois2 || which == kNb2;
    if (which == kTwoPart)
      agq_eval(&family, &dims, pq, P, Xq, nullptr, yq, arg(aYcont, ycont), nullptr, nullptr,
               arg(aX2, X2), arg(aP2, p2p), Nq, cq, Kq, nq, wq, Mq, &grid, ctl, modes, ll, grad,
               cll, cs, cre, info);
    else
      agq_eval(&family, &dims, pq, P, Xq, Zq, yq, nullptr, binomial ? tq : nullptr,
               count ? offset : nullptr, nullptr, nullptr, Nq, cq, Kq, nq, wq, Mq, &grid, ctl,
               modes, ll, grad, cll, cs, cre, info);
  };

  // First call on one thread.
  setenv("VELMORAN_NUM_THREADS", "1", 1);
  const Outcome o = run_in_r([&] { call(out); });
  count_outcome(c.routine(), o.completed);
  c.check_untouched_inputs();
  out.check_guards(c);
  if (!valid) {
    if (o.completed)
      c.report(drop >= 0 ? "a NULL required argument accepted" : "inconsistent sizes accepted");
    if (o.message.find("velmoran: ") == std::string::npos)
      c.report(("error message lacks the velmoran prefix: " + o.message).c_str());
    out.check_unchanged(c);
    return 0;
  }
  if (!o.completed)
    c.report(("consistent call raised an R error: " + o.message).c_str());
  out.check_written(c);
  const bool finite_totals = binomial || tp;
  for (int k = 0; k < kOutputs && inside; ++k)
    for (double v : out.contents(k)) {
      if (std::isnan(v))
        c.report((std::string(kOutputNames[k]) + " is NaN for inputs inside the model").c_str());
      if (finite_totals && (k == kLoglik || k == kGrad) && !std::isfinite(v))
        c.report(
            (std::string(kOutputNames[k]) + " is not finite for inputs inside the model").c_str());
    }
  // Totals are the correctly rounded sums of the per-cluster outputs, which
  // do not depend on the order: summed here from the last cluster back.
  const size_t K = static_cast<size_t>(cl.K);
  const auto backwards = [K](const double *x) {
    velmoran::ExactSum s;
    for (size_t i = K; i-- > 0;)
      s.add(x[i]);
    return s.round();
  };
  if (out.present(kLoglik) && out.present(kClusterLoglik) &&
      to_bits(backwards(out.data(kClusterLoglik))) != to_bits(out.data(kLoglik)[0]))
    c.report("loglik is not the correctly rounded sum of cluster_loglik");
  if (out.present(kGrad) && out.present(kClusterScore))
    for (size_t j = 0; j < size_t(npar); ++j)
      if (to_bits(backwards(out.data(kClusterScore) + K * j)) != to_bits(out.data(kGrad)[j]))
        c.report("grad is not the correctly rounded sum of the cluster_score columns");
  std::vector<double> first[kOutputs];
  for (int k = 0; k < kOutputs; ++k)
    first[k] = out.contents(k);

  // The same call on three threads gives the same bits.
  out.prefill(start);
  setenv("VELMORAN_NUM_THREADS", "3", 1);
  if (!run_in_r([&] { call(out); }).completed)
    c.report("repeated call raised an R error");
  c.check_untouched_inputs();
  out.check_guards(c);
  for (int k = 0; k < kOutputs; ++k)
    if (!same_bits(first[k], out.contents(k)))
      c.report((std::string(kOutputNames[k]) + " differs on three threads").c_str());

  // Every output at once, on one thread: the requested ones keep their bits.
  // (The modes stay as they were: without them Newton starts from 0.)
  Outputs all;
  for (int k = 0; k < kOutputs; ++k)
    all.add(k, sizes[k], k == kModes ? out.present(kModes) : true);
  all.prefill(start);
  setenv("VELMORAN_NUM_THREADS", "1", 1);
  if (!run_in_r([&] { call(all); }).completed)
    c.report("the call with every output raised an R error");
  all.check_guards(c);
  all.check_written(c);
  for (int k = 0; k < kOutputs; ++k)
    if (out.present(k) && !same_bits(first[k], all.contents(k)))
      c.report((std::string(kOutputNames[k]) + " changes when every output is requested").c_str());
  return 0;
}
