// The lane kernels: the per-observation work of one pass over a cluster at
// one value of a shared effect (a random intercept), written over blocks of
// kLanes observations so that the compiler evaluates each block in vector
// registers.  The same source is compiled once per instruction set
// (lanes_baseline.cpp, lanes_avx2.cpp, lanes_avx512.cpp at src/) and one table
// is chosen at load from what the processor supports.
//
// Every lane does the scalar family's arithmetic term for term (the same
// operations in the same order, no contraction), so a term's value is the
// scalar one bit for bit at the same means (on a lane path the means
// exp(eta_t) come from the lanes' exp below, within an ulp of the library's
// that the scalar path takes); only the order of the sums differs: kLanes partial
// sums, one per lane, added pairwise at the end.  That order is fixed by the
// source, not by the vector width, so every instruction set gives the same
// bits, and the results depend on the cluster alone (not on the threads).
// Lanes that meet a family's rare case (a mean that is not a positive normal
// double, a logistic mean beyond the deferred bound, a lane's deferred
// product past its bound) are redone by the scalar formulas in cold fix-up
// functions of their block.
#ifndef VELMORAN_SIMD_LANES_H
#define VELMORAN_SIMD_LANES_H

#include <cstddef>

namespace velmoran {
namespace simd {

constexpr int kLanes = 8;

// One pass: n observations with responses y, fixed linear predictors eta
// and means exp(eta) (NaN where not a positive normal double), at the
// shared effect b with B = exp(b) (NaN where not a positive normal double).
// rbuf, when not null, receives every score r_t.
struct LaneRun {
  const int *y;
  const double *eta, *mean;
  double b, B;
  std::size_t n;
  double *rbuf;
};

// The sums of the pass: log-density terms, scores and (Newton) curvatures.
struct LaneSums {
  double h, S, W;
};

using LaneKernel = void (*)(const LaneRun &run, bool newton, LaneSums &out);

// One pass of two effects on columns z0, z1 (an intercept and a slope, or
// any two): the linear predictor eta_t + (z0_t b0 + z1_t b1), summed in
// the order of the scalar pass, and its mean by the lanes' exponential
// below.  rbuf as for LaneRun.
struct PairRun {
  const int *y;
  const double *eta, *z0, *z1;
  double b0, b1;
  std::size_t n;
  double *rbuf;
};

// h, S_a = sum r z_a and the packed W = (sum w z0 z0, sum w z1 z0, sum w z1 z1).
struct PairSums {
  double h, S[2], W[3];
};

using PairKernel = void (*)(const PairRun &run, bool newton, PairSums &out);

// The most effects on columns a lane pass takes; three to this many run
// through ColumnsKernel (simd/lane_columns.h).
constexpr int kMaxLaneColumns = 6;

// One pass of q effects on the columns of Z, column a at z + a * stride:
// eta_t + (((z0_t b0 + z1_t b1) + z2_t b2) + ...), in the order of the
// scalar pass, and its mean by the lanes' exponential.  rbuf as for LaneRun.
struct ColumnsRun {
  const int *y;
  const double *eta, *z;
  std::size_t stride;
  const double *b;
  int q;
  std::size_t n;
  double *rbuf;
};

// h, S_a = sum r z_a and W packed as the scalar pass packs it (column c,
// then rows a >= c): the first q and q (q + 1) / 2 entries.
struct ColumnsSums {
  double h, S[kMaxLaneColumns], W[kMaxLaneColumns * (kMaxLaneColumns + 1) / 2];
};

using ColumnsKernel = void (*)(const ColumnsRun &run, bool newton, ColumnsSums &out);

// out[t] = exp(x[t]) by the lanes' exponential: a reduction by ln 2 in two
// parts and a degree-13 polynomial, within 1 ulp of the exact
// value on [-708, 708] (0.95 ulp at worst, tests/native/test_lane_exp.cpp);
// other arguments (and NaN) take the library's exp.
using ExpKernel = void (*)(const double *x, double *out, std::size_t n);

// One pass of a family whose terms read more than y, eta and the mean:
// trial counts (null where every row has one trial) and prior weights
// (null where there are none), otherwise as LaneRun.
struct RowRun {
  const int *y, *trials;
  const double *eta, *mean, *weight;
  double b, B;
  std::size_t n;
  double *rbuf;
};

using RowKernel = void (*)(const RowRun &run, bool newton, LaneSums &out);

// The probit tails take the continued fraction of the Mills ratio beyond
// |eta| = kProbitFractionFrom, with kProbitFractionTerms terms, in the
// lanes and in the scalar family alike.
constexpr double kProbitFractionFrom = 10.0;
constexpr int kProbitFractionTerms = 40;

// One pass of the negative binomial (size theta): LaneRun's inputs and the
// per-row constants of the family, the excess lgamma(y + theta) -
// lgamma(theta) - y log theta and the digamma bracket theta (psi(y +
// theta) - psi(theta)) - y (families/negbin.h).
struct CountRun {
  const int *y;
  const double *eta, *mean, *excess, *digamma;
  double theta, log_theta, inv_theta, b, B;
  std::size_t n;
  double *rbuf;
};

// LaneSums and the sum of the scores in log theta (0 on a Newton pass).
struct CountSums {
  double h, S, W, x;
};

using CountKernel = void (*)(const CountRun &run, bool newton, CountSums &out);
// The slopes at the mode of a shared effect, for the exact gradient: every
// curvature w_t and its derivative w3_t = dw/deta into w and w3 (n values
// each), and the sums of the scores, the w and the w3 (run.rbuf is not
// read).
struct LaneSlopes {
  double S, W, T;
};
using SlopeKernel = void (*)(const LaneRun &run, double *w, double *w3, LaneSlopes &out);

// acc[t] = acc[t] + e x[t], t < n: one product and one sum per element, as
// the scalar loop's, so the bits are its bits on every path.
using ScaledAdd = void (*)(double *acc, const double *x, double e, std::size_t n);

struct LaneKernels {
  LaneKernel poisson;              // d = y eta - mu
  LaneKernel logit_binary;         // one trial, logit link, the log factors deferred
  PairKernel poisson_pair;         // the same terms at two effects
  PairKernel logit_binary_pair;    //
  SlopeKernel poisson_slopes;      // w = w3 = mu
  SlopeKernel logit_binary_slopes; // w = pi (1 - pi), w3 = w (1 - 2 pi)
  ExpKernel exp;
  ColumnsKernel poisson_columns;      // three to kMaxLaneColumns effects
  ColumnsKernel logit_binary_columns; //
  RowKernel probit;                   // trial counts, probit link
  CountKernel negbin;                 // size theta (NB2)
  RowKernel logit_counts;             // trial counts, logit link
  RowKernel poisson_weighted;         // prior weights
  ScaledAdd add_scaled;
};

// The paths, in the order of preference; scalar runs the families' own
// per-term loop (the reference).
enum class Path { scalar, baseline, avx2, avx512 };

// The kernels of the active path, or null on the scalar path.
const LaneKernels *active_kernels();
Path active_path();
const char *path_name(Path path);
// Switches to the named path: 0 when done, 1 for an unknown name, 2 where
// this processor (or this build) lacks the instructions.
int use_path(const char *name);
// The value of VELMORAN_SIMD at load when it named no usable path (empty
// otherwise): the R side warns with it.
const char *rejected_request();

} // namespace simd
} // namespace velmoran

#endif
