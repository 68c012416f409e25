// The adaptive models of the tests as calls of the family-generic entry
// point agq_eval, in the argument order the tests build their data in.
#ifndef VTEST_AGQ_CALLS_H
#define VTEST_AGQ_CALLS_H

#include <velmoran.h>

namespace via_eval {

// Fixes the argument layout shared by the binomial families: trials goes into the slot after the
// null continuous response, and the offset and second-design slots stay null. There is no offset
// parameter, so an offset in a binomial data set would never reach agq_eval, while the fixture's
// reference density adds any offset it finds. Such data must leave it empty for the two to agree.
inline void binomial(const char *family, int dims, const double *par, const int *p, const double *X,
                     const double *Z, const int *y, const int *trials, const int *N,
                     const int *csize, const int *K, const double *nodes, const double *weights,
                     const int *M, const double *control, double *modes, double *loglik,
                     double *grad, double *cl, double *cs, double *re, double *info) {
  // agq_eval takes its scalars by address, so the constant needs a named local that lives until
  // the call returns; family and dims are passed as addresses of the parameters for the same
  // reason.
  const int grid = 0;
  agq_eval(&family, &dims, par, p, X, Z, y, nullptr, trials, nullptr, nullptr, nullptr, N, csize, K,
           nodes, weights, M, &grid, control, modes, loglik, grad, cl, cs, re, info);
}

// Here the trials slot is null and offset is filled. The offset comes after K in this signature
// but before N in agq_eval, so the two lists can't be matched by position. A data set without
// offsets arrives as a null pointer.
inline void counts(const char *family, int dims, const double *par, const int *p, const double *X,
                   const double *Z, const int *y, const int *N, const int *csize, const int *K,
                   const double *offset, const double *nodes, const double *weights, const int *M,
                   const double *control, double *modes, double *loglik, double *grad, double *cl,
                   double *cs, double *re, double *info) {
  const int grid = 0;
  agq_eval(&family, &dims, par, p, X, Z, y, nullptr, nullptr, offset, nullptr, nullptr, N, csize, K,
           nodes, weights, M, &grid, control, modes, loglik, grad, cl, cs, re, info);
}

// Binds family and dims, so logit1(par, ...) becomes binomial("logit", 1, par, ...). The
// one-effect and two-effect functions then have identical types, which the fixture's evaluate
// needs to choose between them in one conditional expression.
#define VTEST_BINOMIAL(fn, family, dims)                                                           \
  inline void fn(const double *par, const int *p, const double *X, const double *Z, const int *y,  \
                 const int *trials, const int *N, const int *csize, const int *K,                  \
                 const double *nodes, const double *weights, const int *M, const double *control,  \
                 double *modes, double *loglik, double *grad, double *cl, double *cs, double *re,  \
                 double *info) {                                                                   \
    binomial(family, dims, par, p, X, Z, y, trials, N, csize, K, nodes, weights, M, control,       \
             modes, loglik, grad, cl, cs, re, info);                                               \
  }
// Differs from the binomial signature in lacking trials and taking offset after K, which is why
// evaluate has separate call shapes for the two groups.
#define VTEST_COUNTS(fn, family, dims)                                                             \
  inline void fn(const double *par, const int *p, const double *X, const double *Z, const int *y,  \
                 const int *N, const int *csize, const int *K, const double *offset,               \
                 const double *nodes, const double *weights, const int *M, const double *control,  \
                 double *modes, double *loglik, double *grad, double *cl, double *cs, double *re,  \
                 double *info) {                                                                   \
    counts(family, dims, par, p, X, Z, y, N, csize, K, offset, nodes, weights, M, control, modes,  \
           loglik, grad, cl, cs, re, info);                                                        \
  }
// The family strings select the model at run time, so a misspelt one would still compile.
VTEST_BINOMIAL(logit1, "logit", 1)
VTEST_BINOMIAL(logit2, "logit", 2)
VTEST_BINOMIAL(probit1, "probit", 1)
VTEST_BINOMIAL(probit2, "probit", 2)
VTEST_COUNTS(pois1, "poisson", 1)
VTEST_COUNTS(pois2, "poisson", 2)
VTEST_COUNTS(nb1, "negbin", 1)
VTEST_COUNTS(nb2, "negbin", 2)
#undef VTEST_BINOMIAL
#undef VTEST_COUNTS

inline void two_part(const double *par, const double *X1, const int *p1, const double *X2,
                     const int *p2, const int *ybin, const double *ycont, const int *N,
                     const int *csize, const int *K, const double *nodes, const double *weights,
                     const int *M, const double *control, double *modes, double *loglik,
                     double *grad, double *cl, double *cs, double *re, double *info) {
  const char *family = "twopart";
  const int dims = 1, grid = 0;
  // Both responses and both designs are passed: ybin and X1 use the slots the other wrappers fill
  // with y and X, while ycont, X2 and p2 use slots those wrappers leave null. Z, trials and offset
  // are null here.
  agq_eval(&family, &dims, par, p1, X1, nullptr, ybin, ycont, nullptr, nullptr, X2, p2, N, csize, K,
           nodes, weights, M, &grid, control, modes, loglik, grad, cl, cs, re, info);
}

} // namespace via_eval

#endif
