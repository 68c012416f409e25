// Two-part model for semicontinuous responses.  Occurrence: ybin_t is
// Bernoulli with logit(pi_t) = eta1_t + b.  Amount, where ybin_t = 1: normal
// with mean eta2_t + g and standard deviation sigma_e.  (b, g) ~ N(0, Sigma),
// Sigma = R R^T with R packed as (R11, R21, R22) after beta1 and beta2 in par,
// sigma_e = par[plen - 1].
//
// Given b the amount effect is normal with mean lambda b and variance tau^2
// (lambda = Sigma12 / Sigma11, tau^2 = Sigma22 - Sigma12^2 / Sigma11), so the
// amounts of cluster i integrate in closed form to
//   exp(A_i + a1 b - a2 b^2 / 2) (2 pi)^(-m_i / 2),
// with m_i occurrences, residual sums S1, S2 and C_i = s^2 / tau^2 + m_i.
// The remaining integral over b ~ N(0, Sigma11) is the GH rule with node
// values scaled by sqrt(Sigma11): G_i = sum_k w_k/2 exp(b_k a1 + l_ik - a2 b_k^2/2).
// Each cluster adds log G_i + A_i = log L_i + (m_i / 2) log(2 pi): the
// constant of each amount's normal density is left out.
//
// That arrangement divides by Sigma11 and by tau^2, and forms tau^2 by
// cancellation.  At Sigma11 = 0 (R11 = 0, or R11^2 below the normal range)
// lambda is 0/0 or Inf, and at tau^2 = 0 (R22 = 0) C is Inf; yet both are
// proper models: without an occurrence effect the amounts keep their own
// random intercept of variance R21^2 + R22^2, and with R22 = 0 the amount
// effect is R21 / R11 times the occurrence effect.  The relative error of the
// computed tau^2 is about (Sigma22 / tau^2) ulp, so the formula loses more
// than ten bits once tau^2 < Sigma22 / 1024 (correlation of the effects
// beyond 0.9995).  There, and wherever Sigma11 or tau^2 is not a positive
// normal double or lambda^2 overflows, the call switches to the limit form,
// which takes the GH rule over the standardized score z instead of b and
// divides by neither:
//   gamma | z ~ N(rho z, tau^2),  rho = R21 sign(R11),  tau^2 = R22^2,
//   D_i = s^2 + m_i tau^2 (= tau^2 C_i),
//   G_i = sum_k w_k/2 exp(z_k rho S1 / D_i + l_ik - z_k^2 rho^2 m_i / (2 D_i)),
//   A_i = -(m_i / 2) log s^2 - log1p(m_i tau^2 / s^2) / 2
//         - (S2 - S1^2 tau^2 / D_i) / (2 s^2),
// the same quantities, finite at R11 = 0 and at R22 = 0, and continuous
// as either tends to 0.  Elsewhere every bit is the first arrangement's.
#include "logit.h"
#include "matrix.h"
#include "parallel.h"
#include "rules.h"
#include "skeleton.h"

namespace velmoran {
namespace {

struct TwoPartCall {
  const double *par;
  int plen, p1, p2;
  const double *X1, *X2;
  const int *ybin;
  const double *ycont;
  int N;
  const int *csize;
  int K;
  const double *nodes, *weights;
  int M;
  double *out;
};

// Per-call quantities of the closed-form amount integral.
struct AmountModel {
  double s2;     // sigma_e^2
  double lambda; // regression of the amount effect on the occurrence effect
                 // (on z = b / sd_occurrence in the limit form: rho)
  double tau2;   // conditional variance of the amount effect
  double kappa;  // s2 / tau2 (unused by the limit form)
  double sd_occurrence;
  bool limit; // the limit form, on z
};

inline AmountModel amount_model(const TwoPartCall &c) {
  double R[4] = {0.0, 0.0, 0.0, 0.0}, Rt[4] = {0.0, 0.0, 0.0, 0.0}, S[4] = {0.0, 0.0, 0.0, 0.0};
  getRt(c.par + c.p1 + c.p2, 3, R);
  trasp(R, 2, 2, Rt);
  matrix_product(R, Rt, 2, 2, 2, S);
  const double s11 = S[0], s12 = S[2], s22 = S[3];
  const double sigma_e = c.par[c.plen - 1];
  AmountModel a;
  a.s2 = sigma_e * sigma_e;
  a.lambda = s12 / s11;
  a.tau2 = s22 - (s12 * s12) / s11;
  a.kappa = a.s2 / a.tau2;
  a.sd_occurrence = std::sqrt(s11);
  a.limit = !(std::isnormal(s11) && std::isnormal(a.tau2) && a.tau2 >= s22 * 0x1p-10 &&
              std::isfinite(a.lambda * a.lambda));
  if (a.limit) {
    const double R11 = R[0], R21 = R[1], R22 = R[3];
    a.lambda = std::signbit(R11) ? -R21 : R21;
    a.tau2 = R22 * R22;
    a.sd_occurrence = std::fabs(R11);
  }
  return a;
}

// Sums of cluster i's amounts: occurrences m, residual sum S1 and sum of
// squares S2, and for the scores g_j = sum ybin X2[t, j], h_j = sum d_t X2[t, j].
struct AmountSums {
  std::int64_t m = 0;
  double S1 = 0.0, S2 = 0.0;
};

template <bool Score>
AmountSums amount_sums(const TwoPartCall &c, const double *resid, Index start, Index size,
                       double *g, double *h) {
  AmountSums a;
  const Design X2{c.X2, c.p2, static_cast<Index>(c.N)};
  if constexpr (Score)
    for (int j = 0; j < c.p2; ++j)
      g[j] = h[j] = 0.0;
  for (Index t = start; t < start + size; ++t) {
    const double d = resid[t];
    a.m += c.ybin[t];
    if constexpr (Score)
      for (int j = 0; j < c.p2; ++j) {
        g[j] = g[j] + X2.at(t, j) * static_cast<double>(c.ybin[t]);
        h[j] = h[j] + d * X2.at(t, j);
      }
    a.S1 = a.S1 + d;
    if constexpr (!Score)
      a.S2 = a.S2 + d * d;
  }
  return a;
}

template <Form form> struct TwoPart {
  static constexpr bool score = form != Form::LogLik;
  const TwoPartCall &c;
  const AmountModel &am;
  const Problem<Bernoulli, GaussRule> &P;
  const double *resid;
  double *D, *V, *g, *h;
  double integral = 0.0; // G_i of the last pass (relative to its shift when stable)

  bool inputs_finite(Index start, Index size) const {
    // Entries between the factor and sigma_e are never read.
    const Index read = static_cast<Index>(c.p1) + static_cast<Index>(c.p2) + 3;
    return all_finite(c.par, read) && std::isfinite(c.par[c.plen - 1]) &&
           Design{c.X1, c.p1, static_cast<Index>(c.N)}.rows_finite(start, size) &&
           Design{c.X2, c.p2, static_cast<Index>(c.N)}.rows_finite(start, size) &&
           all_finite(c.ycont + start, size) && P.rule.finite(0, start, size);
  }

  // One pass over the nodes: direct sums, or (Stable) shifted log-scale sums.
  // Returns log G_i; V receives the node-weighted derivative sums divided by G_i.
  // a1 and a2 are the coefficients on b, or in the limit form on z.
  template <bool Stable>
  double occurrence_integral(Index start, Index size, double a1, double a2, const double *c2) {
    const int p1 = c.p1, nv = score ? c.p1 + c.p2 : 0;
    ShiftedSums sums(V, static_cast<Index>(nv));
    const Index n = P.rule.count();
    for (Index k = 0; k < n; ++k) {
      const Point1 pt = P.rule.point(k);
      const double l = node_loglik<Stable, form>(P, start, size, pt, D);
      const double u = am.limit ? pt.z : pt.b;
      const double x = u * a1 + l - ((u * 0.5) * u) * a2;
      double E;
      if constexpr (Stable) {
        if (!sums.enter(x, &E))
          continue;
      } else {
        E = std::exp(x);
      }
      sums.L = sums.L + GaussRule::weigh(E, pt);
      if constexpr (score) {
        for (int j = 0; j < p1; ++j)
          V[j] = V[j] + GaussRule::weigh_score(E, D[j], pt);
        for (int j = 0; j < c.p2; ++j)
          V[p1 + j] = V[p1 + j] + GaussRule::weigh_score(E * u, c2[j], pt);
      }
    }
    for (int j = 0; j < nv; ++j)
      V[j] = V[j] / sums.L;
    integral = sums.L;
    return Stable ? sums.log_total() : std::log(sums.L);
  }

  // Cluster i's log-likelihood contribution; or its row of scores, written
  // into out (then the return value is 0).
  double cluster(int i, Index start, Index size, double *out) {
    const AmountSums a = amount_sums<score>(c, resid, start, size, g, h);
    const double m = static_cast<double>(a.m);
    const double C = am.kappa + m;
    // D_i = tau^2 C, the divisor of the node coefficients; in the limit
    // form formed without C.
    const double divisor = am.limit ? am.s2 + m * am.tau2 : am.tau2 * C;
    const double a1 = (am.lambda * a.S1) / divisor;
    const double a2 = ((am.lambda * m) * am.lambda) / divisor;
    double *c2 = h + c.p2; // c_j = d a1 / d beta2_j
    if constexpr (score)
      for (int j = 0; j < c.p2; ++j)
        c2[j] = ((-g[j]) * am.lambda) / divisor;
    double logG = occurrence_integral<false>(start, size, a1, a2, c2);
    const Index nv = score ? static_cast<Index>(c.p1) + static_cast<Index>(c.p2) : 0;
    if ((!(integral > 0.0) || !std::isnormal(integral) || !all_finite(V, nv)) && c.M > 0 &&
        inputs_finite(start, size))
      logG = occurrence_integral<true>(start, size, a1, a2, c2);
    if constexpr (form == Form::LogLik) {
      if (am.limit) {
        const double A = -(m * 0.5) * std::log(am.s2) - 0.5 * std::log1p((m * am.tau2) / am.s2) -
                         ((a.S2 - ((a.S1 * a.S1) * am.tau2) / divisor) * 0.5) / am.s2;
        return logG + A;
      }
      const double A = -0.5 * std::log(am.tau2) - (m * 0.5) * std::log(am.s2) +
                       0.5 * std::log(am.s2 / C) - ((a.S2 - a.S1 * a.S1 / C) * 0.5) / am.s2;
      return logG + A;
    } else {
      const Index K = static_cast<Index>(c.K), row = static_cast<Index>(i);
      for (int j = 0; j < c.p1; ++j)
        out[row + K * static_cast<Index>(j)] = V[j];
      for (int j = 0; j < c.p2; ++j) {
        // g_j S1 / (s^2 C), with 1 / C = tau^2 / D_i in the limit form.
        const double shrink =
            am.limit ? ((g[j] * a.S1) * am.tau2) / (am.s2 * divisor) : (g[j] * a.S1) / (am.s2 * C);
        out[row + K * static_cast<Index>(c.p1 + j)] = V[c.p1 + j] + (h[j] / am.s2 - shrink);
      }
      return 0.0;
    }
  }
};

template <Form form>
void two_part(const double *par, const int *plen, const int *q, const double *X1, const int *p1,
              const double *X2, const int *p2, const int *ybin, const double *ycont, const int *N,
              const int *csize, const int *K, const double *nodes, const double *weights,
              const int *M, double *out) {
  // A packed count other than 3 would not describe the fixed 2 x 2 factor,
  // and a shorter par would put sigma_e among the factor entries.
  require_packed_count(*q);
  require_nonnegative("p1", *p1);
  require_nonnegative("p2", *p2);
  require_plen(*plen, *p1, *p2);
  require_layout(*N, csize, *K, *M);
  const TwoPartCall c{par, *plen, *p1, *p2,   X1,      X2, ybin, ycont,
                      *N,  csize, *K,  nodes, weights, *M, out};
  const Index Nx = static_cast<Index>(c.N);
  const AmountModel am = amount_model(c);
  GaussRule rule(nodes, weights, c.M, am.sd_occurrence);
  double *eta1 = scratch(Nx);
  double *resid = scratch(Nx);
  if constexpr (form == Form::LogLik)
    out[0] = 0.0;
  const Design X1d{X1, c.p1, Nx};
  linear_predictor(X1d, par, nullptr, eta1);
  // Amount residuals d_t = (ycont_t - eta2_t) ybin_t, eta2 from beta2.
  linear_predictor(Design{X2, c.p2, Nx}, par + c.p1, nullptr, resid);
  for (Index t = 0; t < Nx; ++t)
    resid[t] = (ycont[t] - resid[t]) * static_cast<double>(ybin[t]);
  const Bernoulli occurrence{ybin, {}};
  const Problem<Bernoulli, GaussRule> P{
      occurrence, rule, X1d, eta1, 0.0, par, static_cast<Index>(c.p1)};
  // Per-worker accumulators: D (p1), V (p1 + p2), g, h and c (p2 each).
  const Index nd = static_cast<Index>(c.p1) + 1, nv = nd + static_cast<Index>(c.p2),
              ng = 3 * static_cast<Index>(c.p2) + 1;
  auto model_for = [&](double *block) {
    return TwoPart<form>{
        c, am, P, resid, block, block + nd, block + nd + nv, block + nd + nv + c.p2, 0.0};
  };
  const unsigned workers = threads_for(static_cast<double>(Nx) * static_cast<double>(c.M), c.K);
  if (workers <= 1) {
    TwoPart<form> model = model_for(scratch(nd + nv + ng));
    Index start = 0;
    for (int i = 0; i < c.K; ++i) {
      const Index size = static_cast<Index>(csize[i]);
      const double contribution = model.cluster(i, start, size, out);
      if constexpr (form == Form::LogLik)
        out[0] = contribution + out[0];
      start += size;
    }
    return;
  }
  const Index *starts = cluster_starts(csize, c.K);
  const Index stride = worker_stride(nd + nv + ng);
  double *blocks = scratch(stride * workers);
  double *contributions = scratch(form == Form::LogLik ? static_cast<Index>(c.K) : 0);
  run_clusters(c.K, workers, [&](unsigned w, int i) {
    TwoPart<form> model = model_for(blocks + stride * w);
    const double contribution = model.cluster(i, starts[i], starts[i + 1] - starts[i], out);
    if constexpr (form == Form::LogLik)
      contributions[i] = contribution;
  });
  if constexpr (form == Form::LogLik)
    for (int i = 0; i < c.K; ++i)
      out[0] = contributions[i] + out[0];
}

} // namespace
} // namespace velmoran

using velmoran::Form;

VELMORAN_EXPORT void lik_tp_GH1(const double *par, const int *plen, const int *q, const double *X1,
                                const int *p1, const double *X2, const int *p2, const int *ybin,
                                const double *ycont, const int *N, const int *csize, const int *K,
                                const void *, const double *nodes, const double *weights,
                                const int *M, double *out) {
  velmoran::two_part<Form::LogLik>(par, plen, q, X1, p1, X2, p2, ybin, ycont, N, csize, K, nodes,
                                   weights, M, out);
}

VELMORAN_EXPORT void grad_tp_GH1(const double *par, const int *plen, const int *q, const double *X1,
                                 const int *p1, const double *X2, const int *p2, const int *ybin,
                                 const double *ycont, const int *N, const int *csize, const int *K,
                                 const void *, const double *nodes, const double *weights,
                                 const int *M, double *out) {
  velmoran::two_part<Form::ClusterGradient>(par, plen, q, X1, p1, X2, p2, ybin, ycont, N, csize, K,
                                            nodes, weights, M, out);
}
