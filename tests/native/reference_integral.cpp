/*
 * Turns the caller's R density text into a small R program, binds y, eta and s in a fresh
 * environment under the global one, then parses and evaluates it there; an embedded R session must
 * already be running.
 */
#include "reference_integral.h"

#include <gtest/gtest.h>

#define R_NO_REMAP
#include <Rinternals.h>
// after Rinternals.h, whose SEXP it uses
#include <R_ext/Parse.h>

namespace vref {

namespace {

SEXP doubles(const std::vector<double> &x) {
  SEXP v = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(x.size())));
  for (size_t i = 0; i < x.size(); ++i)
    REAL(v)[i] = x[i];
  UNPROTECT(1);
  return v;
}

} // namespace

double cluster_log_integral(const std::string &log_density, const std::vector<double> &y,
                            const std::vector<double> &eta, double sigma) {
  // While protected, the environment also keeps the vectors bound in it alive.
  SEXP env = PROTECT(R_NewEnv(R_GlobalEnv, TRUE, 29));
  Rf_defineVar(Rf_install("y"), doubles(y), env);
  Rf_defineVar(Rf_install("eta"), doubles(eta), env);
  Rf_defineVar(Rf_install("s"), Rf_ScalarReal(sigma), env);
  // curv is minus the central second difference of h at zs. Its floor of 1e-8 caps sd at 1e4.
  const std::string code =
      "local({\n"
      "  ld <- " +
      log_density +
      "\n"
      "  h <- function(z) vapply(z, function(zz) sum(ld(y, eta + s * zz)), 0) +\n"
      "    dnorm(z, log = TRUE)\n"
      "  zs <- optimize(h, c(-30, 30), maximum = TRUE, tol = 1e-12)$maximum\n"
      "  top <- h(zs)\n"
      "  e <- 1e-4\n"
      "  curv <- -(h(zs + e) - 2 * top + h(zs - e)) / e^2\n"
      "  sd <- 1 / sqrt(max(curv, 1e-8))\n"
      "  v <- integrate(function(z) exp(h(z) - top), zs - 40 * sd, zs + 40 * sd,\n"
      "                 rel.tol = 1e-13, abs.tol = 0, subdivisions = 2000L)$value\n"
      "  log(v) + top\n"
      "})";
  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString(code.c_str()));
  SEXP parsed = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  double out = NA_REAL;
  // local({...}) is one expression, so element 0 is the whole program; a failed parse leaves out
  // at NA_REAL.
  if (status == PARSE_OK) {
    SEXP value = Rf_eval(VECTOR_ELT(parsed, 0), env);
    out = Rf_asReal(value);
  } else {
    ADD_FAILURE() << "the reference's R code does not parse";
  }
  UNPROTECT(3);
  return out;
}

} // namespace vref
