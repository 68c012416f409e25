// An independent reference for the one-effect log-likelihood of any family:
// R's own log density and R's integrate(), in the embedded R session.
#ifndef VELMORAN_TESTS_REFERENCE_INTEGRAL_H
#define VELMORAN_TESTS_REFERENCE_INTEGRAL_H

#include <string>
#include <vector>

namespace vref {

// log of int prod_t f(y_t | eta_t + sigma z) phi(z) dz for one cluster,
// where `log_density` is the text of an R function(y, eta) returning the
// vector of log f(y_t | eta_t) (R's d* functions with log = TRUE).  The
// integrand is shifted by its value at the mode (found by optimize) and
// integrated over the mode +- 40 posterior sd at rel.tol 1e-13, so the
// result holds about 12 digits for any cluster size.
double cluster_log_integral(const std::string &log_density, const std::vector<double> &y,
                            const std::vector<double> &eta, double sigma);

} // namespace vref

#endif
