// Fuzz target for the matrix helpers iniz, matprod, trasp and getRt, which
// take their sizes by value.  Each result is compared with a direct
// evaluation of the helper's definition; arrays are exactly as long as the
// sizes imply, `getRt`'s packed vector only as long as the part it may read.
//
// Input layout: helper selector; its sizes (each mostly in -2 .. 6); then the
// values of the inputs and of the output's previous contents.
#include "harness.h"
#include "velmoran.h"

using namespace vfuzz;

namespace {

constexpr const char *kMismatch = "Error - Columns of matrix a do not match rows of B\n";

// NaNs compare equal whatever their payload: the helpers copy and add
// values, and which operand's payload survives an addition is not part of
// their definition.
bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || to_bits(a) == to_bits(b);
}

// Sizes above this would need arrays longer than a fuzz input can fill.
constexpr int kMaxDim = 8;

// A size that may be any negative int (an empty dimension) but is small when
// positive; returns false when it is too large to allocate for.
bool dim(Reader &r, int *d) {
  *d = r.size(-2, 6);
  return *d <= kMaxDim;
}

[[noreturn]] void fault(const char *helper, const char *what) {
  std::fprintf(stderr, "\n==velmoran-fuzz== %s: %s\n", helper, what);
  fail(what);
}

struct Block {
  std::vector<double *> blocks;
  ~Block() {
    for (double *b : blocks)
      std::free(b);
  }
  double *get(Reader &r, size_t n) {
    double *x = static_cast<double *>(std::malloc(n * sizeof(double)));
    for (size_t i = 0; i < n; ++i)
      x[i] = r.value(Kind::real);
    blocks.push_back(x);
    return x;
  }
};

size_t len(int a, int b) {
  return size_t(prod(a, b));
}

void run_iniz(Reader &r) {
  int n;
  if (!dim(r, &n))
    return;
  Block b;
  double *x = b.get(r, len(n, 1));
  iniz(x, n);
  for (size_t i = 0; i < len(n, 1); ++i)
    if (to_bits(x[i]) != 0)
      fault("iniz", "element not set to +0.0");
}

void run_matprod(Reader &r) {
  int nrA, ncA, nrB, ncB;
  if (!dim(r, &nrA) || !dim(r, &ncA) || !dim(r, &nrB) || !dim(r, &ncB))
    return;
  Block b;
  const double *A = b.get(r, len(nrA, ncA));
  const double *B = b.get(r, len(nrB, ncB));
  double *C = b.get(r, len(nrA, ncB));
  const std::vector<double> A0(A, A + len(nrA, ncA)), B0(B, B + len(nrB, ncB)),
      C0(C, C + len(nrA, ncB));
  take_console();
  matprod(A, B, nrA, ncA, nrB, ncB, C);
  const std::string printed = take_console();
  if (!std::equal(A0.begin(), A0.end(), A, same) || !std::equal(B0.begin(), B0.end(), B, same))
    fault("matprod", "input changed");
  if (nrB != ncA) {
    if (printed != kMismatch)
      fault("matprod", ("mismatch message wrong: '" + printed + "'").c_str());
    if (!std::equal(C0.begin(), C0.end(), C, same))
      fault("matprod", "C written despite the size mismatch");
    return;
  }
  if (!printed.empty())
    fault("matprod", "message printed for agreeing sizes");
  for (int i = 0; i < nrA; ++i)
    for (int j = 0; j < ncB; ++j) {
      double s = 0.0;
      for (int k = 0; k < nrB; ++k)
        s = s + A[i + nrA * k] * B[k + ncA * j];
      if (!same(s, C[i + nrA * j]))
        fault("matprod", "product differs from the ascending-k sum");
    }
}

void run_trasp(Reader &r) {
  int nr, nc;
  if (!dim(r, &nr) || !dim(r, &nc))
    return;
  Block b;
  const double *A = b.get(r, len(nr, nc));
  double *At = b.get(r, len(nc, nr));
  const std::vector<double> At0(At, At + len(nc, nr));
  trasp(A, nr, nc, At);
  for (int i = 0; i < nr; ++i)
    for (int j = 0; j < nc; ++j)
      if (to_bits(At[j + nc * i]) != to_bits(A[i + nr * j]))
        fault("trasp", "element not copied bit for bit");
  if (nr <= 0 || nc <= 0)
    if (!std::equal(At0.begin(), At0.end(), At, same))
      fault("trasp", "written for an empty dimension");
}

void run_getRt(Reader &r) {
  const int q = r.size(-3, 12);
  if (q > 2100) // the factor would have more than 64 rows
    return;
  // The largest d with d (d + 1) / 2 <= q.
  int d = 0;
  while ((d + 1) * (d + 2) / 2 <= q)
    ++d;
  Block b;
  const double *v = b.get(r, len(d * (d + 1) / 2, 1));
  double *R = b.get(r, len(d, d));
  const std::vector<double> R0(R, R + len(d, d));
  getRt(v, q, R);
  int next = 0;
  for (int c = 0; c < d; ++c)
    for (int row = 0; row < d; ++row) {
      const double want = row >= c ? v[next++] : R0[row + d * c];
      if (to_bits(R[row + d * c]) != to_bits(want))
        fault("getRt", row >= c ? "lower triangle not unpacked column by column"
                                : "strict upper triangle written");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init_r();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader r(data, size);
  switch (r.byte() % 4) {
  case 0:
    run_iniz(r);
    break;
  case 1:
    run_matprod(r);
    break;
  case 2:
    run_trasp(r);
    break;
  case 3:
    run_getRt(r);
    break;
  }
  return 0;
}
