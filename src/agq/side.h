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
// A family may also let its first side value move with the effects: with
//   static constexpr bool kSideEffect = true;
// s_t0 gains the last effect u = b_(Q-1) (the zero part's random intercept),
// which enters no eta (the last column of Z is 0).  Such a family is a
// function of the two predictors (eta, s) and gives, beside dd/ds, the
// negative Hessian W2 = -(d2d/deta ds, d2d/ds2) in term() and, in slopes(),
// the further third derivatives and extra-parameter slopes of MovingSlopes;
// pass.h folds them into the sums in the space of b = (count effects, u) as
// b's Q x 2 design [Z_t, e_u] carries them, so that mode.h, motion.h and
// cluster.h run on them unchanged.  term() and slopes() then take u after
// mu.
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

// -d2d/deta ds and -d2d/ds2 of a moving side value.
struct SideCurvature {
  double es, ss;
};

// The derivatives of W2 = -(d2d/deta2, d2d/deta ds, d2d/ds2) a moving side
// adds for the exact gradient (w3 = dW2ee/deta and ws = dW2ee/ds =
// dW2es/deta are Slopes' and SideSlopes'): ess = dW2ss/deta = dW2es/ds,
// sss = dW2ss/ds, and in the extra parameter sx = d2d/ds dx, esx = dW2es/dx
// and ssx = dW2ss/dx.
struct MovingSlopes {
  double ess, sss, sx, esx, ssx;
};

// Whether the family reads the design of its side values.  The ordinal
// thresholds' coefficients follow from the category alone (side_row()), so
// the core takes their count p2 and no N x p2 matrix:
//   static constexpr bool kSideDesign = false;
template <class Family, class = void> struct SideDesign { static constexpr bool value = true; };
template <class Family> struct SideDesign<Family, std::void_t<decltype(Family::kSideDesign)>> {
  static constexpr bool value = Family::kSideDesign;
};
template <class Family> constexpr bool side_design = SideDesign<Family>::value;

template <class Family, class = void> struct SideEffect { static constexpr bool value = false; };
template <class Family> struct SideEffect<Family, std::void_t<decltype(Family::kSideEffect)>> {
  static constexpr bool value = Family::kSideEffect;
};
template <class Family> constexpr bool moving_side = SideEffect<Family>::value;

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

// The same for a family whose first side value may move with the effects:
// u is the last effect (0 where there is none) and sc receives W2's side
// entries.
template <bool Curvature, class Family>
inline Term moving_term(const Family &f, Index t, double eta, double mu, double u, double *ds,
                        SideCurvature &sc) {
  if constexpr (moving_side<Family>)
    return f.template term<Curvature>(t, eta, mu, u, ds, sc);
  else
    return family_term<Curvature>(f, t, eta, mu, ds);
}

template <class Family>
inline Slopes moving_slopes(const Family &f, Index t, double eta, double mu, double u,
                            SideSlopes &ss, MovingSlopes &ms) {
  if constexpr (moving_side<Family>)
    return f.slopes(t, eta, mu, u, ss, ms);
  else
    return family_slopes(f, t, eta, mu, ss);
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
