// A family's derivatives against difference quotients of its own terms:
// the quotient and the bound the term tests hold it to.
#ifndef VTEST_TERM_DERIVATIVES_H
#define VTEST_TERM_DERIVATIVES_H

#include <gtest/gtest.h>

#include "r_session.h"

#include <cmath>
#include <functional>

namespace vtest {

// Central difference of f at x with step h, extrapolated once (error
// O(h^4) and the rounding eps |f| / h).
inline double derivative(const std::function<double(double)> &f, double x, double h) {
  const double d1 = (f(x + h) - f(x - h)) / (2.0 * h);
  const double d2 = (f(x + 0.5 * h) - f(x - 0.5 * h)) / h;
  return (4.0 * d2 - d1) / 3.0;
}

// `got`, the derivative named `what`, within `rel` of the quotient `want`,
// or absolutely within 1e-9 (|of| + 1), `of` the quantity differentiated:
// near a zero derivative the quotient keeps only the digits the rounding
// of `of` leaves it.
inline void expect_derivative(const char *what, double want, double got, double of,
                              double rel = 1e-7) {
  SCOPED_TRACE(what);
  EXPECT_TRUE(near_rel(want, got, rel, 1e-9 * (std::fabs(of) + 1.0)));
}

} // namespace vtest

#endif
