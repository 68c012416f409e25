// Harness shared by every native test: the test binary runs inside an
// embedded R session (the real libR), so that the entry points see the same
// R_alloc, Rprintf and Rf_error that a host process gives them.
#ifndef VELMORAN_TESTS_R_SESSION_H
#define VELMORAN_TESTS_R_SESSION_H

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vtest {

// Runs f inside R_ToplevelExec; returns true if it completed, false if it
// raised an R error.  On error *message receives the text that was raised,
// without R's "Error: " (or "Error in <call> : ") header and without the
// trailing newline, e.g. "velmoran: N is -1 but must not be negative".
// R_alloc memory taken by f is released when this returns.  f must not hold
// objects with non-trivial destructors across a call that may raise: an R
// error unwinds with longjmp.  R does not print the error to the console.
bool run_catching_r_error(const std::function<void()> &f, std::string *message = nullptr);

// Runs f with R's console output redirected and returns exactly what was
// printed through Rprintf (R's standard output stream) while f ran.
std::string capture_console(const std::function<void()> &f);

// Bitwise equality: NaN equals NaN with the same payload, +0 differs from -0.
bool same_bits(double a, double b);
::testing::AssertionResult bits_equal(const double *a, const double *b, size_t n);
inline ::testing::AssertionResult bits_equal(const std::vector<double> &a,
                                             const std::vector<double> &b) {
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << "sizes differ: " << a.size() << " vs " << b.size();
  return bits_equal(a.data(), b.data(), a.size());
}

// |actual - expected| <= max(rel * |expected|, abs_tol).  NaN matches only
// NaN, an infinity only the same infinity; near zero a relative bound is
// meaningless, so pass abs_tol there.
::testing::AssertionResult near_rel(double expected, double actual, double rel, double abs_tol = 0);

// Gauss-Legendre nodes (ascending) and weights on (-1, 1) by Newton
// iteration on the Legendre recurrence; the weights sum to 2.
void gauss_legendre(int M, std::vector<double> *nodes, std::vector<double> *weights);

// Deterministic points in (0, 1) for the one-effect QMC layout: a K x M
// matrix, point k of cluster i at [i + K k].  Each cluster gets the centred
// M-point lattice (k + 1/2)/M under its own random shift (mod 1), so rows
// differ and every row is a proper M-point rule.
std::vector<double> qmc_points(int K, int M, unsigned seed);

} // namespace vtest

#endif
