// Fuzz target for the prepared-problem interface: problem_prepare and
// problem_evaluate, as R's .Call reaches them, with R vectors of any type
// and length, NA and extreme values, cold and warm starts.
//
// Input layout: model code (five models and one unknown name); dims; K and
// the cluster sizes; p (p1) and, for the two-part model, p2; a flag byte
// (bit 0: y double instead of integer, bit 1: Z given, bit 2: offset given,
// bit 3: X one element short, bit 4: par one element long, bit 5: control
// given, bit 6: trials left out, bit 7: a NULL for a required vector); the
// data vectors; par; M, nodes and weights; the control.
//
// The oracle, beyond the sanitizers: prepare and evaluate either complete
// or raise an R error starting with "velmoran: "; a completed evaluation
// repeated on three threads gives the same bits; a warm start from reset
// modes gives the bits of a cold start; and a warm evaluation that follows
// completes.
#include "harness.h"
#include "r_problem.h"

using namespace vfuzz;

namespace {

const char *const kModels[] = {"logit", "probit", "poisson", "negbin", "twopart", "gamma"};

// Vector lengths for the decoded sizes: exact when they are small and
// consistent, a short stand-in otherwise (the length check must refuse it).
R_xlen_t length_for(int64_t n) {
  return n >= 0 && n <= 4096 ? static_cast<R_xlen_t>(n) : 7;
}

SEXP keep(SEXP x) {
  R_PreserveObject(x);
  return x;
}

SEXP ints(Reader &r, R_xlen_t n, bool binary) {
  SEXP x = keep(Rf_allocVector(INTSXP, n));
  for (R_xlen_t i = 0; i < n; ++i)
    INTEGER(x)[i] = r.count(binary);
  return x;
}

SEXP doubles(Reader &r, R_xlen_t n, Kind k) {
  SEXP x = keep(Rf_allocVector(REALSXP, n));
  for (R_xlen_t i = 0; i < n; ++i)
    REAL(x)[i] = r.value(k);
  return x;
}

// The bits of every double element of a result list.
std::vector<uint64_t> bits_of(SEXP res) {
  std::vector<uint64_t> out;
  for (R_xlen_t j = 0; j < XLENGTH(res); ++j) {
    SEXP v = VECTOR_ELT(res, j);
    if (TYPEOF(v) != REALSXP)
      continue;
    for (R_xlen_t i = 0; i < XLENGTH(v); ++i)
      out.push_back(to_bits(REAL(v)[i]));
  }
  return out;
}

[[noreturn]] void report(const char *what, const std::string &detail) {
  std::fprintf(stderr, "\n==velmoran-fuzz== %s in the problem interface: %s\n", what,
               detail.c_str());
  fail(what);
}

void expect_prefix(const Outcome &o, const char *where) {
  if (!o.completed && o.message.find("velmoran: ") == std::string::npos)
    report("error message lacks the velmoran prefix", std::string(where) + ": " + o.message);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init_r();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader r(data, size);
  const int m = r.byte() % 6;
  const bool two_part = m == 4, binomial = m <= 1, count = m == 2 || m == 3;
  const int dims = r.size(1, 2);
  const int K = std::abs(r.size(0, 6) % 65);
  SEXP csize = keep(Rf_allocVector(INTSXP, K));
  int64_t N = 0;
  for (int i = 0; i < K; ++i) {
    INTEGER(csize)[i] = r.size(0, 5);
    N += INTEGER(csize)[i];
  }
  const int p = r.size(0, 3);
  const int p2 = two_part ? r.size(0, 2) : 0;
  const uint8_t flags = r.byte();
  const R_xlen_t n = length_for(N);
  // Products of sizes of up to 2^31 each: no int64 overflow below 2^62. A
  // negative cluster size can make N negative, and its product would
  // overflow just the same.
  const int64_t Np = N < 0 || N > (int64_t{1} << 31) || p < 0 ? -1 : N * p;
  const R_xlen_t np = length_for(Np) - ((flags & 8) && Np > 0 && Np <= 4096 ? 1 : 0);
  SEXP model = keep(Rf_mkString(kModels[m]));
  SEXP sdims = keep(Rf_ScalarInteger(dims));
  SEXP sp = keep(Rf_ScalarInteger(p));
  SEXP X = doubles(r, np, Kind::real);
  SEXP y = (flags & 1) ? doubles(r, n, Kind::real) : ints(r, n, binomial || two_part);
  SEXP Z = (flags & 2) ? doubles(r, length_for(N * (dims == 2 ? 2 : 1)), Kind::real) // N < 2^37
                       : R_NilValue;
  SEXP trials = binomial && !(flags & 64) ? ints(r, n, false) : R_NilValue;
  SEXP offset = count && (flags & 4) ? doubles(r, n, Kind::real) : R_NilValue;
  SEXP X2 = two_part
                ? doubles(r, length_for(N > (int64_t{1} << 31) || p2 < 0 ? -1 : N * p2), Kind::real)
                : R_NilValue;
  SEXP sp2 = two_part ? keep(Rf_ScalarInteger(p2)) : R_NilValue;
  SEXP ycont = two_part && !(flags & 128) ? doubles(r, n, Kind::real) : R_NilValue;
  const int64_t npar = two_part ? int64_t{p} + p2 + 4 : int64_t{p} + (dims == 1 ? 1 : 3) + (m == 3);
  SEXP par = doubles(r, length_for(npar) + ((flags & 16) ? 1 : 0), Kind::real);
  const int M = std::abs(r.size(1, 8) % 33);
  SEXP nodes = doubles(r, M, Kind::real);
  SEXP weights = doubles(r, M, Kind::weight);
  SEXP control = (flags & 32) ? doubles(r, 2, Kind::real) : R_NilValue;
  if (flags & 32) {
    // Mostly a valid control: a positive tolerance and a whole iteration cap.
    const double tol = REAL(control)[0], cap = REAL(control)[1];
    if (std::isfinite(tol) && r.byte() % 2 == 0) {
      REAL(control)[0] = std::fabs(tol) + 1e-12;
      REAL(control)[1] = std::isfinite(cap) ? std::floor(std::fabs(cap)) + 1.0 : 20.0;
    }
  }

  SEXP problem = R_NilValue;
  setenv("VELMORAN_NUM_THREADS", "1", 1);
  Outcome made = run_in_r([&] {
    problem = velmoran::problem_prepare(model, sdims, csize, X, sp, Z, y, trials, offset, X2, sp2,
                                        ycont, R_NilValue, R_NilValue);
  });
  count_outcome("prepare", made.completed);
  expect_prefix(made, "prepare");
  if (made.completed) {
    R_PreserveObject(problem);
    SEXP yes = keep(Rf_ScalarLogical(TRUE)), no = keep(Rf_ScalarLogical(FALSE));
    auto evaluate = [&](SEXP warm, std::vector<uint64_t> *out) {
      return run_in_r([&] {
        SEXP res =
            velmoran::problem_evaluate(problem, par, nodes, weights, yes, yes, warm, control);
        *out = bits_of(res);
      });
    };
    std::vector<uint64_t> cold, again, warm, next;
    Outcome first = evaluate(no, &cold);
    count_outcome("evaluate", first.completed);
    expect_prefix(first, "evaluate");
    if (first.completed) {
      setenv("VELMORAN_NUM_THREADS", "3", 1);
      if (!evaluate(no, &again).completed || again != cold)
        report("repeated cold evaluation differs", kModels[m]);
      setenv("VELMORAN_NUM_THREADS", "1", 1);
      run_in_r([&] { velmoran::problem_reset(problem); });
      if (!evaluate(yes, &warm).completed || warm != cold)
        report("warm start from reset modes differs from a cold start", kModels[m]);
      if (!evaluate(yes, &next).completed)
        report("warm evaluation after a completed one raised an error", kModels[m]);
    }
    R_ReleaseObject(problem);
    R_ReleaseObject(yes);
    R_ReleaseObject(no);
  }
  for (SEXP x : {csize, model, sdims, sp, X, y, Z, trials, offset, X2, sp2, ycont, par, nodes,
                 weights, control})
    if (x != R_NilValue)
      R_ReleaseObject(x);
  take_console();
  return 0;
}
