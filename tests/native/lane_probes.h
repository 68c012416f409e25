// Element-wise probes of the lane functions of the unit just included
// (simd/lane_terms.h with VELMORAN_LANE_NAMESPACE defined), for the tests of
// their accuracy: each maps n doubles, a vector at a time, the last one
// padded.  Included once after each inclusion of lane_terms.h.
namespace velmoran {
namespace simd {
namespace VELMORAN_LANE_NAMESPACE {

template <class F> void probe(const double *x, double *const *out, int outputs, size_t n, F f) {
  for (size_t t = 0; t < n; t += W) {
    double pad[W];
    const size_t m = n - t < W ? n - t : W;
    for (size_t l = 0; l < W; ++l)
      pad[l] = l < m ? x[t + l] : 1.0;
    Doubles v[3];
    f(load(pad), v);
    for (int k = 0; k < outputs; ++k)
      __builtin_memcpy(out[k] + t, &v[k], sizeof(double) * m);
  }
}

inline void log_values(const double *x, double *out, size_t n) {
  probe(x, &out, 1, n, [](const Doubles &v, Doubles *o) { o[0] = lane_log(v); });
}

inline void log1p_values(const double *x, double *out, size_t n) {
  probe(x, &out, 1, n, [](const Doubles &v, Doubles *o) { o[0] = lane_log1p(v); });
}

// log Phi(x), lambda(x) = phi(x) / Phi(x) and lambda (x + lambda).
inline void probit_values(const double *x, double *const *out, size_t n) {
  probe(x, out, 3, n, [](const Doubles &v, Doubles *o) {
    const ProbitTail tl = probit_tail(v);
    o[0] = tl.log_cdf;
    o[1] = tl.ratio;
    o[2] = tl.curvature;
  });
}

} // namespace VELMORAN_LANE_NAMESPACE
} // namespace simd
} // namespace velmoran
