// Side values: terms that depend, besides the linear predictor eta, on up to
// kMaxSides per-observation values s_tm, each a linear form in parameters of
// its own (the zero-inflation predictor Z2_t gamma; the two thresholds
// around an ordered category).  Those parameters sit in par right after the
// fixed effects, where the two-part model keeps its second design.
//
// A family with side values declares
//   static constexpr int kSides;   // 1 .. kMaxSides
//   template <bool Curvature> Term term(Index t, double eta, double mu, double *ds) const;
//   Slopes slopes(Index t, double eta, double mu, SideSlopes &ss) const;
//   template <class Add> void side_row(Index t, int m, const Add &add) const;
// term() also writes ds[m] = dd/ds_tm; slopes() also writes rs[m] = dr/ds_tm
// and ws[m] = dw/ds_tm; side_row() calls add(j, c) for every nonzero
// coefficient c of parameter j (0-based among the side parameters) in s_tm.
//
// Since s_tm does not move with the effects, a side parameter enters the
// rule exactly as a fixed effect does, through its own column: its score is
// the adapted mean of sum_t ds_tm c_tmj, and its direct moves of the mode
// equation and the curvature are F^T sum_t rs c Z_t and F^T (sum_t ws c Z_t
// Z_t^T) F.  pass.h stores them with the fixed effects' sums A and B (A with
// the opposite sign, as a fixed effect's dr/dbeta is -w x), so motion.h
// treats both alike.
#ifndef VELMORAN_AGQ_SIDE_H
#define VELMORAN_AGQ_SIDE_H

#include "../families/contract.h"

#include <type_traits>

namespace velmoran {
namespace agq {

constexpr int kMaxSides = 2;

struct SideSlopes {
  double rs[kMaxSides], ws[kMaxSides];
};

template <class Family, class = void> struct SideCount { static constexpr int value = 0; };
template <class Family> struct SideCount<Family, std::void_t<decltype(Family::kSides)>> {
  static constexpr int value = Family::kSides;
};
template <class Family> constexpr int side_count = SideCount<Family>::value;

// The family's term, and where it has side values their scores in ds.
template <bool Curvature, class Family>
inline Term family_term(const Family &f, Index t, double eta, double mu, double *ds) {
  if constexpr (0 < side_count<Family>)
    return f.template term<Curvature>(t, eta, mu, ds);
  else
    return f.template term<Curvature>(t, eta, mu);
}

template <class Family>
inline Slopes family_slopes(const Family &f, Index t, double eta, double mu, SideSlopes &ss) {
  if constexpr (0 < side_count<Family>)
    return f.slopes(t, eta, mu, ss);
  else
    return f.slopes(t, eta, mu);
}

} // namespace agq
} // namespace velmoran

#endif
