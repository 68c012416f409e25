// The test binary's main(): starts an embedded R, runs the suite, ends R.
// Entry points take scratch memory from R_alloc and raise argument errors
// with Rf_error, so they only work inside a live R session; starting the
// real libR here tests them against exactly what a host gives them.
#define R_NO_REMAP
#define R_INTERFACE_PTRS
#define CSTACK_DEFNS
#include <R.h>
#include <Rembedded.h>
#include <Rinterface.h>
#include <Rinternals.h>

#include "r_session.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iomanip>
#include <sstream>

#ifndef VTEST_R_HOME
#define VTEST_R_HOME "/usr/lib/R"
#endif

// libR allocates for the whole process lifetime and never frees at exit, so
// leak reports under the sanitizer build are noise; the test environment
// sets the same option, this covers runs by hand and test discovery.
extern "C" const char *__asan_default_options() {
  return "detect_leaks=0";
}

namespace vtest {
namespace {

struct Call {
  const std::function<void()> *f;
};

void trampoline(void *data) {
  const Call *call = static_cast<const Call *>(data);
  // An exception must not unwind through R's C frames.
  try {
    (*call->f)();
  } catch (const std::exception &e) {
    ADD_FAILURE() << "exception escaped into R: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "unknown exception escaped into R";
  }
}

// R formats an error as "Error: msg\n" or "Error in <call> : msg\n" (with a
// line break instead of the blank when the call is long); keep msg only.
std::string strip_error_header(std::string text) {
  if (text.rfind("Error: ", 0) == 0) {
    text.erase(0, 7);
  } else if (text.rfind("Error in ", 0) == 0) {
    const size_t colon = text.find(" : ");
    if (colon != std::string::npos) {
      size_t start = colon + 3;
      while (start < text.size() && (text[start] == '\n' || text[start] == ' '))
        ++start;
      text.erase(0, start);
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::string *g_capture = nullptr;
void (*g_saved_write_ex)(const char *, int, int) = nullptr;

void capture_write_ex(const char *buf, int len, int otype) {
  if (otype == 0 && g_capture != nullptr) {
    g_capture->append(buf, static_cast<size_t>(len));
  } else if (g_saved_write_ex != nullptr) {
    g_saved_write_ex(buf, len, otype);
  } else {
    std::fwrite(buf, 1, static_cast<size_t>(len), stderr);
  }
}

std::string hex_bits(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  std::ostringstream s;
  s << std::setprecision(17) << x << " [0x" << std::hex << std::setw(16) << std::setfill('0') << u
    << "]";
  return s.str();
}

} // namespace

bool run_catching_r_error(const std::function<void()> &f, std::string *message) {
  const Call call{&f};
  // R_alloc memory lives on R's transient stack until someone resets it; a
  // host's .C does that after each call, so do it here too.
  const void *vmax = vmaxget();
  const bool completed = R_ToplevelExec(trampoline, const_cast<Call *>(&call)) == TRUE;
  vmaxset(vmax);
  if (!completed && message != nullptr)
    *message = strip_error_header(R_curErrorBuf());
  return completed;
}

std::string capture_console(const std::function<void()> &f) {
  std::string text;
  void (*saved_write)(const char *, int) = ptr_R_WriteConsole;
  void (*saved_write_ex)(const char *, int, int) = ptr_R_WriteConsoleEx;
  FILE *saved_out = R_Outputfile;
  g_saved_write_ex = saved_write_ex;
  g_capture = &text;
  // With R_Outputfile set (non-interactive start-up), Rprintf writes to the
  // FILE directly; cleared, it goes through the console hooks, and a NULL
  // plain hook makes R call the extended one, which sees the stream type.
  ptr_R_WriteConsole = nullptr;
  ptr_R_WriteConsoleEx = capture_write_ex;
  R_Outputfile = nullptr;
  std::string message;
  const bool completed = run_catching_r_error(f, &message);
  ptr_R_WriteConsole = saved_write;
  ptr_R_WriteConsoleEx = saved_write_ex;
  R_Outputfile = saved_out;
  g_capture = nullptr;
  if (!completed)
    ADD_FAILURE() << "R error while capturing the console: " << message;
  return text;
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

::testing::AssertionResult bits_equal(const double *a, const double *b, size_t n) {
  size_t bad = 0;
  std::ostringstream s;
  for (size_t i = 0; i < n; ++i) {
    if (!same_bits(a[i], b[i])) {
      if (bad < 8)
        s << "\n  [" << i << "] " << hex_bits(a[i]) << " vs " << hex_bits(b[i]);
      ++bad;
    }
  }
  if (bad == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " of " << n << " elements differ:" << s.str();
}

::testing::AssertionResult near_rel(double expected, double actual, double rel, double abs_tol) {
  if (std::isnan(expected) || std::isnan(actual)) {
    if (std::isnan(expected) && std::isnan(actual))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected " << hex_bits(expected) << ", got " << hex_bits(actual);
  }
  if (std::isinf(expected) || std::isinf(actual)) {
    if (expected == actual)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected " << hex_bits(expected) << ", got " << hex_bits(actual);
  }
  const double diff = std::fabs(actual - expected);
  const double bound = std::fmax(rel * std::fabs(expected), abs_tol);
  if (diff <= bound)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expected " << hex_bits(expected) << ", got " << hex_bits(actual) << ": |diff| " << diff
         << " exceeds " << bound << " (rel " << rel << ", abs " << abs_tol << ")";
}

void gauss_legendre(int M, std::vector<double> *nodes, std::vector<double> *weights) {
  const size_t m = M > 0 ? static_cast<size_t>(M) : 0;
  nodes->assign(m, 0.0);
  weights->assign(m, 0.0);
  const double pi = 3.141592653589793238462643383279502884;
  // P_M(x) by the three-term recurrence, and P_M'(x) from P_M and P_{M-1}.
  auto legendre = [M](double x, double *derivative) {
    double p0 = 1.0, p1 = x;
    for (int j = 2; j <= M; ++j) {
      const double p2 = ((2.0 * j - 1.0) * x * p1 - (j - 1.0) * p0) / j;
      p0 = p1;
      p1 = p2;
    }
    *derivative = M * (x * p1 - p0) / (x * x - 1.0);
    return p1;
  };
  for (int i = 0; i < (M + 1) / 2; ++i) {
    // Tricomi's approximation of the i-th largest root starts Newton inside
    // its basin; the roots are symmetric, so the lower half is mirrored.
    double x = std::cos(pi * (i + 0.75) / (M + 0.5));
    double dp = 0;
    for (int iter = 0; iter < 100; ++iter) {
      const double dx = legendre(x, &dp) / dp;
      x -= dx;
      if (std::fabs(dx) <= 1e-16)
        break;
    }
    // The middle root of an odd rule is 0 exactly; pinning it keeps the rule
    // exactly symmetric (odd integrands then sum to 0 up to rounding).
    if (M % 2 == 1 && i == (M - 1) / 2)
      x = 0.0;
    legendre(x, &dp);
    const double w = 2.0 / ((1.0 - x * x) * dp * dp);
    const size_t lo = static_cast<size_t>(i), hi = m - 1 - lo;
    (*nodes)[lo] = -x;
    (*nodes)[hi] = x;
    (*weights)[lo] = w;
    (*weights)[hi] = w;
  }
}

std::vector<double> qmc_points(int K, int M, unsigned seed) {
  const size_t k_rows = K > 0 ? static_cast<size_t>(K) : 0;
  const size_t m_cols = M > 0 ? static_cast<size_t>(M) : 0;
  std::vector<double> U(k_rows * m_cols);
  for (size_t i = 0; i < k_rows; ++i) {
    // splitmix64 of (seed, cluster): a well-mixed shift per cluster.
    uint64_t z = (static_cast<uint64_t>(seed) << 32) + i + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    const double shift = static_cast<double>(z >> 11) * 0x1.0p-53;
    for (size_t k = 0; k < m_cols; ++k) {
      double u = (static_cast<double>(k) + 0.5) / static_cast<double>(M) + shift;
      if (u >= 1.0)
        u -= 1.0;
      if (!(u > 0.0 && u < 1.0))
        u = 0.5 / static_cast<double>(M);
      U[i + k_rows * k] = u;
    }
  }
  return U;
}

} // namespace vtest

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest's discovery) needs no R.
  if (GTEST_FLAG_GET(list_tests))
    return RUN_ALL_TESTS();

  setenv("R_HOME", VTEST_R_HOME, 0);
  char arg0[] = "R", arg1[] = "--vanilla", arg2[] = "--silent", arg3[] = "--no-save";
  char *r_argv[] = {arg0, arg1, arg2, arg3};
  // Rf_initEmbeddedR in its parts, so that the C stack check can be turned
  // off before the main loop is set up: sanitizer builds run on stacks that
  // R's address-based check misjudges.
  Rf_initialize_R(4, r_argv);
  R_CStackLimit = static_cast<uintptr_t>(-1);
  R_Interactive = TRUE; // a non-interactive R quits on the first error
  setup_Rmainloop();
  // Errors are expected in many tests and read back through R_curErrorBuf.
  R_ParseEvalString("options(show.error.messages = FALSE)", R_GlobalEnv);

  const int rc = RUN_ALL_TESTS();
  Rf_endEmbeddedR(0);
  return rc;
}
